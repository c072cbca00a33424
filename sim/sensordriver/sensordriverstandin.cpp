#include "sensordriverstandin.h"

#include <QAbstractSocket>
#include <QMetaObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <map>
#include <utility>
#include <vector>

namespace sensordriversim {

// The two listening ports and their clients; lives in the stand-in's thread.
class StreamService : public QObject
{
public:
    StreamService(SensorDriverStandIn& owner) : owner(owner)
    {
        connect(&commandServer, &QTcpServer::newConnection, this, [this] { acceptCommand(); });
        connect(&streamServer, &QTcpServer::newConnection, this, [this] { acceptStream(); });
        connect(&tick, &QTimer::timeout, this, [this] { onTick(); });
    }

    bool listen()
    {
        // The && skips the stream server when the command server fails. The tick is started either
        // way; onTick does nothing while no stream client is connected.
        bool const ok = commandServer.listen(owner.where, owner.commandPortNumber) &&
                        streamServer.listen(owner.where, owner.streamPortNumber);
        tick.start(currentPeriod());
        return ok;
    }

    void writeToStreamClients(QByteArray const& bytes)
    {
        for (QPointer<QTcpSocket> const& s : streamClients) {
            if (s && s->state() == QAbstractSocket::ConnectedState) {
                s->write(bytes);
                s->flush();
            }
        }
    }

    void closeStreamClients()
    {
        // Iterates a copy because disconnectFromHost may emit disconnected before it returns, and
        // that handler erases from streamClients.
        auto const clients = streamClients;
        for (QPointer<QTcpSocket> const& s : clients) {
            if (s) {
                s->disconnectFromHost();
            }
        }
    }

    void applyPeriod() { tick.setInterval(currentPeriod()); }

private:
    int currentPeriod()
    {
        std::lock_guard<std::mutex> lock(owner.mutex);
        // A zero or negative setting becomes a 1 ms tick rather than a zero-interval timer.
        return owner.settings.periodMs > 0 ? owner.settings.periodMs : 1;
    }

    void acceptCommand()
    {
        while (QTcpSocket* s = commandServer.nextPendingConnection()) {
            s->setParent(this);
            s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            {
                std::lock_guard<std::mutex> lock(owner.mutex);
                ++owner.settings.commandClients;
            }
            connect(s, &QTcpSocket::readyRead, this, [this, s] { onCommandBytes(s); });
            connect(s, &QTcpSocket::disconnected, this, [this, s] {
                {
                    std::lock_guard<std::mutex> lock(owner.mutex);
                    --owner.settings.commandClients;
                }
                commandBuffers.erase(s);
                // deleteLater rather than delete, since the socket is the one emitting the signal
                // being handled.
                s->deleteLater();
            });
        }
    }

    void onCommandBytes(QTcpSocket* s)
    {
        // Bytes accumulate per socket, so a keyword split across two reads is still found.
        QByteArray& buffer = commandBuffers[s];
        buffer += s->readAll();
        static QByteArray const keywords[] = {QByteArrayLiteral("GET FWV"),
                                              QByteArrayLiteral("SET ZRO")};
        // Each pass takes the earliest keyword, compared case-insensitively, removes it and
        // answers it; "get fwvSET ZRO" gives two replies in that order. Other bytes stay in the
        // buffer.
        for (;;) {
            QByteArray const upper = buffer.toUpper();
            int first = -1;
            QByteArray const* found = nullptr;
            for (QByteArray const& k : keywords) {
                int const at = upper.indexOf(k);
                if (at >= 0 && (first < 0 || at < first)) {
                    first = at;
                    found = &k;
                }
            }
            if (found == nullptr) {
                break;
            }
            // Keeps the client's own case, e.g. "get fwv", which is what commands() records.
            QByteArray const received = buffer.mid(first, found->size());
            buffer.remove(first, found->size());
            answer(s, *found, received);
        }
        if (buffer.size() > SensorDriverStandIn::kMaxCommandBuffer) {
            // Keeps only the last kMaxCommandBuffer bytes, bounding growth from stray input while
            // a partial keyword at the end survives.
            buffer = buffer.right(SensorDriverStandIn::kMaxCommandBuffer);
        }
    }

