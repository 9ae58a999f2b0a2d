#pragma once

#include "tests/support/TestSupport.h"

#include <QByteArray>
#include <QFile>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

namespace TestSupport {

// What curl received for one request: the status, the response head as text
// and the body.
struct CurlAnswer
{
    int status = 0;
    QString head;
    QByteArray body;
    // curl's exit code: 0 when the whole answer came, 18 when it broke off
    // short of its announced length or last chunk.
    int exitCode = -1;

    // The value of the first header line of that name, in any letter case;
    // empty when there is none.
    QString header(const QString &name) const
    {
        const QRegularExpression line(QStringLiteral("(?im)^") + QRegularExpression::escape(name)
                                      + QStringLiteral(":\\s*(.*?)\\r?$"));
        return line.match(head).captured(1);
    }
};

// Runs curl with the arguments after "-s -D - -o bodyPath" (the head on
// standard output, the body into bodyPath, replaced) and reads what came
// back. Answer: CurlAnswer or a type derived from it.
template<typename Answer = CurlAnswer>
Answer runCurl(const QStringList &arguments, const QString &bodyPath)
{
    QFile::remove(bodyPath);
    const ProcessResult result = runTool(QStringLiteral("curl"),
                                         QStringList { QStringLiteral("-s"), QStringLiteral("-D"), QStringLiteral("-"),
                                                       QStringLiteral("-o"), bodyPath }
                                             + arguments);
    Answer answer;
    answer.exitCode = result.exitCode;
    answer.head = result.output;
    answer.status = answer.head.section(QLatin1Char(' '), 1, 1).toInt();
    QFile body(bodyPath);
    if (body.open(QIODevice::ReadOnly))
        answer.body = body.readAll();
    return answer;
}

} // namespace TestSupport
