#pragma once

#include <QCommandLineParser>
#include <QHostAddress>
#include <QString>

// The driver's command line: one option, -a / --address (also -address: a
// single-dash word is read as a long option) with the robot's IPv4 address,
// default 127.0.0.1, besides the parser's standard help and version options.
namespace commandline {

enum Result
{
    Accepted = 0,         // go on with start-up
    Error = 1,            // the text is in `errorText`
    VersionRequested = 2, // the parser prints name and version and exits 0
    HelpRequested = 3,    // the parser prints its help and exits 0
};

constexpr char const* __notIPv4Message =
    "robot IP address should be IPv4 protocoal, example : $ torvad -a 192.168.1.201";

} // namespace commandline

// Declares the options on `parser`, parses `arguments` and fills `address`
// (or, on an error, `errorText`); returns a commandline::Result.
int parseCommandLine(QCommandLineParser& parser, QStringList const& arguments,
                     QHostAddress& address, QString& errorText);
// The same over QCoreApplication::arguments().
int parseCommandLine(QCommandLineParser& parser, QHostAddress& address, QString& errorText);
