#include "primaryservice.h"

#include <QTcpSocket>
#include <QTimer>

namespace controllersim {

PrimaryService::PrimaryService(QHostAddress address, quint16 port) : Service(address, port) {}

PrimaryService::~PrimaryService() = default;

PrimaryState PrimaryService::state() const
{
    return inServiceThread([this] { return current; });
}

void PrimaryService::setState(PrimaryState const& state)
{
    inServiceThread([this, state] { current = state; });
}

void PrimaryService::modifyState(std::function<void(PrimaryState&)> const& change)
{
    inServiceThread([this, &change] { change(current); });
}

void PrimaryService::setRobotMode(std::uint8_t mode)
{
    modifyState([mode](PrimaryState& s) { s.robotMode.robotMode = mode; });
}

void PrimaryService::setProgramRunning(bool running)
{
    modifyState([running](PrimaryState& s) { s.robotMode.programRunning = running; });
}

void PrimaryService::setSpeedFraction(double fraction)
{
    modifyState([fraction](PrimaryState& s) { s.robotMode.targetSpeedFraction = fraction; });
}

void PrimaryService::setSafetyMode(std::uint8_t mode)
{
    modifyState([mode](PrimaryState& s) { s.masterboard.safetyMode = mode; });
}

void PrimaryService::setTcpPose(std::array<double, 6> const& pose)
{
    modifyState([pose](PrimaryState& s) { s.cartesian.tcp = pose; });
}

void PrimaryService::setTcpOffset(std::array<double, 6> const& offset)
{
    modifyState([offset](PrimaryState& s) { s.cartesian.tcpOffset = offset; });
}

void PrimaryService::setDigitalWords(std::uint32_t inputs, std::uint32_t outputs)
{
    modifyState([inputs, outputs](PrimaryState& s) {
        s.masterboard.digitalInputBits = inputs;
        s.masterboard.digitalOutputBits = outputs;
    });
}

void PrimaryService::setTeachButtonPressed(bool pressed)
{
    modifyState([pressed](PrimaryState& s) { s.additional.teachButtonPressed = pressed ? 1 : 0; });
}

void PrimaryService::setRobotType(std::int32_t type, std::int32_t subType)
{
    modifyState([type, subType](PrimaryState& s) {
        s.configuration.robotType = type;
        s.configuration.robotSubType = subType;
    });
}

void PrimaryService::setPeriodMs(int newPeriodMs)
{
    inServiceThread([this, newPeriodMs] {
        periodMs = newPeriodMs;
        if (timer != nullptr && periodMs <= 0)
            timer->stop();
        else if (!links.empty())
            startTimer();
    });
}

void PrimaryService::setDelivery(PrimaryDelivery newDelivery)
{
    inServiceThread([this, newDelivery] { delivery = newDelivery; });
}

void PrimaryService::sendState()
{
    inServiceThread([this] { queueAll(nextState()); });
}

void PrimaryService::sendProgramLabel(std::int32_t id, QByteArray const& label)
{
    inServiceThread([this, id, label] {
        queueAll(primary::robotMessage(primary::kProgramLabel, primary::programLabel(id, label),
                                       current.robotMode.timestamp));
    });
}

void PrimaryService::sendRaw(QByteArray const& bytes)
{
    inServiceThread([this, bytes] { queueAll(bytes); });
}

std::vector<QByteArray> PrimaryService::scripts() const
{
    return inServiceThread([this] { return received; });
}

void PrimaryService::setScriptObserver(std::function<void(int, QByteArray const&)> observer)
{
    inServiceThread([this, &observer] { scriptObserver = std::move(observer); });
}

int PrimaryService::statesSent() const
{
    return inServiceThread([this] { return states; });
}

int PrimaryService::queuedBytes() const
{
    return inServiceThread([this] {
        int total = 0;
        for (auto const& entry : links)
            total += entry.second.socket.isNull() ? 0 : entry.second.queued.size();
        return total;
    });
}

void PrimaryService::clientConnected(QTcpSocket* client)
{
    client->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // A new socket may reuse the address of one the base deleted.
    Link& link = links[client];
    link = Link{};
    link.socket = client;
    link.index = int(received.size());
    received.emplace_back();
    // The entry goes with the link; the base deletes the socket later.
    connect(client, &QTcpSocket::disconnected, this, [this, client] { links.erase(client); });
    QByteArray const first = nextState();
    queue(client, first, first.size());
    startTimer();
}

void PrimaryService::clientData(QTcpSocket* client, QByteArray& pending)
{
    auto const found = links.find(client);
    if (found != links.end()) {
        received[std::size_t(found->second.index)] += pending;
        if (scriptObserver)
            scriptObserver(found->second.index, pending);
    }
    pending.clear();
}

void PrimaryService::startTimer()
{
    if (periodMs <= 0)
        return;
    if (timer == nullptr) {
        timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, &PrimaryService::onTick);
    }
    if (!timer->isActive() || timer->interval() != periodMs)
        timer->start(periodMs);
}

void PrimaryService::onTick()
{
    if (!openLinks().empty())
        queueAll(nextState());
}

std::vector<QTcpSocket*> PrimaryService::openLinks()
{
    std::vector<QTcpSocket*> open;
    for (auto it = links.begin(); it != links.end();) {
        if (it->second.socket.isNull()) {
            it = links.erase(it);
        } else {
            open.push_back(it->first);
            ++it;
        }
    }
    return open;
}

QByteArray PrimaryService::nextState()
{
    current.robotMode.timestamp += 1;
    ++states;
    return primary::robotState(current);
}

void PrimaryService::queueAll(QByteArray const& bytes)
{
    int const size = primary::robotState(current).size();
    for (QTcpSocket* client : openLinks())
        queue(client, bytes, size);
}

// Appends to the link's stream and writes what the delivery mode lets out.
// Two and a half messages: held until 2.5 x `messageSize` bytes are queued,
// then written in one piece, so that each write ends in the middle of a
// message.
void PrimaryService::queue(QTcpSocket* client, QByteArray const& bytes, int messageSize)
{
    auto const found = links.find(client);
    if (found == links.end() || found->second.socket.isNull())
        return;
    Link& link = found->second;
    link.queued += bytes;
    switch (delivery) {
    case PrimaryDelivery::Whole:
        client->write(link.queued);
        link.queued.clear();
        break;
    case PrimaryDelivery::TwoAndAHalf: {
        int const piece = messageSize * 5 / 2;
        while (link.queued.size() >= piece) {
            client->write(link.queued.left(piece));
            client->flush();
            link.queued.remove(0, piece);
        }
        break;
    }
    case PrimaryDelivery::ByteByByte:
        if (!link.pumping) {
            link.pumping = true;
            QTimer::singleShot(0, client, [this, client] { pump(client); });
        }
        break;
    }
}

void PrimaryService::pump(QTcpSocket* client)
{
    auto const found = links.find(client);
    if (found == links.end() || found->second.socket.isNull())
        return;
    Link& link = found->second;
    if (link.queued.isEmpty() || delivery != PrimaryDelivery::ByteByByte) {
        // A mode change lets the rest go out at the next message.
        link.pumping = false;
        return;
    }
    client->write(link.queued.left(1));
    client->flush();
    link.queued.remove(0, 1);
    QTimer::singleShot(0, client, [this, client] { pump(client); });
}

} // namespace controllersim
