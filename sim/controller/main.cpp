// controller-sim: serves the controller stand-in's services on one address
// until it is ended (Ctrl-C), for end-to-end runs of the programs.

#include "controllersim.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>
#include <map>

using controllersim::ConnectionMode;
using controllersim::Greeting;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("controller-sim");

    std::map<QString, ConnectionMode> const modes = {
        {"accept", ConnectionMode::Accepting},
        {"refuse", ConnectionMode::Refusing},
        {"accept-and-close", ConnectionMode::AcceptAndClose},
        {"silent", ConnectionMode::AcceptSilent},
        {"never-accept", ConnectionMode::NeverAccept}};
    std::map<QString, Greeting> const greetings = {{"normal", Greeting::Normal},
                                                   {"wrong", Greeting::Wrong},
                                                   {"split", Greeting::Split},
                                                   {"split-without-end", Greeting::SplitWithoutEnd},
                                                   {"without-end", Greeting::WithoutEnd},
                                                   {"missing", Greeting::Missing}};

    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Stand-in for the robot controller's services (primary interface on 30001, dashboard "
        "server on 29999, RTDE on 30004, realtime interface on 30003).");
    parser.addHelpOption();
    QCommandLineOption address({"a", "address"}, "IPv4 address to serve on.", "address",
                               "127.0.0.1");
    QCommandLineOption mode("mode",
                            "How connections are met: accept, refuse, accept-and-close, "
                            "silent, never-accept.",
                            "mode", "accept");
    QCommandLineOption greeting("dashboard-greeting",
                                "Dashboard greeting: normal, wrong, split, split-without-end, "
                                "without-end, missing.",
                                "greeting", "normal");
    QCommandLineOption realtimeLayout("realtime-layout",
                                      "Realtime messages: 1060 (132 slots) or 812 (101 slots).",
                                      "bytes", "1060");
    parser.addOption(address);
    parser.addOption(mode);
    parser.addOption(greeting);
    parser.addOption(realtimeLayout);
    parser.process(app);

    QHostAddress const where(parser.value(address));
    if (where.protocol() != QAbstractSocket::IPv4Protocol) {
        std::fprintf(stderr, "controller-sim: not an IPv4 address: %s\n",
                     qPrintable(parser.value(address)));
        return 2;
    }
    auto const chosenMode = modes.find(parser.value(mode));
    auto const chosenGreeting = greetings.find(parser.value(greeting));
    if (chosenMode == modes.end() || chosenGreeting == greetings.end()) {
        std::fprintf(stderr, "controller-sim: unknown mode or greeting (see --help)\n");
        return 2;
    }

    QString const layout = parser.value(realtimeLayout);
    if (layout != "1060" && layout != "812") {
        std::fprintf(stderr, "controller-sim: unknown realtime layout (see --help)\n");
        return 2;
    }

    controllersim::ControllerSim sim(where, ConnectionMode::Refusing);
    sim.realtime().setSlotCount(layout == "812" ? controllersim::RealtimeService::olderLayoutSlots
                                                : controllersim::RealtimeService::newerLayoutSlots);
    sim.dashboard().setGreeting(chosenGreeting->second);
    if (!sim.dashboard().setMode(chosenMode->second) ||
        !sim.primary().setMode(chosenMode->second) || !sim.rtde().setMode(chosenMode->second) ||
        !sim.realtime().setMode(chosenMode->second)) {
        std::fprintf(stderr, "controller-sim: cannot serve on %s\n", qPrintable(where.toString()));
        return 1;
    }
    std::printf("controller-sim: serving on %s (primary %u, dashboard %u, RTDE %u, realtime %u)\n",
                qPrintable(where.toString()),
                static_cast<unsigned>(controllersim::PrimaryService::defaultPort),
                static_cast<unsigned>(controllersim::DashboardService::defaultPort),
                static_cast<unsigned>(controllersim::RtdeService::defaultPort),
                static_cast<unsigned>(controllersim::RealtimeService::defaultPort));
    std::fflush(stdout);
    return app.exec();
}
