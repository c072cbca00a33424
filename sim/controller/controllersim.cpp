#include "controllersim.h"

namespace controllersim {

ControllerSim::ControllerSim(QHostAddress address, ConnectionMode initialMode) : where(address)
{
    thread.setObjectName("controllersim");
    dashboardService = new DashboardService(address);
    dashboardService->moveToThread(&thread);
    primaryService = new PrimaryService(address);
    primaryService->moveToThread(&thread);
    rtdeService = new RtdeService(address);
    rtdeService->moveToThread(&thread);
    realtimeService = new RealtimeService(address);
    realtimeService->moveToThread(&thread);
    robotPrograms = new RobotPrograms(address, *primaryService, *rtdeService);
    robotPrograms->moveToThread(&thread);
    context.moveToThread(&thread);
    thread.start();
    primaryService->setScriptObserver(
        [programs = robotPrograms](int link, QByteArray const& bytes) {
            programs->take(link, bytes);
        });
    dashboardService->setStopObserver(
        [programs = robotPrograms] { return programs->stopProgram(); });
    rtdeService->setOutput("runtime_state", 1u); // no program runs
    bool const dashboardOk = dashboardService->setMode(initialMode);
    bool const primaryOk = primaryService->setMode(initialMode);
    bool const rtdeOk = rtdeService->setMode(initialMode);
    bool const realtimeOk = realtimeService->setMode(initialMode);
    // started() is true only if all four services took the initial mode; one failure makes it
    // false.
    startedOk = dashboardOk && primaryOk && rtdeOk && realtimeOk;
}

ControllerSim::~ControllerSim()
{
    // Sockets are closed and deleted in the thread that owns them.
    QMetaObject::invokeMethod(
        &context,
        [this] {
            // The blocking call waits until these deletions finish in the sim thread, so it must
            // not run from that thread. RobotPrograms goes first because it holds references to
            // the primary and RTDE services.
            delete robotPrograms;
            delete primaryService;
            delete dashboardService;
            delete rtdeService;
            delete realtimeService;
        },
        Qt::BlockingQueuedConnection);
    robotPrograms = nullptr;
    primaryService = nullptr;
    dashboardService = nullptr;
    rtdeService = nullptr;
    realtimeService = nullptr;
    // The thread is stopped only after the deletions, which need its event loop to serve the
    // blocking call.
    thread.quit();
    thread.wait();
}

} // namespace controllersim
