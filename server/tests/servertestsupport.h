#pragma once

// Helpers of the server tests that build a MoviraServer against stand-ins:
// a loopback address per fixture, waits on the event loop and the test
// program's main.

#include "applicationattributes.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTcpSocket>

#include <cstdint>
#include <functional>

namespace servertest {

// 2, 3, ...: the host part of the addresses of the next fixture.
inline int nextFixture()
{
    static int last = 1;
    return ++last;
}

// 127.0.<subnet>.<host>
inline QHostAddress address(int subnet, int host)
{
    return QHostAddress(QString("127.0.%1.%2").arg(subnet).arg(host));
}

inline bool waitUntil(std::function<bool()> const& done, int timeoutMs = 10000)
{
    return testsupport::processEventsUntil(done, timeoutMs);
}

// A request of the robot program: [7, counter, six joint torques of zero].
inline QByteArray programRequest(std::int32_t counter)
{
    QByteArray request;
    for (std::int32_t v : {7, counter, 0, 0, 0, 0, 0, 0}) {
        std::uint32_t const u = std::uint32_t(v);
        char const bytes[4] = {char(u >> 24), char(u >> 16), char(u >> 8), char(u)};
        request.append(bytes, 4);
    }
    return request;
}

// The counter an answer carries (its first integer).
inline std::int32_t answerCounter(QByteArray const& answer)
{
    std::uint32_t u = 0;
    for (int i = 0; i < 4; ++i) {
        u = (u << 8) | std::uint8_t(answer[i]);
    }
    return std::int32_t(u);
}

// The end that `owner` (its sockets are its children) holds of a client's
// connection, or null.
inline QTcpSocket* serverEndOf(QObject const& owner, QTcpSocket const& client)
{
    for (QTcpSocket* socket : owner.findChildren<QTcpSocket*>()) {
        if (socket->peerPort() == client.localPort() &&
            socket->peerAddress().isEqual(client.localAddress(),
                                          QHostAddress::ConvertV4MappedToIPv4)) {
            return socket;
        }
    }
    return nullptr;
}

// The tests with the application object and the process-wide attributes
// the server reads.
inline int runTests(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    fundamentals::ApplicationAttributes::initInstance();
    ::testing::InitGoogleTest(&argc, argv);
    int const result = RUN_ALL_TESTS();
    fundamentals::ApplicationAttributes::freeInstance();
    return result;
}

} // namespace servertest
