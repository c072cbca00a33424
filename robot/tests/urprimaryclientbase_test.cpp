#include "controllersim.h"
#include "testsupport.h"
#include "urprimaryclient.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <string>
#include <vector>

// The primary client's transport against the controller stand-in: arrivals
// and signals, URScript text, losses and reconnections, re-entry from a
// nested event loop. Addresses: 127.0.9.0/24, one per fixture.

namespace {

namespace wire = controllersim::primary;
using controllersim::PrimaryDelivery;
using controllersim::PrimaryState;

// The application the test main made.
QCoreApplication* application()
{
    return QCoreApplication::instance();
}

QHostAddress nextAddress()
{
    application(); // before the stand-in's sockets
    return testsupport::nextLoopbackAddress(9);
}

template <typename F>
bool waitFor(F done, int ms = 10000)
{
    return testsupport::processEventsUntil(done, ms);
}

// Events in order: R robot mode, M masterboard, C configuration, D data
// updated, X disconnected.
class EventLog
{
public:
    explicit EventLog(UR::PrimaryClientBase& client)
    {
        using B = UR::PrimaryClientBase;
        QObject::connect(&client, &B::robotModeDataUpdated, &context, [this] { text += 'R'; });
        QObject::connect(&client, &B::masterboardDataUpdated, &context, [this] { text += 'M'; });
        QObject::connect(&client, &B::configurationDataUpdated, &context, [this] { text += 'C'; });
        QObject::connect(&client, &B::dataUpdated, &context, [this] { text += 'D'; });
        QObject::connect(&client, &B::disconnected, &context, [this] { text += 'X'; });
    }
    int count(char c) const { return int(std::count(text.begin(), text.end(), c)); }
    // The events without the data-updated ones.
    std::string data() const
    {
        std::string out;
        for (char c : text)
            if (c != 'D')
                out += c;
        return out;
    }
    std::string text;
    QObject context; // declared last: the lambdas connected through it end first
};

class PrimaryClientBaseTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim.started());
        capture.clear(); // only what the test itself logs
    }
    bool logged(char const* part) const
    {
        for (auto const& line : log())
            if (line.contains(QLatin1String(part)))
                return true;
        return false;
    }

    controllersim::ControllerSim sim{nextAddress()};
    testlog::LogCapture capture;

    // The texts of every message written since the test began.
    std::vector<QString> log() const { return capture.texts(); }
};

TEST_F(PrimaryClientBaseTest, EachArrivalEndsInOneDataUpdatedAfterItsDataSignals)
{
    auto& primary = sim.primary();
    primary.setPeriodMs(0);
    UR::PrimaryClient client;
    EventLog events(client);
    ASSERT_TRUE(client.openConnection(sim.host()));
    ASSERT_TRUE(waitFor([&] { return events.count('C') == 1 && events.text.back() == 'D'; }));

    // One message a byte at a time, each byte sent once the client has
    // taken the one before (its dataUpdated came), so that every byte is an
    // arrival of its own however loaded the machine is: those that complete
    // nothing still end in dataUpdated; the one that completes the message
    // gives R M C, then D.
    QByteArray const message = wire::robotState(primary.state());
    ASSERT_GT(message.size(), 10);
    events.text.clear();
    for (int i = 0; i < message.size(); ++i) {
        primary.sendRaw(message.mid(i, 1));
        ASSERT_TRUE(waitFor([&] { return events.count('D') > i; })) << "byte " << i;
    }
    EXPECT_EQ(events.text, std::string(std::size_t(message.size() - 1), 'D') + "RMCD");

    // Several messages in one arrival: their signals in stream order, then
    // one dataUpdated.
    primary.setDelivery(PrimaryDelivery::Whole);
    PrimaryState const s = primary.state();
    events.text.clear();
    primary.sendRaw(wire::robotStateOf(s, {controllersim::PrimarySubPackage::Masterboard}) +
                    wire::robotState(s));
    ASSERT_TRUE(waitFor([&] { return events.count('C') == 1; }));
    EXPECT_EQ(events.text, "MRMCD");
}

