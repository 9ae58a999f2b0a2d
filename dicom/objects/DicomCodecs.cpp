#include "dicom/objects/DicomCodecs.h"

#include "core/Logger.h"
#include "dicom/objects/codecs/CodecRegistration.h"
#include "dicom/objects/jpeg2000/DJ2KRegistration.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcrleerg.h>
#include <dcmtk/dcmjpeg/djcparam.h>
#include <dcmtk/oflog/oflog.h>

#include <QString>
#include <QStringList>

namespace {

void registerJpegCodecs()
{
    // The toolkit's encoders, behind the server's guards for colour by plane
    // (ColourByPixelEncoder) and, lossy ones, for the image's values
    // (ValueKeepingEncoder).
    const DJCodecParameter encoding(ECC_lossyYCbCr, // colour conversion for lossy coding
                                    EDC_photometricInterpretation, // (decoding only)
                                    EUC_never, // SOP Instance UID creation
                                    EPC_default, // (decoding only)
                                    OFFalse, OFFalse, OFFalse, // (decoding only)
                                    OFTrue, // optimised Huffman tables
                                    0, // smoothing
                                    0, // forced bit depth: none
                                    0, // fragment size: unlimited
                                    OFTrue, // basic offset table
                                    ESS_444, // sampling
                                    OFFalse, // write YBR_FULL_422
                                    OFFalse, // convert to Secondary Capture
                                    0, 0, // window type and parameter
                                    0.0, 0.0, // VOI centre and width
                                    0, 0, 0, 0, // region
                                    // Lossy grey: the range Bits Stored allows is mapped onto the
                                    // process's bits, which ValueKeepingEncoder makes the identity
                                    // (the used values' range would move them).
                                    OFFalse, // use pixel values
                                    OFFalse, // modality rescale
                                    OFFalse, // accept wrong palette tags
                                    OFFalse, // ACR-NEMA compatibility
                                    OFTrue); // true lossless
    CodecRegistration::registerJpegEncoders(encoding);
    // The toolkit's IJG libraries decode behind the server's own decoders,
    // which check each frame header against the data set first.
    CodecRegistration::registerJpegDecoders();
}

// The toolkit's RLE encoder; the decoder is the server's own, which fails a
// frame whose segments end early instead of handing on unwritten bytes.
void registerRleCodecs()
{
    DcmRLEEncoderRegistration::registerCodecs(OFFalse, // new SOP Instance UID
                                              0, // fragment size: unlimited
                                              OFTrue, // basic offset table
                                              OFFalse); // convert to Secondary Capture
    CodecRegistration::registerRleDecoder();
}

void registerJpeg2000Codecs()
{
    DJ2KCodecParameter parameter;
    parameter.uidCreation = DJ2KCodecParameter::UidNever;
    parameter.planarConfiguration = DJ2KCodecParameter::PlanarRestore;
    parameter.ignoreOffsetTable = false;
    parameter.convertToSC = false;
    parameter.useCustomBlockSize = false;
    parameter.blockWidth = 64;
    parameter.blockHeight = 64;
    parameter.fragmentSize = 0;
    parameter.createOffsetTable = true;
    parameter.preferCookedEncoding = true;
    DJ2KEncoderRegistration::registerCodecs(parameter);
    DJ2KDecoderRegistration::registerCodecs(parameter);
}

bool dictionaryHasEntries(const DcmDataDictionary &dictionary)
{
    return dictionary.isDictionaryLoaded() && dictionary.numberOfEntries() > 0;
}

} // namespace

bool DicomCodecs::registerAll()
{
    registerJpegCodecs();
    registerRleCodecs();
    CodecRegistration::registerJpegLs();
    registerJpeg2000Codecs();
    const bool dictionaryLoaded = reloadDictionary();
    dcmtk::log4cplus::Logger::getRoot().setLogLevel(dcmtk::log4cplus::OFF_LOG_LEVEL);
    if (!dictionaryLoaded)
        LogRecord(LogLevel::Error, LogCategory::Main)
            << "The DICOM data dictionary could not be loaded from " << QString::fromLocal8Bit(DCM_DICT_DEFAULT_PATH)
            << " (or DCMDICTPATH)";
    return dictionaryLoaded;
}

void DicomCodecs::deregisterAll()
{
    DcmRLEEncoderRegistration::cleanup();
    CodecRegistration::cleanup();
    DJ2KEncoderRegistration::cleanup();
    DJ2KDecoderRegistration::cleanup();
    dcmDataDict.clear();
}

bool DicomCodecs::reloadDictionary()
{
    DcmDataDictionary &dictionary = dcmDataDict.wrlock();
    // Built-in entries (none in some toolkit builds) and the external files.
    dictionary.reloadDictionaries(OFTrue, OFTrue);
    if (!dictionaryHasEntries(dictionary)) {
        // DCMDICTPATH may point nowhere: fall back to the files the toolkit ships.
        const QStringList files = QString::fromLocal8Bit(DCM_DICT_DEFAULT_PATH).split(':', Qt::SkipEmptyParts);
        for (const QString &file : files)
            dictionary.loadDictionary(file.toLocal8Bit().constData(), OFFalse);
    }
    const bool loaded = dictionaryHasEntries(dictionary);
    dcmDataDict.wrunlock();
    return loaded;
}

bool DicomCodecs::isDictionaryLoaded()
{
    const bool loaded = dictionaryHasEntries(dcmDataDict.rdlock());
    dcmDataDict.rdunlock();
    return loaded;
}
