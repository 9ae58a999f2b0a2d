#pragma once

#include "dicom/objects/TransferSyntaxes.h"

#include <QByteArray>
#include <QString>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <memory>

class DcmFileFormat;
class DcmWriteCache;
class DicomObject;

// The stored object loaded and changed to the target transfer syntax by the
// conversion pipeline (ConvertObjectOperationHandler), a lossy target coding
// the values as coding allows; null when that failed (the pipeline logged
// why; fileUnreadable, when given, tells whether the stored file itself could
// not be read). Large values stay in the stored file.
std::shared_ptr<DcmFileFormat> loadConvertedObject(const std::shared_ptr<DicomObject> &object, E_TransferSyntax target,
                                                   TransferSyntaxes::ValueCoding coding,
                                                   bool *fileUnreadable = nullptr);

// A stored object as a whole DICOM file (preamble, meta header naming the
// syntax, data set) in another transfer syntax, made piece by piece as it is
// read. Values the conversion left in the stored file (the pixel data of an
// uncompressed object, in Implicit VR or Big Endian say) are read from it as
// they go out, so an object takes one piece of memory whatever its size;
// pixel data encoded or decoded on the way is held while the object goes
// out, and a deflated file, whose size is known only once made, is made whole
// when opened. Used by one thread at a time.
class ConvertedObjectFile
{
public:
    ConvertedObjectFile();
    ~ConvertedObjectFile();
    ConvertedObjectFile(const ConvertedObjectFile &) = delete;
    ConvertedObjectFile &operator=(const ConvertedObjectFile &) = delete;

    // Loads and converts the object; a data set that cannot be written in
    // the target goes in its own syntax. False when loading or conversion
    // failed.
    bool open(const std::shared_ptr<DicomObject> &object, E_TransferSyntax target);
    // After open() failed: the stored file could not be opened or parsed
    // (rather than converted).
    bool fileUnreadable() const { return unreadable; }
    // The transfer syntax the file is written in.
    E_TransferSyntax transferSyntax() const { return syntax; }
    // Bytes of the whole file.
    qint64 size() const { return total; }
    bool atEnd() const { return made >= total; }
    // Appends the next bytes to piece, about count of them (64 KiB at
    // least, what an element's head needs); false when they could not be
    // made (errorText() says why): the rest of the file cannot be had then.
    bool read(QByteArray &piece, qint64 count);
    QString errorText() const { return error; }

private:
    bool fail(const QString &text);
    void finish();

    std::shared_ptr<DcmFileFormat> file;
    E_TransferSyntax syntax = EXS_Unknown;
    E_EncodingType encoding = EET_ExplicitLength;
    std::unique_ptr<DcmWriteCache> cache; // reads values from the stored file in pieces
    QByteArray whole; // a deflated file, made when opened
    qint64 total = 0;
    qint64 made = 0;
    bool writing = false;
    bool unreadable = false;
    QString error;
};
