// torvadUR: the force-torque sensor driver. Finds the sensor on a USB serial
// port, streams its zeroed wrench on port 63351, feeds it to the controller
// over RTDE, announces events on 63349 and answers commands on 63350, until
// a quit signal (SIGQUIT, SIGINT, SIGTERM, SIGHUP) ends it with exit code 0.
//
//   torvadUR [-a|--address|-address <robot IPv4 address>]  default 127.0.0.1
//   torvadUR --help | --version

#include "commandline.h"
#include "server.h"
#include "unixsignals.h"

#include <QCoreApplication>
#include <QLocale>
#include <QMetaType>
#include <QVector>
#include <QtGlobal>

#include <csignal>
#include <cstdio>
#include <memory>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("torvad"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("torvad."));

    QHostAddress robotAddress;
    QString errorText;
    switch (parseCommandLine(parser, robotAddress, errorText)) {
    case commandline::Accepted:
        break;
    case commandline::VersionRequested:
        parser.showVersion();
    case commandline::HelpRequested:
        parser.showHelp(0);
    default:
        std::fputs(qPrintable(errorText + QStringLiteral("\n\n") + parser.helpText()), stderr);
        return 1;
    }

    catchUnixSignals({SIGQUIT, SIGINT, SIGTERM, SIGHUP}, {});
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    qRegisterMetaType<QVector<float>>("QVector<float>");

    qInfo("%s", "");
    qInfo("===============");
    qInfo("STARTING DRIVER");
    qInfo("===============");
    qInfo("%s", "");

    auto server = std::make_unique<Server>(robotAddress);
    int const code = QCoreApplication::exec();
    server.reset();
    return code;
}
