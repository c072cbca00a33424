#pragma once

#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <type_traits>

namespace controllersim {

// Runs `f` in the thread of `object` and returns its result: directly when
// called from that thread, otherwise queued while the caller waits.
template <typename F>
auto callInThreadOf(QObject const* object, F f) -> decltype(f())
{
    using R = decltype(f());
    auto* target = const_cast<QObject*>(object);
    if (QThread::currentThread() == object->thread()) {
        return f();
    }
    if constexpr (std::is_void_v<R>) {
        QMetaObject::invokeMethod(target, f, Qt::BlockingQueuedConnection);
    } else {
        R result{};
        QMetaObject::invokeMethod(
            target, [&result, &f] { result = f(); }, Qt::BlockingQueuedConnection);
        return result;
    }
}

} // namespace controllersim
