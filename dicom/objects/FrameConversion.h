#pragma once

#include "dicom/objects/TransferSyntaxes.h"

#include <QByteArray>
#include <QString>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcxfer.h>

class DcmDataset;
class FrameExtractor;

// Frame `number` (from 1) of the data set alone in an encapsulated target
// syntax: an object of that frame only (its stored stream as its one
// fragment, Number of Frames 1, every other attribute as stored) converted
// as a whole object is (decoded, then encoded with the target's codec
// parameter, lossy ones coding the values as `coding` allows). For an object
// that holds fewer frames than it names, which is never converted whole: the
// frames it holds still go out one by one. False with the reason when the
// frame is not found or its conversion fails.
bool convertFrameAlone(DcmDataset &dataset, FrameExtractor &frames, int number, E_TransferSyntax target,
                       TransferSyntaxes::ValueCoding coding, QByteArray &bytes, QString &error);