    void answer(QTcpSocket* s, QByteArray const& keyword, QByteArray const& received)
    {
        QByteArray reply;
        int delay = 0;
        {
            // Reply and delay are read under the lock; the socket write happens outside it.
            std::lock_guard<std::mutex> lock(owner.mutex);
            owner.settings.commands.append(received);
            reply = keyword == "GET FWV" ? owner.settings.firmware : QByteArrayLiteral("ACK");
            delay = owner.settings.zeroDelayMs;
        }
        s->write(reply);
        s->flush();
        // SET ZRO makes the current wrench the zero, so streamed values become wrench minus zero:
        // a wrench of 5 then streams 0. With a delay, the ACK goes out first and the zero is taken
        // when the timer fires, from the wrench at that moment.
        if (keyword == "SET ZRO") {
            auto zero = [this] {
                std::lock_guard<std::mutex> lock(owner.mutex);
                owner.settings.zero = owner.settings.wrench;
            };
            if (delay > 0) {
                QTimer::singleShot(delay, this, zero);
            } else {
                zero();
            }
        }
    }

    void acceptStream()
    {
        while (QTcpSocket* s = streamServer.nextPendingConnection()) {
            s->setParent(this);
            s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            streamClients.push_back(s);
            {
                std::lock_guard<std::mutex> lock(owner.mutex);
                ++owner.settings.streamClients;
            }
            connect(s, &QTcpSocket::disconnected, this, [this, s] {
                {
                    std::lock_guard<std::mutex> lock(owner.mutex);
                    --owner.settings.streamClients;
                }
                for (auto it = streamClients.begin(); it != streamClients.end(); ++it) {
                    if (*it == s) {
                        streamClients.erase(it);
                        break;
                    }
                }
                s->deleteLater();
            });
            // Input on the stream port is read and thrown away so it does not pile up.
            connect(s, &QTcpSocket::readyRead, s, [s] { s->readAll(); });
        }
        // Every connected stream client, not only the new one, gets this extra frame.
        onTick(); // the stream starts at connect
    }

    void onTick()
    {
        QByteArray line;
        int splitAt = 0;
        int gapMs = 0;
        {
            std::lock_guard<std::mutex> lock(owner.mutex);
            Settings const& st = owner.settings;
            // While paused or without clients, nothing is written and framesSent does not grow.
            if (st.paused || streamClients.empty()) {
                return;
            }
            Wrench streamed;
            for (std::size_t i = 0; i < streamed.size(); ++i) {
                streamed[i] = st.wrench[i] - st.zero[i];
            }
            line = SensorDriverStandIn::formatFrame(streamed);
            if (st.twoFramesPerWrite) {
                // Two frames per write: the previous frame, then the current one. The first tick
                // has no previous frame and sends the current one twice.
                line = (previousLine.isEmpty() ? line : previousLine) + line;
            }
            previousLine = SensorDriverStandIn::formatFrame(streamed);
            splitAt = st.splitAt;
            gapMs = st.gapMs;
            // Counts each tick that writes, once, even when the write carries two frames.
            ++owner.settings.framesSent;
        }
        // The rest of a cut line goes before anything after it, even when
        // the next tick comes before the gap has passed (a slow machine).
        writePendingRest();
        // E.g. a 60-byte line with splitAt 10 sends 10 bytes now and the other 50 after gapMs. A
        // splitAt of 0, or one not below the line length, sends the whole line.
        if (splitAt > 0 && splitAt < line.size()) {
            writeToStreamClients(line.left(splitAt));
            pendingRest = line.mid(splitAt);
            QTimer::singleShot(gapMs, this, [this] { writePendingRest(); });
        } else {
            writeToStreamClients(line);
        }
    }

    void writePendingRest()
    {
        if (!pendingRest.isEmpty()) {
            // pendingRest is cleared before writing, so a later tick or timer finds nothing left
            // to send.
            QByteArray const rest = std::exchange(pendingRest, QByteArray());
            writeToStreamClients(rest);
        }
    }

