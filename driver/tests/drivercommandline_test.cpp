/*
 * Tests parseCommandLine. A table of argument lists is checked for the result code, the address it
 * leaves and the error text. A second test checks the help text the parser builds once an
 * application object exists.
 */
#include "commandline.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>
#include <QStringList>

#include <gtest/gtest.h>

namespace {

struct Parsed
{
    int result;
    QString address;
    QString error;
};

Parsed parse(QStringList arguments)
{
    // The parser reads the first argument as the program name, so the cases list only the options.
    arguments.prepend(QStringLiteral("torvadUR"));
    QCommandLineParser parser;
    QHostAddress address(QStringLiteral("10.9.9.9")); // overwritten by every parse
    QString error;
    int const result = parseCommandLine(parser, arguments, address, error);
    return {result, address.toString(), error};
}

TEST(DriverCommandLine, ResultsAddressesAndErrors)
{
    QString const notIPv4 = QString::fromLatin1(commandline::__notIPv4Message);
    struct Case
    {
        QStringList arguments;
        int result;
        QString address;
        QString error;
    };
    // IPv6 text parses but is refused with the address still set. Host names leave it null, whose
    // text is empty. An unknown or incomplete option keeps the default address.
    Case const cases[] = {
        {{}, commandline::Accepted, "127.0.0.1", ""},
        {{"-a", "192.168.1.201"}, commandline::Accepted, "192.168.1.201", ""},
        {{"--address", "192.168.1.201"}, commandline::Accepted, "192.168.1.201", ""},
        {{"-address", "192.168.1.201"}, commandline::Accepted, "192.168.1.201", ""},
        {{"--address=10.0.0.7"}, commandline::Accepted, "10.0.0.7", ""},
        {{"-a", "::1"}, commandline::Error, "::1", notIPv4},
        {{"-a", "fe80::1"}, commandline::Error, "fe80::1", notIPv4},
        {{"-a", "robot.local"}, commandline::Error, "", notIPv4},
        {{"-a", "localhost"}, commandline::Error, "", notIPv4},
        {{"--version"}, commandline::VersionRequested, "127.0.0.1", ""},
        {{"-v"}, commandline::VersionRequested, "127.0.0.1", ""},
        {{"--help"}, commandline::HelpRequested, "127.0.0.1", ""},
        {{"-h"}, commandline::HelpRequested, "127.0.0.1", ""},
        // The version wins over the help, and both over a bad address.
        {{"--help", "--version", "-a", "::1"}, commandline::VersionRequested, "127.0.0.1", ""},
        {{"--frobnicate"}, commandline::Error, "127.0.0.1", "Unknown option 'frobnicate'."},
        {{"-a"}, commandline::Error, "127.0.0.1", "Missing value after '-a'."},
    };
    for (Case const& c : cases) {
        // Each failure is labelled with its argument list, since one test runs every row.
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        Parsed const p = parse(c.arguments);
        EXPECT_EQ(p.result, c.result);
        EXPECT_EQ(p.address, c.address);
        EXPECT_EQ(p.error, c.error);
    }
}

TEST(DriverCommandLine, HelpNamesTheOptionWithItsValueAndDefault)
{
    int argc = 1;
    char name[] = "torvadUR";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv); // the help text names the application
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("torvad."));
    QHostAddress address;
    QString error;
    // Only the help text built here is checked, not the result.
    parseCommandLine(parser, {QStringLiteral("torvadUR")}, address, error);
    QString const help = parser.helpText();
    EXPECT_TRUE(help.contains(QStringLiteral("-a, --address <ip address>"))) << help.toStdString();
    EXPECT_TRUE(help.contains(QStringLiteral("The IP address of the robot.")))
        << help.toStdString();
    EXPECT_TRUE(help.contains(QStringLiteral("torvad."))) << help.toStdString();
}

} // namespace
