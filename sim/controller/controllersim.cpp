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
    context.moveToThread(&thread);
    thread.start();
    bool const dashboardOk = dashboardService->setMode(initialMode);
    bool const primaryOk = primaryService->setMode(initialMode);
    bool const rtdeOk = rtdeService->setMode(initialMode);
    startedOk = dashboardOk && primaryOk && rtdeOk;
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
        },
        Qt::BlockingQueuedConnection);
    primaryService = nullptr;
    dashboardService = nullptr;
    rtdeService = nullptr;
    thread.quit();
    thread.wait();
}

} // namespace controllersim
