// MoviraServer's sensor zeroing: the request, the order to the sensor
// driver or the controller's own zeroing program on a G5, and the verdict
// given to the front end.

#include "moviraserver.h"

void MoviraServer::setUpSensorZeroing()
{
    // Before any connection of onSensorZeroResultWhenMoviraOff: the verdict
    // is given before RTDE goes.
    connect(&setZeroRequestProcessor, &SetZeroRequestProcessor::sensorZeroed, this,
            &MoviraServer::onSensorZeroed);
    connect(&setZeroRequestProcessor, &SetZeroRequestProcessor::sensorZeroFailed, this,
            &MoviraServer::onSensorZeroFailed);
    connect(&driverZeroOrder, &DriverZeroOrder::finished, this,
            &MoviraServer::onDriverZeroOrderFinished);
}

void MoviraServer::onSetZero()
{
    bool const handedOn = zeroSensor();
    if (driverZeroOrder.isPending()) {
        // The verdict's window opens when the order is written or has failed
        // (onDriverZeroOrderFinished); a request still running is dropped.
        setZeroRequestProcessor.stop();
        return;
    }
    setZeroRequestProcessor.processRequest(handedOn);
}

bool MoviraServer::zeroSensor()
{
    if (isG5()) {
        return zeroControllerSensor();
    }
    driverZeroOrder.send(sensorAddress, settings.sensorCommandPort);
    return true;
}

bool MoviraServer::zeroControllerSensor()
{
    // RTDE connected but without data yet: hand guiding is starting it
    // (ON_START_RTDE, WAITING_FOR_RTDE) and keeps it.
    if (!rtdeDataReceived && !rtdeClient.isConnected()) {
        connectRTDE();
        connect(&setZeroRequestProcessor, &SetZeroRequestProcessor::sensorZeroed, this,
                &MoviraServer::onSensorZeroResultWhenMoviraOff, Qt::UniqueConnection);
        connect(&setZeroRequestProcessor, &SetZeroRequestProcessor::sensorZeroFailed, this,
                &MoviraServer::onSensorZeroResultWhenMoviraOff, Qt::UniqueConnection);
    }
    return primaryClient->write(__zeroSensorProgram.toUtf8().toStdString());
}

void MoviraServer::onDriverZeroOrderFinished(bool sent)
{
    setZeroRequestProcessor.processRequest(sent);
}

void MoviraServer::onSensorZeroed()
{
    for (int i = 0; i < 6; ++i) {
        filteredWrench[i] = 0.0;
    }
    emit setZeroResult(true);
}

void MoviraServer::onSensorZeroFailed()
{
    emit setZeroResult(false);
}

void MoviraServer::onSensorZeroResultWhenMoviraOff()
{
    disconnect(&setZeroRequestProcessor, &SetZeroRequestProcessor::sensorZeroed, this,
               &MoviraServer::onSensorZeroResultWhenMoviraOff);
    disconnect(&setZeroRequestProcessor, &SetZeroRequestProcessor::sensorZeroFailed, this,
               &MoviraServer::onSensorZeroResultWhenMoviraOff);
    if (state >= ON_START_RTDE) {
        return; // hand guiding started during the zeroing and runs on this RTDE link
    }
    if (rtdeClient.isConnected()) {
        disconnectRTDE();
    }
}
