/*
 * Reads the two network timeouts from the settings; 0 or less becomes 1.
 */
#include "dicom/net/DicomTimeouts.h"

#include "core/ConfigKeys.h"

#include <algorithm>

int Dicom::acseTimeout()
{
    return std::max(1, Config::dicomAcseTimeout.value());
}

int Dicom::dimseTimeout()
{
    return std::max(1, Config::dicomDimseTimeout.value());
}
