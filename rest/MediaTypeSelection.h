#pragma once

#include <QString>
#include <QStringList>

// Chooses one of the media types a handler of the administration API offers
// (preferred first, never empty) from the request's Accept values, newest
// first. Quality values are not read; among several acceptable types the one
// listed last in the request wins. Empty when none is acceptable: the caller
// answers 406 with notAcceptableBody(offered).
QString selectMediaType(const QStringList &acceptValues, const QStringList &offered);

// The body of that 406: the offered types, one per line.
QString notAcceptableBody(const QStringList &offered);
