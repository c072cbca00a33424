/*
 * Builds the driver's option set on the caller's parser, parses the given arguments and turns the
 * outcome into a commandline::Result code, handing the address and any error text back through the
 * reference parameters. The second overload only supplies the application's own arguments.
 */
#include "commandline.h"

#include <QCoreApplication>

int parseCommandLine(QCommandLineParser& parser, QStringList const& arguments,
                     QHostAddress& address, QString& errorText)
{
    // Loopback is set first, so a command line without the option leaves that address, because the
    // option's value is read only when it is set.
    address = QHostAddress(QHostAddress::LocalHost);
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    QCommandLineOption const addressOption(
        QStringList{QStringLiteral("a"), QStringLiteral("address")},
        QStringLiteral("The IP address of the robot."), QStringLiteral("ip address"),
        QStringLiteral("127.0.0.1"));
    parser.addOption(addressOption);
    QCommandLineOption const helpOption = parser.addHelpOption();
    QCommandLineOption const versionOption = parser.addVersionOption();

    if (!parser.parse(arguments)) {
        errorText = parser.errorText();
        return commandline::Error;
    }
    // Version is checked before help, so a command line holding both gives VersionRequested.
    if (parser.isSet(versionOption)) {
        return commandline::VersionRequested;
    }
    if (parser.isSet(helpOption)) {
        return commandline::HelpRequested;
    }
    if (parser.isSet(addressOption)) {
        // Text that does not parse gives a null QHostAddress, whose protocol is not IPv4, so it
        // fails the same way an IPv6 address does.
        address = QHostAddress(parser.value(addressOption));
        if (address.protocol() != QAbstractSocket::IPv4Protocol) {
            errorText = QString::fromLatin1(commandline::__notIPv4Message);
            return commandline::Error;
        }
    }
    return commandline::Accepted;
}

int parseCommandLine(QCommandLineParser& parser, QHostAddress& address, QString& errorText)
{
    return parseCommandLine(parser, QCoreApplication::arguments(), address, errorText);
}
