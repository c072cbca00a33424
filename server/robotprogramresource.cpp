#include "robotprogramresource.h"

#include <QFile>

// Q_INIT_RESOURCE declares the registration function in the namespace it is
// used in; the generated function lives in the global one.
static void registerRobotPrograms()
{
    Q_INIT_RESOURCE(robotprograms);
}

namespace {

// Registration at program start, before main.
bool const robotProgramsRegistered = (registerRobotPrograms(), true);

} // namespace

void RobotProgramResource::registerResources()
{
    registerRobotPrograms();
}

QByteArray RobotProgramResource::programText(char const* resourcePath)
{
    registerResources();
    QFile file(QString::fromLatin1(resourcePath));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return QByteArray();
    }
    return file.readAll();
}
