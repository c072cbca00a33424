#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

namespace UR {
class PrimaryClient;
}

// Hand guiding by the robot's free-drive (teach) button: a double click
// whose second press is held turns hand guiding on, and releasing that press
// turns it off again.
//
// The manager watches the button and the program-running state of the robot
// state the primary client keeps, on every update of it:
//
//   press,   window stopped, no program   -> start the 500 ms click window
//   press,   window stopped, program      -> nothing
//   press,   window running, program      -> stop the window, setVeltra("ON")
//   press,   window running, no program   -> nothing
//   release, window running               -> write the wait program
//   release, window stopped, ON sent, hand guiding started
//                                         -> setVeltra("OFF")
//   release, window stopped, ON sent, hand guiding not started
//                                         -> setVeltra("OFF"), which cancels
//                                            the pending start, then
//                                            releasedWithVeltraControlOff()
//   release, window stopped, ON not sent  -> nothing
//
// The wait program (it only sleeps one second) makes the controller report a
// running program between the two clicks, which the second press needs. When
// a running program stops after hand guiding had started, the flags clear,
// so that a later release sends nothing.
class TeachButtonManager : public QObject
{
    Q_OBJECT

public:
    // `clickWindowMs`: the time from the first press within which the
    // second press must come.
    explicit TeachButtonManager(std::shared_ptr<UR::PrimaryClient> primaryClient,
                                int clickWindowMs = __clickWindowMs);
    ~TeachButtonManager() override;

    // Follows the primary client's updates from now on; stop() ends that.
    void start() const;
    void stop() const;

    static constexpr int __clickWindowMs = 500;
    static constexpr char const* __waitProgram = "def veltra_Wait():\n\n\tsleep(1.0)\n\nend\n\n";

signals:
    void setVeltra(QString state);
    void releasedWithVeltraControlOff();

public slots:
    // The hand-guiding robot program has connected to the server.
    void onVeltraControlStarted();

private slots:
    void onPrimaryClientDataUpdated();

private:
    void resetVeltraControlStates();
    void buttonTransitionEventHandler();
    void sendVeltraProgramOn();
    void sendVeltraProgramOff();
    bool sendStopMovementAndWaitProgram();

    std::shared_ptr<UR::PrimaryClient> primaryClient;
    QTimer clickWindow; // only whether it runs is looked at
    bool programRunning = false;
    bool buttonPressed = false;
    bool previousButtonPressed = false;
    bool previousProgramRunning = false;
    bool veltraControlStarted = false;
    bool onSent = false;
};
