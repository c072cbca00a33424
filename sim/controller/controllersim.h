#pragma once

#include "dashboardservice.h"
#include "primaryservice.h"
#include "robotprograms.h"
#include "realtimeservice.h"
#include "rtdeservice.h"

#include <QHostAddress>
#include <QObject>
#include <QThread>

namespace controllersim {

// Stand-in for the robot controller's published services on one address,
// each on its real port: the primary interface (30001), the dashboard
// server (29999), RTDE (30004) and the realtime interface (30003).
//
// Its services run in a thread of their own, so a client that blocks its
// thread in a connect, read or write is still answered. Tests give each
// fixture its own loopback address, so they can run in parallel on the same
// ports: every test program takes its own 127.0.N.0/24 (see README.md).
class ControllerSim
{
public:
    // Starts the thread; every service begins in `initialMode`.
    explicit ControllerSim(QHostAddress address,
                           ConnectionMode initialMode = ConnectionMode::Accepting);
    ~ControllerSim();

    ControllerSim(ControllerSim const&) = delete;
    ControllerSim& operator=(ControllerSim const&) = delete;

    // Whether every service could take the mode it was started in.
    bool started() const { return startedOk; }
    QHostAddress address() const { return where; }
    std::string host() const { return where.toString().toStdString(); }

    DashboardService& dashboard() { return *dashboardService; }
    PrimaryService& primary() { return *primaryService; }
    RtdeService& rtde() { return *rtdeService; }
    // URScript programs received on the primary interface and their runs.
    RobotPrograms& programs() { return *robotPrograms; }
    RealtimeService& realtime() { return *realtimeService; }

private:
    QHostAddress where;
    QThread thread;
    QObject context; // lives in the thread; runs what must happen there
    DashboardService* dashboardService = nullptr;
    PrimaryService* primaryService = nullptr;
    RtdeService* rtdeService = nullptr;
    RobotPrograms* robotPrograms = nullptr;
    RealtimeService* realtimeService = nullptr;
    bool startedOk = false;
};

} // namespace controllersim
