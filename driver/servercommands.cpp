// Server's commands: what each command of the command protocol does and the
// reply it gives, zeroing (with the controller's own TCP force in the
// sensor's frame), the RTDE feed on and off, and the sensor's firmware
// upgrade. How a command client's text reaches them is in serversockets.cpp.

#include "server.h"

#include "commandprotocol.h"
#include "eigenhelper.h"
#include "externalprogram.h"
#include "urpose.h"
#include "vectortext.h"

#include <QMetaEnum>
#include <QThread>
#include <QtGlobal>

QByteArray Server::runCommand(int command)
{
    using commandprotocol::Command;
    switch (Command(command)) {
    case Command::GetSerialNumber:
        return serialNumber.toLocal8Bit();
    case Command::GetFirmwareVersion:
        return firmwareVersion.toLocal8Bit();
    case Command::GetProductionYear:
        return QByteArray::number(productionYear);
    case Command::GetVersion:
        return QByteArray(commandprotocol::__versionReply);
    case Command::GetToolMass: {
        QVector<float> mass(4, 0.0f);
        if (serialBusy == 0) {
            mass = onSerialLink([this] { return sensor.getToolMass(); });
        }
        return formatVectorToString(mass).toLocal8Bit();
    }
    case Command::SetZero:
        setZero();
        return QByteArray(commandprotocol::__ackReply);
    case Command::ClearZero:
        zeroOffsetCompensated = sixZeros();
        zeroOffsetNotCompensated = sixZeros();
        return QByteArray(commandprotocol::__ackReply);
    case Command::StreamOn:
        if (state != VK_STATE_RUN) {
            startStreamRequested = true;
        }
        return QByteArray(commandprotocol::__ackReply);
    case Command::StreamOff:
        if (state != VK_STATE_STREAM_STOPPED) {
            stopStreamRequested = true;
        }
        return QByteArray(commandprotocol::__ackReply);
    case Command::CalibrateNextTool:
        calibrateToolRequested = true;
        return QByteArray(commandprotocol::__ackReply);
    case Command::ReadData:
        return streamLine.toLocal8Bit();
    case Command::CurrentState:
        return QByteArray(QMetaEnum::fromType<States>().valueToKey(state));
    case Command::RtdeOn:
        return QByteArray::number(rtdeOn());
    case Command::RtdeOff:
        return QByteArray::number(rtdeOff());
    case Command::GetRtde:
        if (rtde.isConnected()) {
            return rtde.isStartedState() ? QByteArrayLiteral("STARTED")
                                         : QByteArrayLiteral("PAUSED");
        }
        return QByteArrayLiteral("DISCONNECTED");
    case Command::UpgradeFirmware:
        return QByteArray::number(upgradeFirmware());
    }
    return QByteArray();
}

Eigen::Vector6d Server::robotTcpForceInSensorFrame(std::vector<double> const& tcpPose,
                                                   std::vector<double> const& tcpOffset,
                                                   QVector<double> const& tcpForce)
{
    auto const poseOf = [](std::vector<double> const& v) {
        return v.size() >= 6 ? UR::URPose(v.data()) : UR::URPose();
    };
    UR::URPose const tcp = poseOf(tcpPose);
    UR::URPose const offset = poseOf(tcpOffset);
    UR::URPose const flange = UR::URPose::poseTrans(tcp, UR::URPose::poseInv(offset));
    UR::URPose const sensorPose =
        UR::URPose::poseTrans(flange, UR::URPose(0, 0, __sensorOffsetZ, 0, 0, 0));
    UR::URPose const tcpFromSensor = UR::URPose::poseTrans(UR::URPose::poseInv(sensorPose), tcp);
    Eigen::Vector6d const force(tcpForce.constData());
    Eigen::Vector6d const inTcpAxes = EigenHelper::expressWrenchInNewFrame(tcp.angleAxis(), force);
    return UR::URPose::wrenchTrans(tcpFromSensor, inTcpAxes);
}

void Server::setZero()
{
    zeroOffsetCompensated = forcesMomentsFiltered;
    // The controller's own TCP force is folded in once per package it
    // sent: a second "SET ZRO" before the next package would count it twice.
    if (robotTcpForce.size() > 5 && robotTcpForceFresh) {
        robotTcpForceFresh = false;
        Eigen::Vector6d const inSensorFrame = robotTcpForceInSensorFrame(
            primaryClient->TCP(), primaryClient->TCPOffset(), robotTcpForce);
        for (int i = 0; i < zeroOffsetNotCompensated.size() && i < 6; ++i) {
            zeroOffsetNotCompensated[i] =
                static_cast<float>(inSensorFrame[i] + zeroOffsetNotCompensated[i]);
        }
    }
}

int Server::rtdeOn()
{
    if (rtde.isConnected()) {
        return rtde.isStartedState() ? RTDE::__resultOk : rtde.sendStart();
    }
    // The set-up blocks the thread for up to seconds and no stream frame is
    // taken meanwhile: the stream watchdog is held and, when it ran, armed
    // again afterwards. One that did not run stays off, or a stopped stream
    // would lose its sensor 500 ms later.
    bool const watchdogRan = sensor.isTimeoutTimeEnabled();
    sensor.setTimeoutTimeEnabled(false);
    int const code = rtde.initialise(sensor.getBaudrate(), rtdeData);
    if (watchdogRan && sensor.isConnected()) {
        sensor.setTimeoutTimeEnabled(true);
    }
    return code;
}

int Server::rtdeOff()
{
    if (rtde.isConnected() && rtde.isStartedState()) {
        return rtde.sendPause();
    }
    return RTDE::__resultOk;
}

int Server::runUpgradeScript(QString const& devicePath)
{
    // The program and its one argument, never through a shell: the
    // one-string form of QProcess::execute would split the path at blanks.
    // It runs to its end (a firmware write is not cut short); -2 when it
    // does not start, -1 when it crashes.
    return ExternalProgram::run(options.upgradeScript, QStringList{devicePath}, -1).exitCode;
}

int Server::upgradeFirmware()
{
    constexpr int streamNotStopped = 500;
    constexpr int bootloaderRefused = 501;
    constexpr int bootloaderSilent = 502;
    if (serialBusy > 0) {
        return streamNotStopped;
    }
    SerialLinkUse use(*this);
    int code = streamNotStopped;
    if (sensor.isConnected() && sensor.stopStreamForcesMoments()) {
        QString const devicePath = options.deviceFolder + sensor.getName();
        if (!sensor.resetToBootloader()) {
            code = bootloaderRefused;
        } else if (!sensor.detectBootloader(10)) {
            code = bootloaderSilent;
        } else {
            sensor.disconnectFromDevice();
            code = runUpgradeScript(devicePath);
            if (code != 0 && sensor.connectToDevice(devicePath) && sensor.detectBootloader(50)) {
                sensor.disconnectFromDevice();
                code = runUpgradeScript(devicePath);
            }
            QThread::msleep(static_cast<unsigned long>(qMax(0, options.upgradePauseMs)));
        }
    }
    sensor.disconnectFromDevice();
    return code;
}
