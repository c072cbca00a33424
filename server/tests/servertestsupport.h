#pragma once

// Helpers of the server tests that build a MoviraServer against stand-ins:
// a loopback address per fixture, waits on the event loop and the test
// program's main.

#include "applicationattributes.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QHostAddress>
#include <QString>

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
