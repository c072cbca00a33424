#include "controllersim.h"

namespace controllersim {

ControllerSim::ControllerSim(QHostAddress address, ConnectionMode initialMode) : where(address)
{
    thread.setObjectName("controllersim");
    dashboardService = new DashboardService(address);
    dashboardService->moveToThread(&thread);
    rtdeService = new RtdeService(address);
    rtdeService->moveToThread(&thread);
    context.moveToThread(&thread);
    thread.start();
    startedOk = dashboardService->setMode(initialMode);
    startedOk = rtdeService->setMode(initialMode) && startedOk;
}

ControllerSim::~ControllerSim()
{
    // Sockets are closed and deleted in the thread that owns them.
    QMetaObject::invokeMethod(
        &context,
        [this] {
            delete dashboardService;
            delete rtdeService;
        },
        Qt::BlockingQueuedConnection);
    dashboardService = nullptr;
    rtdeService = nullptr;
    thread.quit();
    thread.wait();
}

} // namespace controllersim
