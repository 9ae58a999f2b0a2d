// The control parameters of the QIDO-RS searches.
#include "dicomweb/QidoParameters.h"

#include <gtest/gtest.h>

#include <dcmtk/dcmdata/dcdeftag.h>

namespace {

// Builds a request without a server. The target is kept raw and also parsed with its percent
// escapes intact. A host header is added only when one is given, which lets
// BaseUrlFollowsTheHostHeader test both cases.
Http::Request requestFor(const QByteArray &target, const QString &host = QString())
{
    Http::Request request;
    request.method = "GET";
    request.target = target;
    request.url = QUrl::fromEncoded(target);
    if (!host.isEmpty())
        Http::addHeader(request.headers, "host", host);
    return request;
}

TEST(QidoParametersTest, DefaultsWithoutQuery)
{
    const Http::Request request = requestFor("/studies");
    const QidoParameters parameters(request);
    EXPECT_FALSE(parameters.fuzzy);
    EXPECT_TRUE(parameters.includeFields.isEmpty());
    // 4294967295 is the largest quint32 and stands for "no limit given".
    EXPECT_EQ(parameters.limit, 4294967295u);
    EXPECT_EQ(parameters.offset, 0u);
    EXPECT_TRUE(parameters.includeFieldTags().isEmpty());
}

TEST(QidoParametersTest, PagingAndFuzzyValues)
{
    // A repeated limit takes the last value, so limit=10&limit=20 gives 20, while a later
    // fuzzymatching=false does not undo an earlier true. An unreadable offset leaves the limit of
    // the same query in force. 4294967296 is one more than a quint32 holds: it is cut to the
    // largest value and still counts as readable.
    const struct
    {
        const char *query;
        quint32 limit, offset;
        bool fuzzy;
        // False when a limit or offset is present but is not a plain row of digits; the number
        // itself then keeps its default.
        bool pagingReadable;
    } cases[] = {
        { "limit=0", 0, 0, false, true },
        { "limit=", 4294967295u, 0, false, false },
        { "limit=-1", 4294967295u, 0, false, false },
        { "limit=ten", 4294967295u, 0, false, false },
        { "limit=+5", 4294967295u, 0, false, false },
        { "offset=1.5", 4294967295u, 0, false, false },
        { "offset=-3&limit=2", 2, 0, false, false },
        { "limit=4294967296", 4294967295u, 0, false, true },
        { "limit=10&limit=20&offset=3", 20, 3, false, true },
        { "fuzzymatching=true", 4294967295u, 0, true, true },
        { "fuzzymatching=TRUE&fuzzymatching=1&fuzzymatching=yes", 4294967295u, 0, false, true },
        { "fuzzymatching=true&fuzzymatching=false", 4294967295u, 0, true, true },
    };
    for (const auto &row : cases) {
        const Http::Request request = requestFor(QByteArray("/studies?") + row.query);
        const QidoParameters parameters(request);
        EXPECT_EQ(parameters.limit, row.limit) << row.query;
        EXPECT_EQ(parameters.offset, row.offset) << row.query;
        EXPECT_EQ(parameters.fuzzy, row.fuzzy) << row.query;
        EXPECT_EQ(parameters.pagingReadable, row.pagingReadable) << row.query;
    }
}

TEST(QidoParametersTest, IncludeFieldTags)
{
    // Repeated fields are kept, as the first row shows. A dotted path gives its last tag. The
    // comma in 0010,0020 splits one tag into group and element, while between eight-digit tags it
    // separates a list. One unknown name turns its whole list into a single undefined tag, and
    // "All" is such a name because only the lower-case "all" is special.
    const struct
    {
        const char *query;
        QList<DcmTagKey> tags;
    } cases[] = {
        { "includefield=00100010&includefield=PatientName", { DCM_PatientName, DCM_PatientName } },
        { "includefield=0020000d", { DCM_StudyInstanceUID } },
        { "includefield=00400275.00400009", { DCM_ScheduledProcedureStepID } },
        { "includefield=0010,0020", { DCM_PatientID } },
        // Lists of names or hexadecimal tags, as viewers send them.
        { "includefield=00081030,00080060", { DCM_StudyDescription, DCM_Modality } },
        { "includefield=PatientName%2CPatientID", { DCM_PatientName, DCM_PatientID } },
        { "includefield=All", { DCM_UndefinedTagKey } },
        { "includefield=studyinstanceuid", { DCM_UndefinedTagKey } },
        { "includefield=PatientName,nothing", { DCM_UndefinedTagKey } },
    };
    for (const auto &row : cases) {
        const Http::Request request = requestFor(QByteArray("/studies?") + row.query);
        QList<DcmTagKey> tags;
        // Each DcmTag is reduced to its DcmTagKey base, so the comparison covers group and element
        // only.
        for (const DcmTag &tag : QidoParameters(request).includeFieldTags())
            tags.append(tag);
        EXPECT_EQ(tags, row.tags) << row.query;
    }
    const Http::Request all = requestFor("/studies?includefield=PatientAge&includefield=all");
    const QList<DcmTag> tags = QidoParameters(all).includeFieldTags();
    // Stops the test before first() and last() could touch an empty list. StudyDate comes first
    // although the query names PatientAge before "all".
    ASSERT_EQ(tags.size(), 31);
    EXPECT_EQ(DcmTagKey(tags.first()), DCM_StudyDate);
    EXPECT_EQ(DcmTagKey(tags.last()), DCM_NumberOfFrames);
}

TEST(QidoParametersTest, BaseUrlFollowsTheHostHeader)
{
    const Http::Request hosted = requestFor("/studies", "archive:8010");
    EXPECT_EQ(QidoParameters(hosted).baseUrl(), "http://archive:8010");
    const Http::Request bare = requestFor("/studies");
    // Without a Host header the base falls back to the loopback address; the port comes from the
    // settings and is left unchecked.
    EXPECT_TRUE(QidoParameters(bare).baseUrl().startsWith("http://127.0.0.1:"));
}

} // namespace
