#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmnet/assoc.h>

// A presentation context a peer accepted for a storage SOP class, and its
// transfer syntax.
struct StorageContext
{
    T_ASC_PresentationContextID id = 0;
    E_TransferSyntax syntax = EXS_Unknown;
};
