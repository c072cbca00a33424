#include "controllersim.h"

namespace controllersim {

ControllerSim::ControllerSim(QHostAddress address, ConnectionMode initialMode) : where(address)
{
    thread.setObjectName("controllersim");
    dashboardService = new DashboardService(address);
    dashboardService->moveToThread(&thread);
    context.moveToThread(&thread);
    thread.start();
    startedOk = dashboardService->setMode(initialMode);
}

ControllerSim::~ControllerSim()
{
    // Sockets are closed and deleted in the thread that owns them.
    QMetaObject::invokeMethod(
        &context, [this] { delete dashboardService; }, Qt::BlockingQueuedConnection);
    dashboardService = nullptr;
    thread.quit();
    thread.wait();
}

} // namespace controllersim
