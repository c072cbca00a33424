#pragma once

#include <QCommandLineParser>
#include <QHostAddress>
#include <QString>
#include <QStringList>

// The command line of moviraserver. Single-dash words are long options
// (-address equals --address). Options, in the order the help text lists
// them:
//
//   -a, --address <ip address>         robot address, default 127.0.0.1
//   -f, --sensor <sensor ip address>   sensor-driver address, default the robot's
//   -s, --showApi                      ends the program at once, printing nothing
//   -h, --help                         the help text
//   -v, --version                      "moviraserver 1.2.0"
//   -l, --loglevel <loglevel>          requested log level, default -1
//   -u, --urroot <urroot>              the controller's root folder, default /root
//
// Every option's help line names its default.
namespace commandline {

// Results of parseCommandLine.
enum Result : int
{
    Parsed = 0,           // go on with start-up
    Error = 1,            // the error message is filled in
    VersionRequested = 2, // --version
    HelpRequested = 3,    // --help
    ShowApiRequested = 4  // --showApi
};

// "Movira server."
extern char const* const __description;

// Sets up `parser` (options above, the description is the caller's), creates
// the process-wide application attributes, parses `arguments` (the program
// name first) and hands the values on: both addresses start as 127.0.0.1,
// -a sets both, -f then the sensor's; -u tests the folder on the robot
// controller (on this computer when the robot is 127.0.0.1) and makes it the
// controller root folder; the log level goes to QDebugLevel::_requested
// (text that is no integer gives 0). Flags are looked at before any value:
// --version, then --help, then --showApi. An address that is not IPv4 or a
// folder that does not exist gives Error with its message; the robot address
// is looked at first, and when it fails nothing after it is.
int parseCommandLine(QCommandLineParser& parser, QStringList const& arguments,
                     QHostAddress& robotAddress, QString& errorMessage,
                     QHostAddress& sensorAddress);
// The same on the application's arguments.
int parseCommandLine(QCommandLineParser& parser, QHostAddress& robotAddress, QString& errorMessage,
                     QHostAddress& sensorAddress);

} // namespace commandline
