#include "urprimaryclientbase.h"

namespace UR {

PrimaryClientBase::PrimaryClientBase() : QObject(nullptr), connection(nullptr)
{
    connect(&connection, SIGNAL(readyRead()), this, SLOT(onReadyRead()));
    connect(&connection, SIGNAL(noConnection()), this, SLOT(onDisconnected()));
    // Not slots of their own: the stream restarts with each link.
    connect(&connection, &QAbstractSocket::connected, this, [this] { resetStream(); });
    connect(&connection, &QAbstractSocket::disconnected, this, [this] { resetStream(); });
}

PrimaryClientBase::~PrimaryClientBase()
{
    // The link reports its own closing as a loss; a client that is being
    // destroyed passes nothing on (its receivers may be gone already).
    disconnect(&connection, nullptr, this, nullptr);
}

IConnection* PrimaryClientBase::getConnection()
{
    return &connection;
}

bool PrimaryClientBase::openConnection(std::string host)
{
    return connection.connectSocket(std::move(host), __primaryPort);
}

bool PrimaryClientBase::write(std::string text)
{
    return connection.write(std::move(text));
}

bool PrimaryClientBase::writeWithoutWaiting(std::string const& text)
{
    return connection.writeWithoutWaiting(text);
}

void PrimaryClientBase::updateData(QByteArray&) {}

void PrimaryClientBase::onDisconnected()
{
    emit disconnected();
}

void PrimaryClientBase::onReadyRead()
{
    buffer.append(connection.readAll());
    if (parsing) {
        // Called from a nested event loop inside the running parse, which
        // takes these bytes up before it returns.
        return;
    }
    parsing = true;
    updateData(buffer);
    parsing = false;
    emit dataUpdated();
}

void PrimaryClientBase::resetStream()
{
    buffer.clear();
}

} // namespace UR