TEST_F(PrimaryClientBaseTest, ScriptTextArrivesByteExactFromEachClient)
{
    UR::PrimaryClient first;
    UR::PrimaryClient second;
    // Written before any link: refused.
    EXPECT_FALSE(first.write("textmsg(\"too early\")\n"));

    ASSERT_TRUE(first.openConnection(sim.host()));
    ASSERT_TRUE(second.openConnection(sim.host()));
    ASSERT_TRUE(waitFor([&] { return sim.primary().scripts().size() == 2; }));

    std::string program = "def handGuiding():\n\ttextmsg(\"h\xC3\xA9llo\")\r\n";
    for (int i = 0; i < 2000; ++i)
        program += "  servoj(get_actual_joint_positions(), t=0.008)  # " + std::to_string(i) + "\n";
    program += "end\n";
    std::string const other = "set_speed_slider_fraction(0.5)\n";
    EXPECT_TRUE(first.write(program));
    EXPECT_TRUE(second.write(other));
    // Only the bytes before a NUL go out; no line end is added.
    EXPECT_TRUE(second.write(std::string("popup(\"a\")", 10) + std::string("\0hidden", 7)));
    EXPECT_TRUE(first.write("sleep(1)"));

    QByteArray const wantFirst = QByteArray::fromStdString(program + "sleep(1)");
    QByteArray const wantSecond = QByteArray::fromStdString(other + "popup(\"a\")");
    ASSERT_TRUE(waitFor([&] {
        auto const got = sim.primary().scripts();
        return got.size() == 2 && got[0].size() >= wantFirst.size() &&
               got[1].size() >= wantSecond.size();
    }));
    QThread::msleep(50); // nothing more may come
    auto const got = sim.primary().scripts();
    EXPECT_EQ(got[0], wantFirst);
    EXPECT_EQ(got[1], wantSecond);
}

TEST_F(PrimaryClientBaseTest, FailedOpenReportsByTheReconnectionFlag)
{
    ASSERT_TRUE(sim.primary().setMode(controllersim::ConnectionMode::Refusing));
    UR::PrimaryClient quiet;
    EventLog quietEvents(quiet);
    quiet.getConnection()->setAutoReconnection(true);
    EXPECT_FALSE(quiet.openConnection(sim.host()));
    UR::PrimaryClient loud;
    EventLog loudEvents(loud);
    EXPECT_FALSE(loud.openConnection(sim.host()));
    QCoreApplication::processEvents();
    EXPECT_EQ(quietEvents.count('X'), 0);
    EXPECT_EQ(loudEvents.count('X'), 1);
    // The port tried is the primary port.
    EXPECT_TRUE(logged(":"));
    bool port = false;
    for (auto const& line : log())
        port = port || line.endsWith(QLatin1String(" 30001"));
    EXPECT_TRUE(port);
}

// The stand-in goes away in the middle of a message and comes back with a
// new state: the half message of the old link is not glued to the new
// stream, and the first message of the new link is read whole.
TEST_F(PrimaryClientBaseTest, ResynchronisesAfterTheStandInRestarts)
{
    auto& primary = sim.primary();
    primary.setPeriodMs(0);
    UR::PrimaryClient client;
    EventLog events(client);
    client.getConnection()->setAutoReconnection(true);
    // Retries every 200 ms rather than every 5 s.
    auto* link = dynamic_cast<TcpConnection*>(client.getConnection());
    ASSERT_NE(link, nullptr);
    link->setReconnectionInterval(std::chrono::milliseconds(200));
    ASSERT_TRUE(client.openConnection(sim.host()));
    ASSERT_TRUE(waitFor([&] { return events.count('C') == 1; }));

    PrimaryState const before = primary.state();
    QByteArray const half = wire::robotState(before).left(600);
    primary.sendRaw(half);
    ASSERT_TRUE(waitFor([&] { return events.count('D') >= 2; }));
    ASSERT_TRUE(primary.setMode(controllersim::ConnectionMode::Refusing));
    primary.dropClients();
    ASSERT_TRUE(waitFor([&] { return primary.openClientCount() == 0; }));

    primary.setRobotType(2, 1);
    primary.setTcpPose({0.5, 0.25, 0.125, 0.0, 3.0, 0.0});
    ASSERT_TRUE(primary.setMode(controllersim::ConnectionMode::Accepting));
    ASSERT_TRUE(waitFor([&] { return events.count('C') == 2; }, 15000));
    EXPECT_EQ(client.robotType(), UR::RobotType::UR10);
    EXPECT_EQ(client.robotSubType(), UR::RobotSubType::G2);
    EXPECT_EQ(client.TCP(), (std::vector<double>{0.5, 0.25, 0.125, 0.0, 3.0, 0.0}));
    EXPECT_EQ(client.timestamp(), primary.state().robotMode.timestamp);
    EXPECT_EQ(events.count('X'), 0);
    EXPECT_FALSE(logged("malformed"));

    // And the stream goes on from there.
    primary.sendState();
    ASSERT_TRUE(waitFor([&] { return events.count('C') == 3; }));
    EXPECT_EQ(client.timestamp(), primary.state().robotMode.timestamp);
}

