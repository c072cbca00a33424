#pragma once

class QTcpSocket;

// Takes into the socket's buffer what the kernel already holds for it,
// without waiting. A QTcpSocket reads the kernel only when the event loop
// runs its notifier or a wait reads, so code that judges a silence after the
// thread was held (a timer may run before the socket's notification) calls
// this first. What is read goes the socket's usual way: readyRead() is
// emitted before this returns, and its handlers run as on any arrival; a
// peer's close or reset found by the read emits disconnected() instead.
// Either may change what the caller holds. Returns at once, with nothing
// emitted, when the kernel holds nothing or the socket is not connected.
void fetchPendingInput(QTcpSocket& socket);
