#pragma once

#include <QByteArray>
#include <QRegularExpression>
#include <QString>

namespace TestSupport {

// What curl received for one request: the status, the response head as text
// and the body.
struct CurlAnswer
{
    int status = 0;
    QString head;
    QByteArray body;

    // The value of the first header line of that name, in any letter case;
    // empty when there is none.
    QString header(const QString &name) const
    {
        const QRegularExpression line(QStringLiteral("(?im)^") + QRegularExpression::escape(name)
                                      + QStringLiteral(":\\s*(.*?)\\r?$"));
        return line.match(head).captured(1);
    }
};

} // namespace TestSupport