TEST_F(PrimaryClientBaseTest, ADestroyedClientEmitsNothing)
{
    int lost = 0;
    {
        UR::PrimaryClient client;
        QObject::connect(&client, &UR::PrimaryClientBase::disconnected, [&lost] { ++lost; });
        ASSERT_TRUE(client.openConnection(sim.host()));
    }
    EXPECT_EQ(lost, 0);
    EXPECT_TRUE(logged("QTcpSocket onDisconnected")); // the link still logs it
}

TEST_F(PrimaryClientBaseTest, LossWithoutReconnectionIsReportedOnce)
{
    UR::PrimaryClient client;
    EventLog events(client);
    ASSERT_TRUE(client.openConnection(sim.host()));
    ASSERT_TRUE(waitFor([&] { return events.count('C') >= 1; }));
    sim.primary().dropClients();
    ASSERT_TRUE(waitFor([&] { return events.count('X') == 1; }));
    QThread::msleep(50);
    QCoreApplication::processEvents();
    EXPECT_EQ(events.count('X'), 1);
}

// A receiver that runs a nested event loop in the middle of the parse while
// more bytes arrive, and then takes the arrival: the nested arrival only
// appends, the running parse takes the bytes up in order, and no signal of
// one message lands inside another's.
TEST_F(PrimaryClientBaseTest, NestedEventLoopInAReceiverDoesNotReenterTheParse)
{
    auto& primary = sim.primary();
    primary.setPeriodMs(4);
    primary.setDelivery(PrimaryDelivery::TwoAndAHalf);
    UR::PrimaryClient client;
    EventLog events(client);
    std::vector<std::uint64_t> stamps;
    int nesting = 0;
    bool nestedSignal = false;
    QObject context; // the lambdas below end with it, before the locals they use
    QObject::connect(&client, &UR::PrimaryClientBase::robotModeDataUpdated, &context, [&] {
        if (nesting > 0)
            nestedSignal = true;
        stamps.push_back(client.timestamp());
        // A few nested loops, each long enough for several messages to come.
        if (stamps.size() % 3 == 1 && stamps.size() < 30) {
            ++nesting;
            QEventLoop loop;
            QTimer::singleShot(15, &loop, &QEventLoop::quit);
            loop.exec();
            // The socket itself does not emit readyRead again inside its
            // own receivers; another path into the slot (a queued call, a
            // subclass) must not re-enter the parse either.
            QMetaObject::invokeMethod(&client, "onReadyRead", Qt::DirectConnection);
            --nesting;
        }
    });
    QObject::connect(&client, &UR::PrimaryClientBase::dataUpdated, &context, [&] {
        if (nesting > 0)
            nestedSignal = true;
    });
    ASSERT_TRUE(client.openConnection(sim.host()));
    ASSERT_TRUE(waitFor([&] { return stamps.size() >= 40; }, 20000));
    primary.setPeriodMs(0);
    EXPECT_FALSE(nestedSignal);
    for (std::size_t i = 1; i < stamps.size(); ++i)
        ASSERT_EQ(stamps[i], stamps[i - 1] + 1) << i;
    std::string const data = events.data();
    for (std::size_t i = 0; i + 3 <= data.size(); i += 3)
        ASSERT_EQ(data.substr(i, 3), "RMC") << i;
    EXPECT_FALSE(logged("malformed"));
}

} // namespace