    using Settings = SensorDriverStandIn::Settings;
    SensorDriverStandIn& owner;
    QTcpServer commandServer;
    QTcpServer streamServer;
    QTimer tick;
    // QPointer turns a socket that was already deleted into null, which writeToStreamClients
    // skips.
    std::vector<QPointer<QTcpSocket>> streamClients;
    // Keyed by raw pointer; the entry is erased in the socket's disconnected handler.
    std::map<QTcpSocket*, QByteArray> commandBuffers;
    QByteArray previousLine;
    QByteArray pendingRest; // the second part of a cut line, not yet written
};

template <typename F>
void SensorDriverStandIn::inThread(F&& f)
{
    // BlockingQueuedConnection makes the caller wait until the lambda has run in context's thread,
    // so this must not be called from that thread itself.
    QMetaObject::invokeMethod(&context, std::forward<F>(f), Qt::BlockingQueuedConnection);
}

SensorDriverStandIn::SensorDriverStandIn(QHostAddress address, quint16 commandPort,
                                         quint16 streamPort)
    : where(std::move(address)), commandPortNumber(commandPort), streamPortNumber(streamPort)
{
    // context must be moved before the lambda is queued so that it runs in the new thread, where
    // the service is then created.
    context.moveToThread(&thread);
    thread.start();
    inThread([this] {
        service = new StreamService(*this);
        startedOk = service->listen();
    });
}

SensorDriverStandIn::~SensorDriverStandIn()
{
    inThread([this] {
        delete service;
        service = nullptr;
    });
    thread.quit();
    thread.wait();
}

QByteArray SensorDriverStandIn::firmwareTextForModel(int model)
{
    // Model 1 gives "FT1-1.4.0"; any model other than 1 or 2 gives "UNKNOWN".
    if (model == 1 || model == 2) {
        return QByteArrayLiteral("FT") + QByteArray::number(model) + QByteArrayLiteral("-1.4.0");
    }
    return QByteArrayLiteral("UNKNOWN");
}

void SensorDriverStandIn::setModel(int model)
{
    setFirmwareText(firmwareTextForModel(model));
}

void SensorDriverStandIn::setFirmwareText(QByteArray text)
{
    std::lock_guard<std::mutex> lock(mutex);
    settings.firmware = std::move(text);
}

void SensorDriverStandIn::setZeroDelayMs(int ms)
{
    std::lock_guard<std::mutex> lock(mutex);
    settings.zeroDelayMs = ms;
}

QList<QByteArray> SensorDriverStandIn::commands() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return settings.commands;
}

int SensorDriverStandIn::commandClientCount() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return settings.commandClients;
}

void SensorDriverStandIn::setWrench(Wrench const& wrench)
{
    std::lock_guard<std::mutex> lock(mutex);
    settings.wrench = wrench;
}

Wrench SensorDriverStandIn::streamedWrench() const
{
    std::lock_guard<std::mutex> lock(mutex);
    Wrench w;
    for (std::size_t i = 0; i < w.size(); ++i) {
        // Same subtraction as onTick: a wrench of 12 with a zero of 10 gives 2.
        w[i] = settings.wrench[i] - settings.zero[i];
    }
    return w;
}

void SensorDriverStandIn::setPeriodMs(int ms)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        settings.periodMs = ms;
    }
    // The timer belongs to the service's thread, so its interval is changed there.
    inThread([this] { service->applyPeriod(); });
}

void SensorDriverStandIn::setPaused(bool paused)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        settings.paused = paused;
    }
    inThread([] {}); // a tick under way has finished
}

// A splitAt of 0 turns splitting off, as onTick only cuts lines longer than splitAt.
void SensorDriverStandIn::setSplitFrames(int splitAt, int gapMs)
{
    std::lock_guard<std::mutex> lock(mutex);
    settings.splitAt = splitAt;
    settings.gapMs = gapMs;
}

void SensorDriverStandIn::setTwoFramesPerWrite(bool on)
{
    std::lock_guard<std::mutex> lock(mutex);
    settings.twoFramesPerWrite = on;
}

void SensorDriverStandIn::sendRaw(QByteArray bytes)
{
    // Capturing bytes by reference holds because inThread returns only after the write.
    inThread([this, &bytes] { service->writeToStreamClients(bytes); });
}

void SensorDriverStandIn::closeStreamClients()
{
    inThread([this] { service->closeStreamClients(); });
}

int SensorDriverStandIn::streamClientCount() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return settings.streamClients;
}

long SensorDriverStandIn::framesSent() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return settings.framesSent;
}

QByteArray SensorDriverStandIn::formatFrame(Wrench const& values)
{
    // E.g. {1.5, -2, 0, 0, 0, 0} gives "(1.500000 , -2.000000 , 0.000000 , 0.000000 , 0.000000 ,
    // 0.000000)", with no line terminator.
    QByteArray line("(");
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) {
            line += " , ";
        }
        // Fixed notation with six decimals and "." whatever the locale, as
        // printf's "%f" under the C locale.
        line += QByteArray::number(values[i], 'f', 6);
    }
    line += ')';
    return line;
}

} // namespace sensordriversim
