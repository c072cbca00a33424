// moviraserver: the hand-guiding server. Reads its command line, builds and
// wires its objects (MoviraServerProgram), starts them, runs the event loop
// until a quit signal (SIGQUIT, SIGINT, SIGTERM, SIGHUP) and stops them in
// the reverse order.

#include "applicationattributes.h"
#include "commandline.h"
#include "moviraserverprogram.h"
#include "serverversion.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>
#include <QString>

#include <cstdio>
#include <memory>

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("moviraserver"));
    QCoreApplication::setApplicationVersion(ServerVersion::text());
    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromLatin1(commandline::__description));

    QHostAddress robotAddress;
    QHostAddress sensorAddress;
    QString errorMessage;
    switch (commandline::parseCommandLine(parser, robotAddress, errorMessage, sensorAddress)) {
    case commandline::Parsed:
        break;
    case commandline::VersionRequested:
        parser.showVersion(); // ends the process, exit code 0
    case commandline::HelpRequested:
        parser.showHelp(0);
    case commandline::ShowApiRequested:
        fundamentals::ApplicationAttributes::freeInstance();
        return 0;
    default: {
        QByteArray const text =
            (errorMessage + QStringLiteral("\n\n") + parser.helpText()).toLocal8Bit();
        std::fwrite(text.constData(), 1, std::size_t(text.size()), stderr);
        std::fflush(stderr);
        fundamentals::ApplicationAttributes::freeInstance();
        return 1;
    }
    }

    auto program = std::make_unique<MoviraServerProgram>(robotAddress, sensorAddress);
    int const code = program->exec();
    fundamentals::ApplicationAttributes::freeInstance();
    program.reset();
    return code;
}
