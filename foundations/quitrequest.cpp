#include "quitrequest.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QPointer>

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
    followApplication();
    if (isSet()) {
        return false;
    }
    // The application's exit ends the loop with its own code (0 for
    // quit()); a loop entered after it returns -1 at once.
    if (loop.exec() != ownEnd) {
        set();
    }
    return !isSet();
}

} // namespace fundamentals
