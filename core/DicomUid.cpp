#include "core/DicomUid.h"

#include <QRegularExpression>

namespace DicomUid {

bool isValid(const QString &uid)
{
    // Anchored as a whole: "$" alone would let a final line feed through.
    static const QRegularExpression form(
        QRegularExpression::anchoredPattern(QStringLiteral("(0|[1-9][0-9]*)(\\.(0|[1-9][0-9]*))*")));
    return uid.size() <= 64 && form.match(uid).hasMatch();
}

} // namespace DicomUid
