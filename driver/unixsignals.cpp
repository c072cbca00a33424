#include "unixsignals.h"

#include "quitrequest.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

int quitPipe[2] = {-1, -1};

extern "C" void onQuitSignal(int signalNumber)
{
    int const savedErrno = errno;
    // Noted at once: a wait under way, and every serial write after it, see
    // the quit even before the event loop takes it from the pipe.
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
    auto* notifier =
        new QSocketNotifier(quitPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
        unsigned char bytes[64];
        while (::read(quitPipe[0], bytes, sizeof bytes) > 0) {
        }
        QCoreApplication::quit();
    });
    return true;
}

} // namespace

void catchUnixSignals(QVector<int> const& quitSignals, QVector<int> const& ignoreSignals)
{
    for (int const sig : ignoreSignals) {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(sig, &ignore, nullptr);
    }
    if (!makeQuitPipe()) {
        return;
    }
    // The note of a quit ends with the main event loop, as Qt's own quit.
    fundamentals::QuitRequest::followApplication();
    for (int const sig : quitSignals) {
        struct sigaction quit = {};
        quit.sa_handler = &onQuitSignal;
        sigemptyset(&quit.sa_mask);
        quit.sa_flags = SA_RESTART;
        ::sigaction(sig, &quit, nullptr);
    }
}
