#include "primaryclienttestsupport.h"

#include <gtest/gtest.h>

// The primary client against the stand-in's primary interface.
// Addresses: 127.0.8.0/24, one per fixture.

namespace {

using namespace primaryclienttest;

QHostAddress nextAddress()
{
    application(); // before the stand-in's sockets
    return testsupport::nextLoopbackAddress(8);
}

template <typename F>
bool waitFor(F done, int ms = 10000)
{
    return testsupport::processEventsUntil(done, ms);
}

class PrimaryClientLinkTest : public PrimaryParserTest
{
protected:
    void SetUp() override
    {
        PrimaryParserTest::SetUp();
        ASSERT_TRUE(sim.started());
    }

    // Waits until the client has read the stand-in's latest robot state.
    bool caughtUp(UR::PrimaryClient& c)
    {
        std::uint64_t const sent = sim.primary().state().robotMode.timestamp;
        return waitFor([&] { return c.timestamp() == sent; });
    }

    controllersim::ControllerSim sim{nextAddress()};
};

TEST_F(PrimaryClientLinkTest, RobotTypeAndGenerationAreKnownWithinOneSecond)
{
    sim.primary().setPeriodMs(0); // only the message at connection
    sim.primary().setRobotType(3, 3);
    SignalLog sigs(client);
    ASSERT_TRUE(client.openConnection(sim.host()));
    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(waitFor([&] { return client.robotSubType() != UR::RobotSubType::Invalid; }, 1000));
    EXPECT_LE(clock.elapsed(), 1000);
    EXPECT_EQ(client.robotType(), UR::RobotType::UR3);
    EXPECT_EQ(client.robotSubType(), UR::RobotSubType::G5);
    EXPECT_EQ(sigs.text, "RMC");
}

// The same sequence of states and a program label, delivered whole, byte by
// byte and in writes of two and a half messages, gives the same records and
// the same data signals; every field matches the stand-in's.
TEST_F(PrimaryClientLinkTest, EveryDeliveryGivesTheStandInsState)
{
    using controllersim::PrimaryDelivery;
    auto& primary = sim.primary();
    primary.setPeriodMs(0);
    for (auto delivery :
         {PrimaryDelivery::Whole, PrimaryDelivery::ByteByByte, PrimaryDelivery::TwoAndAHalf}) {
        SCOPED_TRACE(int(delivery));
        primary.setDelivery(delivery);
        primary.setState(distinctState(1));
        UR::PrimaryClient c;
        SignalLog sigs(c);
        int arrivals = 0;
        QObject context; // the lambda below ends with it, before the locals it uses
        QObject::connect(&c, &UR::PrimaryClientBase::dataUpdated, &context, [&] { ++arrivals; });
        ASSERT_TRUE(c.openConnection(sim.host()));
        for (int seed = 2; seed <= 5; ++seed) {
            PrimaryState s = distinctState(seed);
            s.robotMode.timestamp = primary.state().robotMode.timestamp;
            primary.setState(s);
            primary.sendState();
            primary.sendProgramLabel(seed, "label " + QByteArray::number(seed));
        }
        if (delivery == PrimaryDelivery::ByteByByte) {
            EXPECT_TRUE(waitFor([&] { return primary.queuedBytes() == 0; }));
        }
        // Lets out what the delivery mode still holds, with one last state.
        primary.setDelivery(PrimaryDelivery::Whole);
        primary.sendProgramLabel(77, "last label");
        primary.sendState();
        ASSERT_TRUE(caughtUp(c));
        expectRecordsEqual(c, primary.state());
        EXPECT_EQ(c.programLabelId, 77);
        EXPECT_EQ(c.programLabel, "last label");
        EXPECT_EQ(sigs.text, "RMCRMCRMCRMCRMCRMC");
        if (delivery == PrimaryDelivery::ByteByByte) {
            EXPECT_GT(arrivals, 100);
        }
    }
}

TEST_F(PrimaryClientLinkTest, MalformedStreamsFromTheStandInAreSurvived)
{
    using controllersim::PrimaryDelivery;
    auto& primary = sim.primary();
    primary.setPeriodMs(0);
    ASSERT_TRUE(client.openConnection(sim.host()));
    ASSERT_TRUE(caughtUp(client));
    int round = 0;
    for (auto delivery : {PrimaryDelivery::Whole, PrimaryDelivery::TwoAndAHalf}) {
        primary.setDelivery(delivery);
        for (auto const& c : malformedCases()) {
            SCOPED_TRACE(testing::Message() << c.name << ", delivery " << int(delivery));
            primary.sendRaw(c.bytes);
            PrimaryState s = distinctState(++round % 7);
            s.robotMode.timestamp = primary.state().robotMode.timestamp;
            primary.setState(s);
            primary.sendState();
            if (delivery == PrimaryDelivery::TwoAndAHalf) {
                primary.setDelivery(PrimaryDelivery::Whole);
                primary.sendState();
                primary.setDelivery(delivery);
            }
            ASSERT_TRUE(caughtUp(client));
            expectRecordsEqual(client, primary.state());
        }
    }
    // Periodic state after all of it.
    primary.setPeriodMs(10);
    std::uint64_t const before = client.timestamp();
    EXPECT_TRUE(waitFor([&] { return client.timestamp() >= before + 3; }));
}

} // namespace
