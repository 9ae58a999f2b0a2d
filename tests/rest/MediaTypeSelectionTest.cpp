// Accept negotiation of the administration API: the last listed acceptable
// type wins, quality values are not read.
#include "rest/MediaTypeSelection.h"

#include <gtest/gtest.h>

namespace {

// Checks two functions by direct calls, without a server: selectMediaType, which picks one of the
// offered types for a list of Accept entries and gives an empty string when none fits, and
// notAcceptableBody, which joins the offered types into a text with one type per line. The
// selection cases are rows of one table, and each runs under a trace with its name, so a failure
// tells which row broke.
const QStringList kJsonZip { QStringLiteral("application/json"), QStringLiteral("application/zip") };
const QStringList kObjectTypes { QStringLiteral("application/json"), QStringLiteral("application/dicom"),
                                 QStringLiteral("image/jpeg"), QStringLiteral("image/png") };

TEST(MediaTypeSelectionTest, Cases)
{
    const struct
    {
        const char *name;
        QStringList accept; // newest first, as the header accessor gives them
        QStringList offered;
        const char *expected;
    } cases[] = {
        { "no Accept", {}, kJsonZip, "application/json" },
        { "zip asked", { "application/zip" }, kJsonZip, "application/zip" },
        { "json then zip on one line", { "application/zip", "application/json" }, kJsonZip, "application/zip" },
        { "any", { "*/*" }, kJsonZip, "application/json" },
        { "image wildcard", { "image/*" }, kObjectTypes, "image/jpeg" },
        { "not offered", { "text/html" }, kJsonZip, "" },
        { "case and quality ignored", { "APPLICATION/JSON;q=0.5" }, kJsonZip, "application/json" },
        { "no slash", { "json" }, kJsonZip, "" },
        { "no slash beside any", { "json", "*/*" }, kJsonZip, "application/json" },
        { "star without slash", { "*" }, kJsonZip, "application/json" },
        { "unknown then any", { "text/html", "*/*;q=0.1" }, kJsonZip, "application/json" },
        { "wildcard of another type", { "text/*" }, kJsonZip, "" },
        { "html beside zip", { "text/html", "application/zip" }, kJsonZip, "application/zip" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(selectMediaType(c.accept, c.offered), QLatin1String(c.expected));
    }
}

TEST(MediaTypeSelectionTest, RefusalListsTheOfferedTypes)
{
    EXPECT_EQ(notAcceptableBody(kJsonZip), QStringLiteral("application/json\napplication/zip"));
}

} // namespace
