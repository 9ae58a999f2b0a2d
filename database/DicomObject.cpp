/*
 * Deletes the owned storage device and series; either may be null.
 */
#include "database/DicomObject.h"

DicomObject::~DicomObject()
{
    delete storageDevice;
    delete series;
}
