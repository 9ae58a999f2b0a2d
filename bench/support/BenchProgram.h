#pragma once

#include <QCoreApplication>
#include <QString>
#include <QTemporaryDir>

#include <vector>

// What every bench program sets up before its own work: the application, a
// console that shows only warnings and worse (the connection log would drown
// the figures) or nothing at all, its arguments and a scratch folder removed
// at exit.
class BenchProgram
{
public:
    enum class Console { Warnings, Silent };

    BenchProgram(int &argc, char **argv, Console console = Console::Warnings);
    BenchProgram(const BenchProgram &) = delete;
    BenchProgram &operator=(const BenchProgram &) = delete;

    // The argument at index (1 is the first one), else fallback.
    QString text(int index, const QString &fallback) const;
    // The number at index, raised to minimum; fallback when absent.
    int number(int index, int fallback, int minimum = 1) const;

    // The scratch folder exists; else false with a line on stderr.
    bool isReady() const;
    QString folder() const { return scratch.path(); }
    QString path(const QString &name) const { return scratch.filePath(name); }

    // The middle value of the timings, -1 when there are none.
    static double median(std::vector<double> values);
    // Seconds a command line takes in bash.
    static double shellSeconds(const QString &command);

private:
    QCoreApplication application;
    QTemporaryDir scratch;
};
