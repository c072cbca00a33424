#pragma once

// SystemRig's state, which the files that define the rig share:
// systemrig.cpp (waits, the periodic sample, the arm and the wrench),
// systemrigprocesses.cpp (starting and ending the stand-ins and the
// programs), systemrigcommands.cpp (the command port, guiding on and off)
// and systemrigmotionchecks.cpp (the servo record and its checks). Only those
// files include it.

#include "systemrig.h"

#include "controllersim.h"
#include "sensorsim.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>
#include <QTcpSocket>
#include <QTimer>

#include <map>
#include <mutex>

namespace demo {

// The server's STATE on its status line: READY.
constexpr int kReady = 2;

struct SystemRig::Impl
{
    SystemRigOptions opt;
    QElapsedTimer clock;
    std::unique_ptr<controllersim::ControllerSim> sim;
    std::unique_ptr<sensorsim::SensorSim> sensor;
    ChildProcess driver;
    ChildProcess server;
    ChildProcess const* waitingOn = nullptr;
    bool driverExpectedDown = false;
    bool notHere = false;
    bool stopped = false;
    bool setUpDone = false;
    std::string failure;

    QTcpSocket status;
    QTcpSocket stream;
    std::map<int, std::unique_ptr<QTcpSocket>> clients;
    QByteArray statusBuffer;
    QString streamBuffer;
    QTimer sampler;

    int state = -1;
    int initStage = -1;
    std::string statusLine;
    std::vector<StateChange> states;
    std::array<double, 6> applied{};
    // The push under way (SystemRig::push()): where the flange was when it
    // began, and its reach.
    bool pushing = false;
    FlangePose pushStart;
    PushReach pushReach;
    double pushCovered = 0.0;
    std::array<double, 6> streamed{};
    std::array<double, 6> lastQ{};
    bool haveLastQ = false;
    std::function<void()> tickHook;

    // The servo record, written in the stand-in's thread.
    mutable std::mutex servoMutex;
    std::vector<ExecutedTarget> executed;            // guarded
    std::vector<controllersim::ProgramRun> archived; // runs of earlier stand-ins, guarded
    int observedRun = -1;                            // guarded
    double runOffset = 0.0;                          // guarded
    bool ignoreArm = false;                          // guarded: the rig places the arm

    mutable controllersim::MotionLimits limits;
    mutable bool limitsKnown = false;

    std::vector<std::string> notes;
    std::vector<std::string> leftovers;
    std::vector<std::string> rtdeNotes;
    std::vector<std::pair<double, std::string>> events;
};

} // namespace demo
