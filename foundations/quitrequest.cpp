#include "quitrequest.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QPointer>
#include <QThread>

#include <atomic>

namespace fundamentals {

namespace {

// Lock-free on every target (32-bit x86 included), so a signal handler may
// set it.
std::atomic<bool> quitNoted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler sets the quit note");

} // namespace

void QuitRequest::set() noexcept
{
    quitNoted.store(true, std::memory_order_relaxed);
}

bool QuitRequest::isSet() noexcept
{
    return quitNoted.load(std::memory_order_relaxed);
}

void QuitRequest::clear() noexcept
{
    quitNoted.store(false, std::memory_order_relaxed);
}

void QuitRequest::followApplication()
{
    static QPointer<QCoreApplication> followed;
    QCoreApplication* const application = QCoreApplication::instance();
    if (application == nullptr || followed == application) {
        return;
    }
    followed = application;
    // Emitted when QCoreApplication::exec() returns, where Qt forgets its
    // own quit too.
    QObject::connect(application, &QCoreApplication::aboutToQuit, application, [] { clear(); });
}

bool QuitRequest::runNestedLoop(QEventLoop& loop)
{
    QCoreApplication const* const application = QCoreApplication::instance();
    bool const applicationThread =
        application != nullptr && application->thread() == QThread::currentThread();
    if (applicationThread) {
        followApplication();
    }
    if (isSet()) {
        return false;
    }
    if (loop.exec() == ownEnd) {
        return !isSet();
    }
    // The thread's exit ended the loop with its own code (0 for quit()), or
    // a loop entered after it returned -1 at once: in the application's
    // thread that is the program's quit. (Another thread's end is its own.)
    if (applicationThread) {
        set();
    }
    return false;
}

} // namespace fundamentals
