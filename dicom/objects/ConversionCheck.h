#pragma once

#include <QString>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <memory>

class DicomObject;

// What converting a stored object will come to, told before any of it is
// sent: an answer that converts objects knows each one's fate before its
// status goes out.
struct ConversionVerdict
{
    enum class Outcome {
        Converts, // the conversion will be made (or needs no codec at all)
        Refused, // the conversion refuses the object: it cannot go in the target
        Unreadable, // the stored file cannot be read
    };
    Outcome outcome = Outcome::Converts;
    QString reason; // why not
};

// Whether ConvertedObjectFile::open will convert the object to the target,
// found without converting it: the conversion's own steps and every refusal
// its codecs make from the data set (the Image Pixel attributes, the IOD and
// its Modality LUT, overlays, the colour model the decoder gives, and for a
// lossy JPEG target the range of the stored values where the IOD cannot
// carry every range) are met by the registered codecs encoding a stand-in
// of a few pixels that carries the object's attributes and, where the values
// decide, its extreme samples.
//
// Pixel data stored compressed are decoded only where the values or the
// colour model they decode to decide; otherwise (and whenever the target is
// uncompressed, where only a decoder must be there) a stream that does not
// decode is found while the object is converted. An object that needs no
// codec (uncompressed to uncompressed, a video, or one already in the
// target) is not read at all. Memory: one object's decoded pixel data at
// most; uncompressed values are read from the file in pieces.
ConversionVerdict checkConversion(const std::shared_ptr<DicomObject> &object, E_TransferSyntax target);
