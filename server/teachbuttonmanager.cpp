/*
 * Turns the primary client's robot-state updates into button edges and sends hand-guiding on and
 * off requests through setVeltra. onPrimaryClientDataUpdated() reads the program-running and
 * button state and clears the flags when a program stops. It passes each change of the button to
 * buttonTransitionEventHandler(), which decides by the click window and the onSent and
 * veltraControlStarted flags. start() must be called before any update is seen.
 */
#include "teachbuttonmanager.h"

#include "urprimaryclient.h"

TeachButtonManager::TeachButtonManager(std::shared_ptr<UR::PrimaryClient> client, int clickWindowMs)
    : primaryClient(std::move(client)), clickWindow(this)
{
    clickWindow.setObjectName(QStringLiteral("clickWindow"));
    clickWindow.setInterval(clickWindowMs);
    clickWindow.setSingleShot(true);
}

TeachButtonManager::~TeachButtonManager() = default;

void TeachButtonManager::start() const
{
    connect(primaryClient.get(), &UR::PrimaryClientBase::dataUpdated, this,
            &TeachButtonManager::onPrimaryClientDataUpdated, Qt::UniqueConnection);
}

void TeachButtonManager::stop() const
{
    disconnect(primaryClient.get(), &UR::PrimaryClientBase::dataUpdated, this,
               &TeachButtonManager::onPrimaryClientDataUpdated);
}

void TeachButtonManager::onVeltraControlStarted()
{
    veltraControlStarted = true;
}

void TeachButtonManager::onPrimaryClientDataUpdated()
{
    // Only the latest update is looked at, so a press and release that fall between two updates
    // produce no edge.
    programRunning = primaryClient->robotModeData.isProgramRunning;
    buttonPressed = primaryClient->additionalInfo.teachButtonPressed != 0;
    // This runs before the button handling, so if hand guiding had started and a program stops in
    // the same update as a release, that release sends no OFF.
    if (!programRunning && previousProgramRunning) {
        resetVeltraControlStates();
    }
    if (buttonPressed != previousButtonPressed) {
        buttonTransitionEventHandler();
    }
    // The previous values are stored after the handlers, so each edge is handled exactly once.
    previousButtonPressed = buttonPressed;
    previousProgramRunning = programRunning;
}

void TeachButtonManager::resetVeltraControlStates()
{
    if (veltraControlStarted) {
        veltraControlStarted = false;
        onSent = false;
    }
}

void TeachButtonManager::buttonTransitionEventHandler()
{
    bool const windowRunning = clickWindow.isActive();
    if (buttonPressed) {
        // A press while a program runs and no window is open, such as during hand guiding, starts
        // nothing.
        if (!windowRunning && !programRunning) {
            clickWindow.start(); // first press
        } else if (windowRunning && programRunning) {
            clickWindow.stop(); // second press
            onSent = true;      // set first: the server's slot runs inside the emission
            sendVeltraProgramOn();
        }
        return;
    }
    if (windowRunning) {
        sendStopMovementAndWaitProgram(); // first release
    } else if (onSent && veltraControlStarted) {
        veltraControlStarted = false;
        onSent = false;
        sendVeltraProgramOff();
    } else if (onSent) {
        // Released before the hand-guiding program connected: the start
        // still pending in the server must not bring guiding up now that
        // nobody holds the button.
        onSent = false;
        sendVeltraProgramOff();
        emit releasedWithVeltraControlOff();
    }
}

void TeachButtonManager::sendVeltraProgramOn()
{
    emit setVeltra(QStringLiteral("ON"));
}

void TeachButtonManager::sendVeltraProgramOff()
{
    emit setVeltra(QStringLiteral("OFF"));
}

bool TeachButtonManager::sendStopMovementAndWaitProgram()
{
    return primaryClient->write(__waitProgram);
}
