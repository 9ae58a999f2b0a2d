#include "dicom/objects/codecs/IjgWarnings.h"

#include <cstring>

namespace {

// The head of the IJG libraries' error manager (struct jpeg_error_mgr of
// their jpeglib.h, which the toolkit does not install) up to its message
// table: the code of the message being emitted, its parameters, and the
// library's texts by code.
struct ErrorManagerHead
{
    void (*errorExit)(void *);
    void (*emitMessage)(void *, int);
    void (*outputMessage)(void *);
    void (*formatMessage)(void *, char *);
    void (*resetErrorManager)(void *);
    int messageCode;
    union {
        int numbers[8];
        char text[80];
    } parameters;
    int traceLevel;
    long warnings;
    const char *const *messageTable;
    int lastMessage;
};

// Every IJG state begins with its error manager.
struct StateHead
{
    ErrorManagerHead *errorManager;
};

// The library's texts of the warnings that change no sample. A warning is
// told by its code's entry in the library's own table: the codes' numbers
// depend on how the library was built, the texts do not.
const char *const firstMessage = "Bogus message code %d"; // entry 0 of every table
const char *const extraneousBytes = "Corrupt JPEG data: %u extraneous bytes before marker 0x%02x";
const char *const unknownJfifRevision = "Warning: unknown JFIF revision number %d.%02d";
const char *const unknownAdobeTransform = "Unknown Adobe color transform code %d";
const char *const sequentialScanParameters = "Invalid SOS parameters for sequential JPEG";

bool isRestartMarker(int marker)
{
    return marker >= 0xD0 && marker <= 0xD7;
}

// The library's text of the message being emitted; null when it cannot be told.
const char *messageText(const ErrorManagerHead &errors)
{
    const char *const *table = errors.messageTable;
    if (!table || !table[0] || std::strcmp(table[0], firstMessage) != 0 || errors.messageCode <= 0
        || errors.messageCode > errors.lastMessage)
        return nullptr;
    return table[errors.messageCode];
}

} // namespace

bool IjgWarnings::changesNoSample(const jpeg_decompress_struct *library)
{
    const ErrorManagerHead *errors = library ? reinterpret_cast<const StateHead *>(library)->errorManager : nullptr;
    const char *text = errors ? messageText(*errors) : nullptr;
    if (!text)
        return false;
    if (std::strcmp(text, extraneousBytes) == 0) {
        // The library skips bytes up to the next marker. Before a restart
        // marker they are left over from a restart interval, in the middle
        // of a scan: its data were not what its samples took. Before any
        // other marker the scan before them was decoded whole (or none has
        // begun yet).
        return !isRestartMarker(errors->parameters.numbers[1]);
    }
    return std::strcmp(text, unknownJfifRevision) == 0 || std::strcmp(text, unknownAdobeTransform) == 0
        || std::strcmp(text, sequentialScanParameters) == 0;
}
