/*
 * Translates scheduled procedures and their steps to and from JSON objects, with the keys of both
 * directions taken from one set of accessors. procedureToJson writes the fields and, on request,
 * the steps through stepToJson; procedureFromJson reads a client's object through textOf and
 * wholeNumberOf, which turn missing or mistyped values into an empty text or 0. Steps are written
 * under "steps" but read from "step", so a written object does not bring its steps back when it is
 * read.
 */
#include "database/WorklistJson.h"

#include <QJsonArray>
#include <QJsonValue>

#include <cmath>

namespace MwlJsonKey {

// A macro, because QStringLiteral needs the literal itself at compile time. The text is a local
// static: C++ lets one thread build it while others wait, and the returned reference outlives the
// call, so callers need no copy.
#define MWL_JSON_KEY(accessor, text)                                                                                   \
    const QString &accessor()                                                                                          \
    {                                                                                                                  \
        static const QString key = QStringLiteral(text);                                                               \
        return key;                                                                                                    \
    }

// The texts are what clients see, so an accessor can be renamed alone but a text cannot. Both are
// the same word except in the first two, which use hyphens.
MWL_JSON_KEY(stepId, "step-id")
MWL_JSON_KEY(procedureUid, "procedure-uid")
MWL_JSON_KEY(patientId, "patientId")
MWL_JSON_KEY(patientName, "patientName")
MWL_JSON_KEY(patientSex, "patientSex")
MWL_JSON_KEY(patientDob, "patientDob")
MWL_JSON_KEY(weight, "weight")
MWL_JSON_KEY(pregnancyStatus, "pregnancyStatus")
MWL_JSON_KEY(studyUid, "studyUid")
MWL_JSON_KEY(accessionNumber, "accessionNumber")
MWL_JSON_KEY(admissionId, "admissionId")
MWL_JSON_KEY(procDescription, "procDescription")
MWL_JSON_KEY(rpcsCodeValue, "rpcsCodeValue")
MWL_JSON_KEY(rpcsCodingSchemeVersion, "rpcsCodingSchemeVersion")
MWL_JSON_KEY(rpcsCodingSchemeDesignator, "rpcsCodingSchemeDesignator")
MWL_JSON_KEY(rpcsCodeMeaning, "rpcsCodeMeaning")
MWL_JSON_KEY(modality, "modality")
MWL_JSON_KEY(stationAeTitle, "stationAeTitle")
MWL_JSON_KEY(startDate, "startDate")
MWL_JSON_KEY(startTime, "startTime")
MWL_JSON_KEY(stepDescription, "stepDescription")
MWL_JSON_KEY(physicianName, "physicianName")
MWL_JSON_KEY(spcsCodeValue, "spcsCodeValue")
MWL_JSON_KEY(spcsCodingSchemeVersion, "spcsCodingSchemeVersion")
MWL_JSON_KEY(spcsCodingSchemeDesignator, "spcsCodingSchemeDesignator")
MWL_JSON_KEY(spcsCodeMeaning, "spcsCodeMeaning")
MWL_JSON_KEY(id, "id")
MWL_JSON_KEY(status, "status")
MWL_JSON_KEY(stepStatus, "stepStatus")
MWL_JSON_KEY(steps, "steps")
MWL_JSON_KEY(step, "step")

#undef MWL_JSON_KEY

} // namespace MwlJsonKey

namespace {

namespace Key = MwlJsonKey;

// A string value, or an empty text for anything else.
QString textOf(const QJsonObject &object, const QString &key)
{
    // A missing key gives an undefined value, whose toString is empty, as it is for a number, null
    // or object. The caller cannot tell a wrong type from an empty text.
    return object.value(key).toString();
}

// A whole number, or 0 for anything else (strings included).
int wholeNumberOf(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    if (!value.isDouble())
        return 0;
    const double number = value.toDouble();
    // 2.0 passes as 2, while 2.5 and 3000000000 give 0. The range test has to come before the
    // cast, since converting a double that does not fit an int is undefined. The limit is the same
    // both ways, so -2147483648 gives 0 too.
    if (!std::isfinite(number) || std::trunc(number) != number || std::fabs(number) > 2147483647.0)
        return 0;
    return int(number);
}

ScheduledProcedureStep stepFromJson(const QJsonObject &object)
{
    ScheduledProcedureStep step; // id and status keep their initial values
    step.modality = textOf(object, Key::modality());
    step.stationAeTitle = textOf(object, Key::stationAeTitle());
    step.startDate = textOf(object, Key::startDate());
    step.startTime = textOf(object, Key::startTime());
    step.stepDescription = textOf(object, Key::stepDescription());
    step.physicianName = textOf(object, Key::physicianName());
    step.spcsCodeValue = textOf(object, Key::spcsCodeValue());
    step.spcsCodingSchemeVersion = textOf(object, Key::spcsCodingSchemeVersion());
    step.spcsCodingSchemeDesignator = textOf(object, Key::spcsCodingSchemeDesignator());
    step.spcsCodeMeaning = textOf(object, Key::spcsCodeMeaning());
    return step;
}

} // namespace

