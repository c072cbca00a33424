#pragma once

#include <QString>

// The version of moviraserver: the application version of the program and
// the "MVX-" text of the command socket's "GET VERSION" are made from these
// three numbers.
struct ServerVersion
{
    static constexpr int __major = 1;
    static constexpr int __minor = 2;
    static constexpr int __patch = 0;

    // "1.2.0": the three numbers joined by ".".
    static QString text()
    {
        return QString::number(__major) + QLatin1Char('.') + QString::number(__minor) +
               QLatin1Char('.') + QString::number(__patch);
    }
};
