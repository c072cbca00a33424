/*
 * Serves realtime state messages to every connected client on a timer and records whatever text
 * the clients send back. Setters and getters pass through inServiceThread, so the slot map, the
 * faults, the clock and the counters are touched in the service's thread. encode() builds one
 * message from the slot count, the slot values and the faults. onTick() advances the stream clock,
 * encodes once and writes the same bytes to each connected link, cut in two when a split fault is
 * set. The timer starts with the first client and stops when the last link goes away.
 */
#include "realtimeservice.h"

#include <QDataStream>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <algorithm>

namespace controllersim {

namespace {

// The longest gap between the pieces of a split message; the service's
// thread waits it out, so nothing comes between them.
constexpr int kMaxGapMs = 200;

} // namespace

RealtimeService::RealtimeService(QHostAddress address, quint16 port) : Service(address, port)
{
    timer = new QTimer(this);
    timer->setTimerType(Qt::PreciseTimer);
    connect(timer, &QTimer::timeout, this, &RealtimeService::onTick);
}

RealtimeService::~RealtimeService() = default;

void RealtimeService::setSlotCount(int count)
{
    // A count below 1 becomes 1, so a message always has at least the time slot: 0 gives 4 + 8 =
    // 12 bytes.
    inServiceThread([this, count] { slotCount = std::max(1, count); });
}

void RealtimeService::setSlot(int index, double value)
{
    inServiceThread([this, index, value] {
        slotValues[index] = value;
        // Setting slot 0 freezes the time at the test's value until clearTime(). Indices at or
        // beyond slotCount are kept but never encoded.
        timeSet = timeSet || index == 0;
    });
}

void RealtimeService::clearTime()
{
    inServiceThread([this] {
        slotValues.erase(0);
        timeSet = false;
    });
}

void RealtimeService::setFaults(RealtimeFaults newFaults)
{
    inServiceThread([this, newFaults] { faults = newFaults; });
}

void RealtimeService::setPeriodMs(int ms)
{
    inServiceThread([this, ms] {
        periodMs = std::max(1, ms);
        // The timer is restarted only if it runs, so a new period before any client connects does
        // not start the stream; restarting applies the new interval at once.
        if (timer->isActive()) {
            timer->start(periodMs);
        }
    });
}

QByteArray RealtimeService::message() const
{
    return inServiceThread([this] { return encode(); });
}

int RealtimeService::messagesSent() const
{
    return inServiceThread([this] { return sent; });
}

QByteArray RealtimeService::receivedText() const
{
    return inServiceThread([this] { return text; });
}

QByteArray RealtimeService::encode() const
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setByteOrder(QDataStream::BigEndian);
    out.setFloatingPointPrecision(QDataStream::DoublePrecision);
    // 132 slots give 4 + 1056 = 1060 bytes; a negative extraBytes counts as 0.
    int const length = 4 + 8 * slotCount + std::max(0, faults.extraBytes);
    // An overridden length is written as given; the bytes that follow are the same either way.
    out << (faults.overrideLength ? faults.declaredLength : static_cast<qint32>(length));
    for (int k = 0; k < slotCount; ++k) {
        auto const set = slotValues.find(k);
        double value = set != slotValues.end() ? set->second : 0.0;
        if (k == 0 && !timeSet) {
            value = streamTime;
        }
        out << value;
    }
    bytes.append(QByteArray(std::max(0, faults.extraBytes), '\0'));
    return bytes;
}

void RealtimeService::clientConnected(QTcpSocket* client)
{
    links.push_back(client);
    auto forget = [this, client] {
        // Both the disconnect and the destruction remove the link, and removing a pointer that is
        // already gone changes nothing. Either way, onTick() never reaches a deleted socket.
        links.erase(std::remove(links.begin(), links.end(), client), links.end());
        if (links.empty()) {
            // streamTime is not reset here, so a later client gets a clock that continues from
            // where it stopped.
            timer->stop();
        }
    };
    connect(client, &QTcpSocket::disconnected, this, forget);
    connect(client, &QObject::destroyed, this, forget);
    if (!timer->isActive()) {
        timer->start(periodMs);
    }
}

void RealtimeService::clientData(QTcpSocket*, QByteArray& pending)
{
    // The text of all clients goes into one buffer, and pending is consumed in full.
    text += pending;
    pending.clear();
}

void RealtimeService::onTick()
{
    // The clock advances before encoding, so at 8 ms the first message carries 0.008 s.
    streamTime += periodMs / 1000.0;
    QByteArray const bytes = encode();
    // A splitAt of 0 or less, or at or past the message's end, sends the message whole.
    bool const split = faults.splitAt > 0 && faults.splitAt < bytes.size();
    for (QTcpSocket* link : links) {
        if (link->state() != QAbstractSocket::ConnectedState) {
            continue;
        }
        if (!split) {
            link->write(bytes);
            continue;
        }
        link->write(bytes.left(faults.splitAt));
        link->flush();
        // The sleep blocks the service's thread, so nothing interleaves between the pieces; with
        // several clients the gaps add up within one tick.
        QThread::msleep(static_cast<unsigned long>(std::clamp(faults.splitGapMs, 0, kMaxGapMs)));
        // The link may have dropped during the flush or the sleep; the rest goes only to a link
        // that is still connected.
        if (link->state() == QAbstractSocket::ConnectedState) {
            link->write(bytes.mid(faults.splitAt));
            link->flush();
        }
    }
    // This counts ticks, not per-client writes.
    ++sent;
}

} // namespace controllersim
