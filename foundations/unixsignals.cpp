#include "unixsignals.h"

#include "quitrequest.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

int quitPipe[2] = {-1, -1};
std::function<void(int)> quitTaken;

extern "C" void onQuitSignal(int signalNumber)
{
    int const savedErrno = errno;
    // Noted at once: a wait under way, and every write after it, see the
    // quit even before the event loop takes it from the pipe, and even when
    // the wait's own end is taken in the same pass as the pipe.
    fundamentals::QuitRequest::set();
    unsigned char const byte = static_cast<unsigned char>(signalNumber);
    // A full pipe already holds a pending quit; nothing is lost.
    ssize_t const written = ::write(quitPipe[1], &byte, 1);
    (void)written;
    errno = savedErrno;
}

bool makeQuitPipe()
{
    if (quitPipe[0] >= 0) {
        return true;
    }
    if (::pipe2(quitPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        quitPipe[0] = quitPipe[1] = -1;
        return false;
    }
    return true;
}

// The notifier is the application object's child: a later application
// object (tests make several) gets one of its own.
void watchQuitPipe()
{
    static QPointer<QSocketNotifier> notifier;
    QCoreApplication* const application = QCoreApplication::instance();
    if (notifier != nullptr || application == nullptr) {
        return;
    }
    notifier = new QSocketNotifier(quitPipe[0], QSocketNotifier::Read, application);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
        if (takeQuitSignals()) {
            QCoreApplication::quit();
        }
    });
}

} // namespace

bool catchUnixSignals(QVector<int> const& quitSignals, QVector<int> const& ignoreSignals,
                      std::function<void(int signalNumber)> taken)
{
    for (int const sig : ignoreSignals) {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(sig, &ignore, nullptr);
    }
    if (!makeQuitPipe()) {
        return false;
    }
    quitTaken = std::move(taken);
    watchQuitPipe();
    // The note of a quit ends with the main event loop, as Qt's own quit.
    fundamentals::QuitRequest::followApplication();
    for (int const sig : quitSignals) {
        struct sigaction quit = {};
        quit.sa_handler = &onQuitSignal;
        sigemptyset(&quit.sa_mask);
        quit.sa_flags = SA_RESTART;
        ::sigaction(sig, &quit, nullptr);
    }
    return true;
}

bool takeQuitSignals()
{
    bool any = false;
    unsigned char bytes[64];
    ssize_t n = 0;
    while (quitPipe[0] >= 0 && (n = ::read(quitPipe[0], bytes, sizeof bytes)) > 0) {
        any = true;
        for (ssize_t i = 0; i < n; ++i) {
            if (quitTaken) {
                quitTaken(int(bytes[i]));
            }
        }
    }
    return any;
}
