#include "commandline.h"

#include "applicationattributes.h"
#include "qdebuglevel.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>

namespace commandline {

char const* const __description = "Movira server.";

namespace {

// An option whose help line ends with its default.
QCommandLineOption valueOption(QStringList const& names, QString const& description,
                               QString const& valueName, QString const& defaultValue)
{
    // The default goes into the help text and is also the option's value when the option is
    // absent, so parser.value(logLevel) gives "-1" without -l.
    QCommandLineOption option(names,
                              description + QStringLiteral(" (default: %1)").arg(defaultValue),
                              valueName, defaultValue);
    return option;
}

// A text that does not parse as an address has no IPv4 protocol either, so it fails this test just
// as an IPv6 address does.
bool isIPv4(QHostAddress const& address)
{
    return address.protocol() == QAbstractSocket::IPv4Protocol;
}

} // namespace

int parseCommandLine(QCommandLineParser& parser, QStringList const& arguments,
                     QHostAddress& robotAddress, QString& errorMessage, QHostAddress& sensorAddress)
{
    // Set before anything can return, so every result, Error included, leaves both addresses
    // defined.
    robotAddress = QHostAddress(QHostAddress::LocalHost);
    sensorAddress = QHostAddress(QHostAddress::LocalHost);
    // In this mode "-sh" is one unknown long option and gives Error, not -s and -h together.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);

    QCommandLineOption const address =
        valueOption({QStringLiteral("a"), QStringLiteral("address")},
                    QStringLiteral("The IP address of the robot."), QStringLiteral("ip address"),
                    QStringLiteral("127.0.0.1"));
    QCommandLineOption const sensor =
        valueOption({QStringLiteral("f"), QStringLiteral("sensor")},
                    QStringLiteral("The IP address of the sensor."),
                    QStringLiteral("sensor ip address"), QStringLiteral("127.0.0.1"));
    QCommandLineOption const showApi({QStringLiteral("s"), QStringLiteral("showApi")},
                                     QStringLiteral("Obtain the complete list of socket request."));
    QCommandLineOption const logLevel =
        valueOption({QStringLiteral("l"), QStringLiteral("loglevel")}, QStringLiteral("Log Level"),
                    QStringLiteral("loglevel"), QStringLiteral("-1"));
    QCommandLineOption const urRoot = valueOption(
        {QStringLiteral("u"), QStringLiteral("urroot")}, QStringLiteral("UR root folder"),
        QStringLiteral("urroot"), QStringLiteral("/root"));
    parser.addOption(address);
    parser.addOption(sensor);
    parser.addOption(showApi);
    QCommandLineOption const help = parser.addHelpOption();
    QCommandLineOption const version = parser.addVersionOption();
    parser.addOption(logLevel);
    parser.addOption(urRoot);

    // Created before parsing so that the -u branch can configure it; this runs even when parsing
    // then fails.
    fundamentals::ApplicationAttributes::initInstance();

    // Unlike process, parse never prints or exits; unknown options and missing values come back as
    // Error with the parser's text.
    if (!parser.parse(arguments)) {
        errorMessage = parser.errorText();
        return Error;
    }
    if (parser.isSet(version)) {
        return VersionRequested;
    }
    if (parser.isSet(help)) {
        return HelpRequested;
    }
    if (parser.isSet(showApi)) {
        return ShowApiRequested;
    }
    if (parser.isSet(address)) {
        robotAddress = QHostAddress(parser.value(address));
        sensorAddress = robotAddress;
        if (!isIPv4(robotAddress)) {
            errorMessage = QStringLiteral("robot IP address should be IPv4 protocoal, example : $ "
                                          "moviraserver -a 192.168.1.201");
            return Error;
        }
    }
    if (parser.isSet(sensor)) {
        sensorAddress = QHostAddress(parser.value(sensor));
        if (!isIPv4(sensorAddress)) {
            errorMessage = QStringLiteral("sensor IP address should be IPv4 protocoal, example : $ "
                                          "moviraserver -f 192.168.1.201");
            return Error;
        }
    }
    if (parser.isSet(urRoot)) {
        QString const folder = parser.value(urRoot);
        // Runs after the address checks, so the folder is tested against a robot address already
        // accepted.
        if (!fundamentals::ApplicationAttributes::getInstance()->configureUrRootDirectory(
                QFile::encodeName(folder).toStdString(), robotAddress.toString().toStdString())) {
            errorMessage = QStringLiteral("The console input parameter -u or --urroot points to "
                                          "the folder \"%1\", which is invalid")
                               .arg(folder);
            return Error;
        }
        qInfo().noquote() << QStringLiteral("Setting UR root directory to ") + folder;
    }
    // Reached only when everything before it passed; without -l the default gives -1.
    QDebugLevel::_requested = parser.value(logLevel).toInt();
    return Parsed;
}

int parseCommandLine(QCommandLineParser& parser, QHostAddress& robotAddress, QString& errorMessage,
                     QHostAddress& sensorAddress)
{
    return parseCommandLine(parser, QCoreApplication::arguments(), robotAddress, errorMessage,
                            sensorAddress);
}

} // namespace commandline