// Writes id and status as well, which stepFromJson does not read: they are output only.
QJsonObject stepToJson(const ScheduledProcedureStep &step)
{
    return QJsonObject {
        { Key::id(), step.id },
        { Key::modality(), step.modality },
        { Key::stationAeTitle(), step.stationAeTitle },
        { Key::startDate(), step.startDate },
        { Key::startTime(), step.startTime },
        { Key::stepDescription(), step.stepDescription },
        { Key::physicianName(), step.physicianName },
        { Key::status(), step.status },
        { Key::spcsCodeValue(), step.spcsCodeValue },
        { Key::spcsCodingSchemeVersion(), step.spcsCodingSchemeVersion },
        { Key::spcsCodingSchemeDesignator(), step.spcsCodingSchemeDesignator },
        { Key::spcsCodeMeaning(), step.spcsCodeMeaning },
    };
}

QJsonObject procedureToJson(const ScheduledProceduresWorklist &procedure, bool withSteps)
{
    // The status list is an array even when it is empty. Pregnancy status goes out as a number,
    // the form wholeNumberOf accepts; a text would be read back as 0.
    QJsonObject object {
        { Key::patientId(), procedure.pid },
        { Key::patientName(), procedure.patientName },
        { Key::patientSex(), procedure.patientSex },
        { Key::patientDob(), procedure.patientDob },
        { Key::weight(), procedure.patientWeight },
        { Key::studyUid(), procedure.studyUid },
        { Key::accessionNumber(), procedure.accessionNumber },
        { Key::admissionId(), procedure.admissionId },
        { Key::procDescription(), procedure.procDescription },
        { Key::rpcsCodeValue(), procedure.rpcsCodeValue },
        { Key::rpcsCodingSchemeVersion(), procedure.rpcsCodingSchemeVersion },
        { Key::rpcsCodingSchemeDesignator(), procedure.rpcsCodingSchemeDesignator },
        { Key::rpcsCodeMeaning(), procedure.rpcsCodeMeaning },
        { Key::pregnancyStatus(), int(procedure.pregnancyStatus) },
        { Key::stepStatus(), QJsonArray::fromStringList(procedure.stepStatuses) },
    };
    // The key is missing both when there are no steps and when they were not asked for, so a
    // reader cannot tell the two cases apart.
    if (withSteps && !procedure.steps.isEmpty()) {
        QJsonArray steps;
        for (const ScheduledProcedureStep &step : procedure.steps)
            steps.append(stepToJson(step));
        object.insert(Key::steps(), steps);
    }
    return object;
}

ScheduledProceduresWorklist procedureFromJson(const QJsonObject &object)
{
    const QString studyUid = studyUidFromClient(textOf(object, Key::studyUid()));
    ScheduledProceduresWorklist procedure;
    procedure.pid = textOf(object, Key::patientId());
    procedure.patientName = textOf(object, Key::patientName());
    procedure.patientSex = textOf(object, Key::patientSex());
    procedure.patientDob = textOf(object, Key::patientDob());
    procedure.patientWeight = textOf(object, Key::weight());
    // Keeps the low 16 bits: numbers that fit qint16 come through unchanged, negative ones
    // included, and larger ones wrap, so 65537 becomes 1.
    procedure.pregnancyStatus = qint16(wholeNumberOf(object, Key::pregnancyStatus()) & 0xFFFF);
    procedure.studyUid = studyUid;
    // Goes through the setter and not by assignment, since the length rule is applied there; the
    // admission ID gets its rule from WorklistCuts.
    procedure.setAccessionNumber(textOf(object, Key::accessionNumber()));
    procedure.admissionId = WorklistCuts::admissionId(textOf(object, Key::admissionId()));
    procedure.procDescription = textOf(object, Key::procDescription());
    procedure.rpcsCodeValue = textOf(object, Key::rpcsCodeValue());
    procedure.rpcsCodingSchemeVersion = textOf(object, Key::rpcsCodingSchemeVersion());
    procedure.rpcsCodingSchemeDesignator = textOf(object, Key::rpcsCodingSchemeDesignator());
    procedure.rpcsCodeMeaning = textOf(object, Key::rpcsCodeMeaning());
    // A "step" that is missing or no array yields no steps. An element that is no object is not
    // skipped: it reads as an empty object and adds a step with empty texts.
    for (const QJsonValue &value : object.value(Key::step()).toArray())
        procedure.steps.append(stepFromJson(value.toObject()));
    return procedure;
}
