#pragma once

#include "clientlistener.h"
#include "moviraserver.h"
#include "servermessagesender.h"
#include "teachbuttonmanager.h"

#include <QHostAddress>

#include <memory>

// The four long-lived objects of the moviraserver program, wired to each
// other, started in order and stopped in the reverse order:
//
//   MoviraServer          robot links, state machine, 63354 and 63356
//   ClientListener        front-end commands, 63355
//   TeachButtonManager    the free-drive button, on the server's primary client
//   ServerMessageSender   front-end events, 63357
//
// Connections, by signature, in this order:
//   listener setVeltra, setContact, setMode, setReorient, setZero, getState
//                         -> server onSetVeltra, onSetContact, onSetMode,
//                            onSetReorient, onSetZero, onGetState
//   server setZeroResult, replyMoviraState
//                         -> listener sendSetZeroResultToClients, sendMoviraState
//   button setVeltra      -> server onSetVeltra
//   server veltraControlStarted -> button onVeltraControlStarted
//   server sendVeltraFailedZeroError -> sender onSendVeltraFailedZeroError
//   button releasedWithVeltraControlOff -> sender onReleasedWithVeltraControlOff
// A connection whose slot the server does not have is left out with a log
// line.
//
// Start: server, listener, sender (each failure ends the start with its
// line: "Failed to start MoviraServer", "Failed to start ClientListener",
// "Failed to start ServerMessageSender"), then the button manager. Stop:
// button manager, sender, listener, server, each with a line
// ("TeachButtonManager stopped", ...). The objects are destroyed in the
// reverse order of their creation.
//
// A quit signal (MoviraServer::catchUnixSignals) may come while the start
// runs (it takes seconds: the robot's connections and its first data); the
// event loop forgets a quit asked for before it runs, so exec() looks at the
// quit's note (fundamentals::QuitRequest, set by the signal's handler) after
// each start step and, when a quit came, skips what is left of the start and
// the event loop and stops in order.
class MoviraServerProgram
{
public:
    struct Settings
    {
        MoviraServer::Settings server;
        // Where the command and event sockets listen.
        QHostAddress frontEndListenAddress = QHostAddress::Any;
        quint16 commandPort = ClientListener::__clientListenerPort;
        quint16 eventPort = ServerMessageSender::__messageListenerPort;
    };

    MoviraServerProgram(QHostAddress const& robotAddress, QHostAddress const& sensorAddress,
                        Settings const& settings);
    MoviraServerProgram(QHostAddress const& robotAddress, QHostAddress const& sensorAddress);
    ~MoviraServerProgram();

    MoviraServerProgram(MoviraServerProgram const&) = delete;
    MoviraServerProgram& operator=(MoviraServerProgram const&) = delete;

    // Start-up steps 4 to 7. False when a part could not start (its line is
    // logged) or a quit signal came (then stop() has run).
    bool start();
    // Start, the event loop, stop: the program's exit code. 1 when a part
    // could not start (the started parts are not stopped one by one), 0
    // after a quit signal, else the event loop's code.
    int exec();
    // Shut-down steps 1 to 4.
    void stop();

    MoviraServer& server() { return *movira; }
    ClientListener& listener() { return *clientListener; }
    TeachButtonManager& buttonManager() { return *teachButtonManager; }
    ServerMessageSender& sender() { return *messageSender; }

private:
    void connectBySignature(QObject* sender, char const* signal, QObject* receiver,
                            char const* slot);

    std::unique_ptr<MoviraServer> movira;
    std::unique_ptr<ClientListener> clientListener;
    std::unique_ptr<TeachButtonManager> teachButtonManager;
    std::unique_ptr<ServerMessageSender> messageSender;
    bool quitDuringStart = false;
};
