/*
 * Builds the server program's four objects, wires each one as soon as it exists, starts them and
 * stops them. The command listener and event sender share the peer list read from the server, and
 * the button manager uses the server's primary client, so the server is created first. Each
 * connection goes through connectBySignature, which checks that the receiver has the slot, so a
 * missing one produces a log line and is skipped. start() checks for a pending quit after the
 * server's long start and again at its end, and exec() turns the outcome into an exit code.
 */
#include "moviraserverprogram.h"

#include "quitrequest.h"
#include "unixsignals.h"

#include <QCoreApplication>
#include <QDebug>
#include <QMetaObject>

// Delegates with default Settings: any address, and the two ports named in the listener and sender
// classes.
MoviraServerProgram::MoviraServerProgram(QHostAddress const& robotAddress,
                                         QHostAddress const& sensorAddress)
    : MoviraServerProgram(robotAddress, sensorAddress, Settings())
{}

MoviraServerProgram::MoviraServerProgram(QHostAddress const& robotAddress,
                                         QHostAddress const& sensorAddress,
                                         Settings const& settings)
{
    movira = std::make_unique<MoviraServer>(robotAddress, sensorAddress, settings.server);
    // The front-end ports take the peers of the status line.
    PeerAllowList const frontEnds = movira->getStatusPeers();

    clientListener = std::make_unique<ClientListener>(frontEnds, settings.frontEndListenAddress,
                                                      settings.commandPort);
    ClientListener* const listener = clientListener.get();
    MoviraServer* const server = movira.get();
    connectBySignature(listener, SIGNAL(setVeltra(QString)), server, SLOT(onSetVeltra(QString)));
    connectBySignature(listener, SIGNAL(setContact(QString)), server, SLOT(onSetContact(QString)));
    connectBySignature(listener, SIGNAL(setMode(QString)), server, SLOT(onSetMode(QString)));
    connectBySignature(listener, SIGNAL(setReorient(QString)), server,
                       SLOT(onSetReorient(QString)));
    connectBySignature(listener, SIGNAL(setZero()), server, SLOT(onSetZero()));
    connectBySignature(listener, SIGNAL(getState()), server, SLOT(onGetState()));
    connectBySignature(server, SIGNAL(setZeroResult(bool)), listener,
                       SLOT(sendSetZeroResultToClients(bool)));
    connectBySignature(server, SIGNAL(replyMoviraState(QString)), listener,
                       SLOT(sendMoviraState(QString)));

    // The manager is given the server's primary client, so it is destroyed before the server.
    teachButtonManager = std::make_unique<TeachButtonManager>(movira->getPrimaryClient());
    TeachButtonManager* const button = teachButtonManager.get();
    connectBySignature(button, SIGNAL(setVeltra(QString)), server, SLOT(onSetVeltra(QString)));
    connectBySignature(server, SIGNAL(veltraControlStarted()), button,
                       SLOT(onVeltraControlStarted()));

    messageSender = std::make_unique<ServerMessageSender>(frontEnds, settings.frontEndListenAddress,
                                                          settings.eventPort);
    ServerMessageSender* const events = messageSender.get();
    connectBySignature(server, SIGNAL(sendVeltraFailedZeroError()), events,
                       SLOT(onSendVeltraFailedZeroError()));
    connectBySignature(button, SIGNAL(releasedWithVeltraControlOff()), events,
                       SLOT(onReleasedWithVeltraControlOff()));
}

MoviraServerProgram::~MoviraServerProgram()
{
    // This is the same reverse-of-declaration order that member destruction would give, written
    // out.
    messageSender.reset();
    teachButtonManager.reset();
    clientListener.reset();
    movira.reset();
}

void MoviraServerProgram::connectBySignature(QObject* sender, char const* signal, QObject* receiver,
                                             char const* slot)
{
    // SIGNAL() and SLOT() put a code digit before the signature.
    QByteArray const slotSignature = QMetaObject::normalizedSignature(slot + 1);
    // indexOfSlot matches slots only, by normalized signature. SLOT(onSetMode(QString)) yields
    // "1onSetMode(QString)", and slot + 1 gives "onSetMode(QString)".
    if (receiver->metaObject()->indexOfSlot(slotSignature.constData()) < 0) {
        qInfo().noquote() << QStringLiteral("%1 has no slot %2: %3 of %4 is not connected")
                                 .arg(QString::fromLatin1(receiver->metaObject()->className()),
                                      QString::fromLatin1(slotSignature),
                                      QString::fromLatin1(signal + 1),
                                      QString::fromLatin1(sender->metaObject()->className()));
        return;
    }
    // The signal side is not checked here; Qt's connect reports an unknown signal itself.
    QObject::connect(sender, signal, receiver, slot);
}

bool MoviraServerProgram::start()
{
    auto const quitCame = [this] {
        // Noted by the signal's handler, or by a nested wait the quit ended.
        if (!fundamentals::QuitRequest::isSet()) {
            return false;
        }
        // The quit lines of signals the event loop has not seen yet.
        takeQuitSignals();
        quitDuringStart = true;
        // stop() calls all four parts, including those whose start was skipped.
        stop();
        return true;
    };
    // The server starts before any check because the quit may arrive during it. Its result is read
    // only after the quit check, so a quit outranks a failure.
    bool const serverStarted = movira->start();
    if (quitCame()) {
        return false;
    }
    if (!serverStarted) {
        qInfo() << "Failed to start MoviraServer";
        return false;
    }
    if (!clientListener->startListening()) {
        qInfo() << "Failed to start ClientListener";
        return false;
    }
    if (!messageSender->startListening()) {
        qInfo() << "Failed to start ServerMessageSender";
        return false;
    }
    // The button manager's start returns nothing, so it cannot fail the start.
    teachButtonManager->start();
    // A signal after this check waits in the quit pipe for the event loop.
    return !quitCame();
}

int MoviraServerProgram::exec()
{
    if (!start()) {
        return quitDuringStart ? 0 : 1;
    }
    int const code = QCoreApplication::exec();
    // Runs after the event loop returns, whatever its code.
    stop();
    return code;
}

void MoviraServerProgram::stop()
{
    teachButtonManager->stop();
    qInfo() << "TeachButtonManager stopped";
    messageSender->stopListening();
    qInfo() << "ServerMessageSender stopped";
    clientListener->stopListening();
    qInfo() << "ClientListener stopped";
    movira->stop();
    qInfo() << "MoviraServer stopped";
}
