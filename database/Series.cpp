/*
 * Frees the owned study with its series; null is fine.
 */
#include "database/Series.h"

Series::~Series()
{
    delete study;
}
