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
    context.moveToThread(&thread);
    thread.start();
    bool const dashboardOk = dashboardService->setMode(initialMode);
    bool const primaryOk = primaryService->setMode(initialMode);
    bool const rtdeOk = rtdeService->setMode(initialMode);
    bool const realtimeOk = realtimeService->setMode(initialMode);
    startedOk = dashboardOk && primaryOk && rtdeOk && realtimeOk;
}

ControllerSim::~ControllerSim()
{
    // Sockets are closed and deleted in the thread that owns them.
    QMetaObject::invokeMethod(
        &context,
        [this] {
            delete primaryService;
            delete dashboardService;
            delete rtdeService;
            delete realtimeService;
        },
        Qt::BlockingQueuedConnection);
    primaryService = nullptr;
    dashboardService = nullptr;
    rtdeService = nullptr;
    realtimeService = nullptr;
    thread.quit();
    thread.wait();
}

} // namespace controllersim
