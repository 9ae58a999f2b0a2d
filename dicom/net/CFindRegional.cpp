/*
 * Brings the answers of a second PACS into a running C-FIND. The search sorts each converted
 * answer by query level: studies are parked in the context's own list, while series and objects
 * are merged straight into the local matches. Parked studies are then dropped when a local study
 * matches them, or handed out one at a time; both steps share the sent counter.
 */
#include "dicom/net/CFindRegional.h"

#include "core/ConfigKeys.h"
#include "core/Logger.h"
#include "core/SystemHelpers.h"
#include "dicom/net/AssociationParties.h"
#include "dicom/net/RegionalPacsScu.h"
#include "dicom/objects/QueryKeyFilters.h"

bool isQueryFromRegionalPacs(T_ASC_Association *association)
{
    if (!Config::regionalPacsEnabled.value())
        return false;
    const AETitle regional = Config::regionalPacs.value();
    const Dicom::AssociationParties parties = Dicom::associationParties(association);
    // An empty configured title is ruled out first, since it would equal an empty calling title.
    return !regional.aeTitle.isEmpty() && parties.callingTitle == regional.aeTitle
        && hostHasAddress(regional.ip, parties.peerAddress);
}

void searchRegionalPacs(CFindContext &context, DcmDataset &identifier)
{
    if (!Config::regionalPacsEnabled.value())
        return;
    const bool extended = Config::regionalPacsExtendedSearchEnabled.value();
    bool ask = false;
    switch (context.level) {
    case QueryRetrieveLevel::Patient:
    case QueryRetrieveLevel::Study:
        // Local studies stream row by row, so unlike below there is no finished list to test for
        // emptiness.
        ask = extended;
        break;
    case QueryRetrieveLevel::Series:
        // Reads the local matches, so the local search must have filled them before this runs.
        ask = extended || context.series.empty();
        break;
    case QueryRetrieveLevel::Image:
        ask = extended || context.objects.empty();
        break;
    default:
        break;
    }
    if (!ask)
        return;

    FindSCU::find(Config::regionalPacs.value(), &identifier, [&context](DcmDataset &answer) {
        switch (context.level) {
        case QueryRetrieveLevel::Patient:
        case QueryRetrieveLevel::Study:
            if (std::unique_ptr<Study> study = RegionalFindAnswers::studyFrom(answer))
                context.regionalStudies.push_back(std::move(study));
            break;
        case QueryRetrieveLevel::Series:
            if (std::unique_ptr<Series> series = RegionalFindAnswers::seriesFrom(answer))
                mergeRegionalSeries(context.series, std::move(series));
            break;
        case QueryRetrieveLevel::Image:
            if (std::unique_ptr<DicomObject> object = RegionalFindAnswers::objectFrom(answer))
                mergeRegionalObject(context.objects, std::move(object));
            break;
        default:
            LogRecord(LogLevel::Warn, LogCategory::DicomCore) << "FindSCU: unknown search level";
            break;
        }
    });
}

void mergeRegionalStudy(CFindContext &context, Study &local)
{
    auto &studies = context.regionalStudies;
    // Entries before the counter were already handed out. With 1 of 3 sent, only indexes 1 and 2
    // are compared, and erasing there leaves the counter correct.
    for (auto it = studies.begin() + long(context.regionalStudiesSent); it != studies.end(); ++it) {
        if ((*it)->studyUid == local.studyUid) {
            local.imagesCount = std::max(local.imagesCount, (*it)->imagesCount);
            studies.erase(it);
            return;
        }
    }
}

const Study *nextRegionalStudy(CFindContext &context)
{
    if (context.regionalStudiesSent >= context.regionalStudies.size())
        return nullptr;
    // The context keeps ownership; the caller only borrows the pointer.
    return context.regionalStudies.at(context.regionalStudiesSent++).get();
}
