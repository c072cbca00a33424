// The TCP connection's nested waits and the application's quit: Qt ends the
// nested loop with the quit and makes every later one return at once until
// the main loop has returned. A wait the quit cut short reports a time-out
// at once (it does not run on to its time-out as if nothing had happened),
// so does one begun after it, and once the main loop has returned the waits
// wait again. The peer is a listener of this test on 127.0.0.1 (a port the
// system chooses), which never answers.

#include "tcp_connection.h"

#include "quitrequest.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTimer>

#include <functional>
#include <string>

namespace {

using std::chrono::milliseconds;

class QuitDuringRead : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 0));
        ASSERT_TRUE(connection.connectSocket("127.0.0.1", listener.serverPort()));
        ASSERT_TRUE(testsupport::processEventsUntil(
            [&] { return listener.hasPendingConnections(); }, 3000));
        peer = listener.nextPendingConnection();
        connection.timeout = milliseconds(2000);
        // Each read's time-out line is counted: none is bounded away.
        connection.setRepeatedLineInterval(milliseconds(0));
    }

    void TearDown() override { fundamentals::QuitRequest::clear(); }

    QTcpServer listener;
    QTcpSocket* peer = nullptr;
    TcpConnection connection;
};

struct ReadCase
{
    char const* what;
    std::function<bool(TcpConnection&)> read;
};

TEST_F(QuitDuringRead, AReadTheQuitCutsShortFailsAtOnceAndSoDoLaterOnesUntilTheMainLoopReturns)
{
    ReadCase const cases[] = {
        {"a read",
         [](TcpConnection& c) {
             std::string out;
             return c.asynchronousRead(out);
         }},
        {"a line read",
         [](TcpConnection& c) {
             std::string out;
             return c.asynchronousReadLine(out);
         }},
    };
    for (ReadCase const& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::LogCapture log;
        qint64 cutMs = -1;
        qint64 laterMs = -1;
        bool cut = true;
        bool later = true;
        QObject context; // the lambdas below end with it, before the locals they use
        QTimer::singleShot(0, &context, [&] {
            QTimer::singleShot(50, &context, [] { QCoreApplication::quit(); });
            QElapsedTimer clock;
            clock.start();
            cut = c.read(connection);
            cutMs = clock.restart();
            later = c.read(connection);
            laterMs = clock.elapsed();
        });
        EXPECT_EQ(QCoreApplication::exec(), 0);
        EXPECT_FALSE(cut);
        EXPECT_FALSE(later);
        // The 2000 ms time-out is not waited out: the wait that the quit
        // ended reports its time-out at once, the next one does not wait.
        EXPECT_LT(cutMs, 1500);
        EXPECT_LT(laterMs, 500);
        // Each failed as on a time-out, with its line.
        EXPECT_EQ(log.count("Asynchronous read time out on 127.0.0.1 : " +
                            std::to_string(listener.serverPort())),
                  2);
        // The main loop has returned: a read waits its time-out again.
        EXPECT_FALSE(fundamentals::QuitRequest::isSet());
        connection.timeout = milliseconds(200);
        QElapsedTimer clock;
        clock.start();
        EXPECT_FALSE(c.read(connection));
        EXPECT_GE(clock.elapsed(), 200);
        connection.timeout = milliseconds(2000);
    }
}

} // namespace
