/*
 * Builds per-port sets of accepted peers and checks addresses and sockets against them. Addresses
 * are stored and compared in plain form, so an IPv4 peer reported by a dual-stack listener matches
 * its IPv4 entry. The factories set the loopback flag first, then add the robot and any listed
 * hosts; admit() logs and aborts a refused socket.
 */
#include "peerallowlist.h"

#include "repeatedlinelimiter.h"

#include <QDebug>
#include <QTcpSocket>
#include <QtGlobal>

QHostAddress PeerAllowList::plain(QHostAddress const& address)
{
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        bool isV4 = false;
        quint32 const v4 = address.toIPv4Address(&isV4);
        if (isV4) {
            return QHostAddress(v4);
        }
    }
    return address;
}

PeerAllowList PeerAllowList::forRobot(QHostAddress const& robot)
{
    PeerAllowList list;
    list.allow(robot);
    if (plain(robot).isLoopback()) {
        list.allow(QHostAddress(QHostAddress::LocalHost));
    }
    return list;
}

PeerAllowList PeerAllowList::forFrontEnds(QHostAddress const& robot)
{
    return forFrontEnds(robot, qEnvironmentVariable(__frontEndHostsVariable));
}

PeerAllowList PeerAllowList::forFrontEnds(QHostAddress const& robot, QString const& hostList)
{
    return forLocalAndListed(robot, hostList, __frontEndHostsVariable);
}

PeerAllowList PeerAllowList::forDriverPeers(QHostAddress const& robot)
{
    return forDriverPeers(robot, qEnvironmentVariable(__driverHostsVariable));
}

PeerAllowList PeerAllowList::forDriverPeers(QHostAddress const& robot, QString const& hostList)
{
    return forLocalAndListed(robot, hostList, __driverHostsVariable);
}

PeerAllowList PeerAllowList::forLocalAndListed(QHostAddress const& robot, QString const& hostList,
                                               char const* variable)
{
    PeerAllowList list;
    // Set before the robot is added, so a loopback robot is covered by the flag and not stored in
    // hosts().
    list.allowLoopback();
    list.allow(robot);
    list.allowList(hostList, QString::fromLatin1(variable));
    return list;
}

PeerAllowList& PeerAllowList::allow(QHostAddress const& host)
{
    // Skipping what accepts() already takes keeps duplicates and flag-covered loopback addresses
    // out of the list.
    if (!host.isNull() && !accepts(host)) {
        addresses.append(plain(host));
    }
    return *this;
}

PeerAllowList& PeerAllowList::allowLoopback()
{
    loopback = true;
    return *this;
}

int PeerAllowList::allowList(QString const& hostList, QString const& origin)
{
    int added = 0;
    for (QString const& part : hostList.split(QLatin1Char(','))) {
        QString const entry = part.trimmed();
        if (entry.isEmpty()) {
            continue;
        }
        QHostAddress address;
        if (!address.setAddress(entry)) {
            qInfo().noquote() << "PeerAllowList: ignoring" << '"' + entry + '"' << "in" << origin
                              << "(not an IPv4 or IPv6 address)";
            continue;
        }
        allow(address);
        ++added;
    }
    return added;
}

bool PeerAllowList::accepts(QHostAddress const& peer) const
{
    QHostAddress const address = plain(peer);
    if (address.isNull()) {
        return false;
    }
    if (loopback && address.isLoopback()) {
        return true;
    }
    for (QHostAddress const& allowed : addresses) {
        if (allowed.isEqual(address, QHostAddress::ConvertV4MappedToIPv4)) {
            return true;
        }
    }
    return false;
}

bool PeerAllowList::admit(QTcpSocket& socket, RepeatedLineLimiter* lines) const
{
    QHostAddress const peer = socket.peerAddress();
    if (accepts(peer)) {
        return true;
    }
    // Refusals of one peer on one port share one limiter key.
    QString const address = plain(peer).toString();
    QString const line = QStringLiteral("Refused connection from %1 on port %2")
                             .arg(address)
                             .arg(socket.localPort());
    if (lines != nullptr) {
        lines->info(QStringLiteral("%1 %2").arg(address).arg(socket.localPort()), line);
    } else {
        qInfo().noquote() << line;
    }
    socket.abort();
    return false;
}
