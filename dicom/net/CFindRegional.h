#pragma once

#include "dicom/net/CFindHandler.h"

// The regional part of the C-FIND provider: with regional_pacs/enabled, the
// query goes on to the regional PACS (STUDY and PATIENT level only with the
// extended search, SERIES and IMAGE level also when nothing was found here)
// and its answers join the local ones. A study, series or object known on
// both sides is answered once, from the local record, with the larger of the
// two instance counts; the regional PACS's own studies follow the local ones.

// Whether the association comes from the regional PACS itself (its AE title
// at its address) while the link is on: its queries are not answered, so that
// a query forwarded there never comes back.
bool isQueryFromRegionalPacs(T_ASC_Association *association);

// Asks the regional PACS with the request identifier as it came, when the
// settings and the local result call for it, and takes its answers into the
// context. Failures are logged; the local answers stand in any case.
void searchRegionalPacs(CFindContext &context, DcmDataset &identifier);

// Before a local study is answered: a regional answer for the same study is
// dropped, and the local count becomes the larger of the two.
void mergeRegionalStudy(CFindContext &context, Study &local);

// The next regional study, once the local ones are all answered; null at the
// end.
const Study *nextRegionalStudy(CFindContext &context);
