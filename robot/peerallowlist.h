#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>

class RepeatedLineLimiter;
class QTcpSocket;

// Which peers a listening port of the server or of the sensor driver
// accepts.
//
// The server's front-end ports (commands 63355, status 63356, events 63357)
// serve a front-end on the controller: by default loopback and the robot's
// address; further front-end hosts come from the environment variable
// MOVIRA_FRONTEND_HOSTS, a comma-separated list of addresses. The
// robot-program link (63354) accepts the robot alone (and 127.0.0.1 when
// the robot is on loopback). The driver's ports (events 63349, commands
// 63350, stream 63351) follow the front-end rule with their own variable,
// MOVIRA_DRIVER_HOSTS: a server on another computer is listed there.
//
// Loopback is 127.0.0.0/8 and ::1. Peers are compared with their IPv4-mapped
// form converted (a dual-stack listener reports an IPv4 peer as
// ::ffff:a.b.c.d).
class PeerAllowList
{
public:
    // Accepts nobody until hosts are added.
    PeerAllowList() = default;

    // The robot's address alone. A robot on a loopback address is this host,
    // and a program on this host that connects to the server comes from
    // 127.0.0.1, so then 127.0.0.1 is accepted too; no other loopback
    // address is (another local program binding one is not the robot).
    static PeerAllowList forRobot(QHostAddress const& robot);

    // Loopback, the robot's address and the hosts of MOVIRA_FRONTEND_HOSTS.
    static PeerAllowList forFrontEnds(QHostAddress const& robot);
    // The same with the host list given as text instead of read from the
    // environment.
    static PeerAllowList forFrontEnds(QHostAddress const& robot, QString const& hostList);

    // Loopback, the robot's address and the hosts of MOVIRA_DRIVER_HOSTS.
    static PeerAllowList forDriverPeers(QHostAddress const& robot);
    static PeerAllowList forDriverPeers(QHostAddress const& robot, QString const& hostList);

    // Adds one address (a null address is ignored).
    PeerAllowList& allow(QHostAddress const& host);
    // Accepts every loopback address.
    PeerAllowList& allowLoopback();
    // Adds the comma-separated addresses of `hostList`; blanks around entries
    // and empty entries are skipped, an entry that is not an address is
    // ignored with a log line. Returns the number of addresses added.
    int allowList(QString const& hostList, QString const& origin);

    bool accepts(QHostAddress const& peer) const;

    // Keeps a connected socket of an accepted peer and returns true. A socket
    // of any other peer is aborted, with the log line "Refused connection
    // from <peer> on port <port>", and false returned; the caller still owns
    // (and deletes) it. With `lines`, the log line is written only when it
    // admits one of its peer and port (and carries its note of the lines
    // left out).
    bool admit(QTcpSocket& socket, RepeatedLineLimiter* lines = nullptr) const;

    // The address with an IPv4-mapped IPv6 form turned into plain IPv4.
    static QHostAddress plain(QHostAddress const& address);

    bool loopbackAllowed() const { return loopback; }
    QList<QHostAddress> const& hosts() const { return addresses; }

    static constexpr char const* __frontEndHostsVariable = "MOVIRA_FRONTEND_HOSTS";
    static constexpr char const* __driverHostsVariable = "MOVIRA_DRIVER_HOSTS";

private:
    // Loopback, the robot and the hosts of `hostList`, which came from the
    // variable `variable` (named in the log lines of bad entries).
    static PeerAllowList forLocalAndListed(QHostAddress const& robot, QString const& hostList,
                                           char const* variable);

    bool loopback = false;
    QList<QHostAddress> addresses;
};
