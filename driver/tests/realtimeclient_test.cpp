// The realtime-interface clients: the factory's choice by version text, the
// two message layouts decoded from the controller stand-in's bytes, the
// receive buffer's framing, the defaults, the command lines, the listeners,
// and the blocking and the background connection against a stand-in that
// accepts, refuses or never answers.
//
// Addresses: 127.0.61.0/24, one per fixture.

#include "realtimeclientlistener.h"
#include "ur_realtime_client_1_8.h"
#include "ur_realtime_client_3_2.h"
#include "ur_realtime_client_factory.h"

#include "controllersim.h"
#include "repeatedlines.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace UR;
using controllersim::ConnectionMode;
using controllersim::ControllerSim;
using controllersim::RealtimeFaults;
using controllersim::RealtimeService;

namespace {

// Selects this file's loopback range for nextLoopbackAddress, which hands each fixture its own
// address in it.
constexpr int kSubnet = 61;
// Value the tests expect from accessors that a layout does not decode; the NaN defaults are
// checked separately.
constexpr double kMax = std::numeric_limits<double>::max();

// The test's own encoder of a message: `slots` doubles of which slot 0 is
// `time` and slot k (k > 0) is k + 0.5, the length field `declared`, and
// `total` bytes in all (zeros after the slots).
QByteArray message(int slotCount, double time, qint32 declared, int total)
{
    QByteArray bytes;
    // The length field goes first as four bytes, most significant first; a negative `declared`
    // keeps its two's-complement bits through the cast to quint32.
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes.append(static_cast<char>((static_cast<quint32>(declared) >> shift) & 0xFF));
    }
    for (int k = 0; k < slotCount; ++k) {
        double const value = k == 0 ? time : k + 0.5;
        unsigned char raw[8];
        std::memcpy(raw, &value, 8);
        // Writes each double's in-memory bytes from last to first; the expected hex elsewhere in
        // these tests is the big-endian form.
        for (int i = 7; i >= 0; --i) {
            bytes.append(static_cast<char>(raw[i]));
        }
    }
    // Zero-pads up to `total`, and left(total) keeps the result at exactly `total` bytes even if
    // the slots alone were longer.
    bytes.append(QByteArray(std::max(0, total - bytes.size()), '\0'));
    return bytes.left(total);
}

// 132 slots make 4 + 132 * 8 = 1060 bytes, the newer layout. The size defaults to the larger of
// 1060 and the declared length, so message32(2, 1108) is a whole 1108-byte message ending in 48
// zero bytes, while a declared 0 or -1060 still gives 1060 bytes.
QByteArray message32(double time, qint32 declared = 1060, int total = -1)
{
    return message(132, time, declared, total < 0 ? std::max(1060, int(declared)) : total);
}

// 101 slots make 4 + 101 * 8 = 812 bytes, the older layout; the size follows the same rule as
// message32.
QByteArray message18(double time, qint32 declared = 812, int total = -1)
{
    return message(101, time, declared, total < 0 ? std::max(812, int(declared)) : total);
}

// Dispatches pending deferred-delete events now, so anything scheduled with deleteLater during a
// test is destroyed before the test ends.
void deleteLaterNow()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Every callback as a word, in order.
class RecordingListener : public RealTimeClientInterface::Listener
{
public:
    void connected() override { events.push_back("connected"); }
    // Updates are only counted, which keeps `events` to the connection sequence the tests compare
    // word by word.
    void dataUpdated() override { ++updates; }
    void disconnected() override { events.push_back("disconnected"); }
    void socketError(const char* text) override { events.push_back(std::string("error ") + text); }
    // State changes arrive as names such as "Connected" and "Unconnected", which the connection
    // tests pick out of `events` by those words.
    void socketStateChange(const char* name) override { events.push_back(name); }

    // Counts exact matches, so an error entry must be asked for with its "error " prefix and its
    // full text.
    int count(std::string const& event) const
    {
        return static_cast<int>(std::count(events.begin(), events.end(), event));
    }

    std::vector<std::string> events;
    int updates = 0;
};

// ---------------------------------------------------------------------------
// Factory

TEST(RealTimeClientFactoryTest, ChoosesTheClientByVersionText)
{
    struct Case
    {
        const char* asked;
        const char* got; // nullptr: no client
    };
    // Exact "1.8" gives the older client; newer text maps to the 3.2 client, including "3.10",
    // which as a decimal would be below 3.2, and " 3.5 " with spaces around it. Versions below 3.2
    // other than 1.8, non-numeric text, empty text and a negative number give no client; "32" and
    // "31" pin down how text without a dot is treated.
    std::vector<Case> const cases = {
        {"1.8", "1.8"},   {"3.2", "3.2"},   {"3.3", "3.2"},   {"3.10", "3.2"},  {" 3.5 ", "3.2"},
        {"5.4", "3.2"},   {"32", "3.2"},    {"3.1", nullptr}, {"31", nullptr},  {"2.0", nullptr},
        {"1.9", nullptr}, {"abc", nullptr}, {"", nullptr},    {"-40", nullptr},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.asked);
        std::unique_ptr<RealTimeClientInterface> client =
            RealTimeClientFactory::getInstance()->create(c.asked);
        if (c.got == nullptr) {
            EXPECT_EQ(client, nullptr);
        } else {
            // ASSERT ends this case before a null client would be dereferenced.
            ASSERT_NE(client, nullptr);
            EXPECT_EQ(client->version(), c.got);
        }
    }
    // Flushes anything scheduled for deferred deletion during the cases.
    deleteLaterNow();
}

TEST(RealTimeClientFactoryTest, ExistsBeforeAnyCallAndKeepsTheFirstAllocatorOfAVersion)
{
    // The static pointer is checked without going through getInstance, and getInstance must then
    // hand back that same object.
    EXPECT_NE(RealTimeClientFactory::_ptrRealTimeClientFactory, nullptr);
    EXPECT_EQ(RealTimeClientFactory::getInstance(),
              RealTimeClientFactory::_ptrRealTimeClientFactory);
    // Registering the 3.2 allocator under "1.8" must not replace the one already there:
    // create("1.8") still yields a client reporting "1.8".
    RealTimeClientFactory::getInstance()->registerRealTimeClientAllocator(
        "1.8", RealTimeClient32::allocator());
    EXPECT_EQ(RealTimeClientFactory::getInstance()->create("1.8")->version(), "1.8");
    deleteLaterNow();
}

// ---------------------------------------------------------------------------
// Layouts

TEST(RealTimeLayoutTest, StandInMessagesOfBothLayoutsGiveEverySlotAtItsOffset)
{
    ControllerSim sim(testsupport::nextLoopbackAddress(kSubnet));
    ASSERT_TRUE(sim.started());
    // Slot 0 (the time) gets M_PI and every other slot k gets k + 0.25, so each decoded value
    // names the slot it was read from.
    for (int k = 0; k < RealtimeService::newerLayoutSlots; ++k) {
        sim.realtime().setSlot(k, k == 0 ? M_PI : k + 0.25);
    }
    QByteArray newer = sim.realtime().message();
    // 1060 is 0x424 in the leading length field; the next eight bytes are slot 0, most significant
    // byte first.
    ASSERT_EQ(newer.size(), 1060);
    EXPECT_EQ(newer.left(4).toHex(), "00000424");
    EXPECT_EQ(newer.mid(4, 8).toHex(), "400921fb54442d18");

    RealTimeClient32 client;
    // updateData consumes whole messages from the front of the buffer it is given, so a single
    // whole message leaves it empty.
    client.updateData(newer);
    EXPECT_TRUE(newer.isEmpty());
    EXPECT_EQ(client.time(), 3.141592653589793);
    // Six-element accessors and the slot of their first element; element i must come from slot
    // first + i.
    struct Six
    {
        const char* name;
        RealTimeClientInterface::Vector6 value;
        int first;
    };
    std::vector<Six> const sixes = {
        {"qTarget", client.qTarget(), 1},
        {"qdTarget", client.qdTarget(), 7},
        {"qddTarget", client.qddTarget(), 13},
        {"currentsTarget", client.currentsTarget(), 19},
        {"momentsTarget", client.momentsTarget(), 25},
        {"qActual", client.qActual(), 31},
        {"qdActual", client.qdActual(), 37},
        {"currentsActual", client.currentsActual(), 43},
        {"currentsControl", client.currentsControl(), 49},
        {"toolVectorActual", client.toolVectorActual(), 55},
        {"tcpSpeedActual", client.tcpSpeedActual(), 61},
        {"tcpForce", client.tcpForce(), 67},
        {"toolVectorTarget", client.toolVectorTarget(), 73},
        {"tcpSpeedTarget", client.tcpSpeedTarget(), 79},
        {"motorTemperatures", client.motorTemperatures(), 86},
        {"jointModes", client.jointModes(), 95},
        {"actualJointVoltages", client.actualJointVoltages(), 124},
    };
    for (Six const& s : sixes) {
        SCOPED_TRACE(s.name);
        for (unsigned i = 0; i < 6; ++i) {
            EXPECT_EQ(s.value[i], s.first + int(i) + 0.25);
        }
    }
    struct One
    {
        const char* name;
        double value;
        int slot;
    };
    // Single-valued accessors and their slot; slots between them, such as 93, 102 to 107 and 111
    // to 116, are not read by any accessor checked here.
    std::vector<One> const ones = {
        {"digitalInputBits", client.digitalInputBits(), 85},
        {"controllerTimer", client.controllerTimer(), 92},
        {"robotMode", client.robotMode(), 94},
        {"safetyMode", client.safetyMode(), 101},
        {"speedScaling", client.speedScaling(), 117},
        {"linearMomentumNorm", client.linearMomentumNorm(), 118},
        {"masterboardMainVoltage", client.masterboardMainVoltage(), 121},
        {"masterboardRobotVoltage", client.masterboardRobotVoltage(), 122},
        {"masterboardRobotCurrents", client.masterboardRobotCurrents(), 123},
        {"digitalOutputs", client.digitalOutputs(), 130},
        {"programState", client.programState(), 131},
    };
    for (One const& o : ones) {
        SCOPED_TRACE(o.name);
        EXPECT_EQ(o.value, o.slot + 0.25);
    }
    // The accelerometer spans slots 108 to 110; x and z pin both ends.
    auto const accelerometer = client.toolAccelerometerValues();
    EXPECT_EQ(accelerometer.x(), 108.25);
    EXPECT_EQ(accelerometer.z(), 110.25);

    // Switches the simulator to 101 slots, the 812-byte older layout.
    sim.realtime().setSlotCount(RealtimeService::olderLayoutSlots);
    // The older layout is decoded once a byte of the next message is there.
    QByteArray older = sim.realtime().message() + QByteArray(1, '\0');
    // 813 = 812 + 1; the length field 0x32c is 812.
    ASSERT_EQ(older.size(), 813);
    EXPECT_EQ(older.left(4).toHex(), "0000032c");
    RealTimeClient18 client18;
    // Only the 812-byte message is taken; the single trailing byte stays as the start of a next
    // message.
    client18.updateData(older);
    EXPECT_EQ(older.size(), 1);
    EXPECT_EQ(client18.time(), 3.141592653589793);
    // qActual starts at slot 31 in the older layout too, the same offset as in the newer one.
    for (unsigned i = 0; i < 6; ++i) {
        EXPECT_EQ(client18.qActual()[i], 31 + int(i) + 0.25);
    }
}

TEST(RealTimeLayoutTest, DecodesWholeMessagesOnlyAndGetsBackInStepAfterImpossibleLengths)
{
    struct Case
    {
        const char* name;
        bool older;
        QByteArray buffer;
        double time; // after decoding; NaN: nothing decoded
        // Number of bytes expected to remain, always the tail of the input.
        int left;
    };
    double const none = std::numeric_limits<double>::quiet_NaN();
    // Times 1, 2, 3 let the decoded time tell which message was taken last.
    QByteArray const m1 = message32(1), m2 = message32(2), m3 = message32(3);
    // Declares 1108 and is 1108 bytes long, a valid longer message whose 48 extra zero bytes are
    // passed over.
    QByteArray const long1 = message32(1, 1108);
    QByteArray const o1 = message18(1), o2 = message18(2), o3 = message18(3), o4 = message18(4);
    // An impossible length field (zero, negative, below 1060, or 100000 beyond any message) is
    // expected to drop the whole buffer, good m2 included, with nothing decoded. The older layout
    // decodes a message only once a byte beyond it is there: o1 alone waits with 812 bytes left,
    // o1 + o2.left(1) decodes o1. A 1108-byte message with only 1080 bytes present waits rather
    // than being cut at 1060.
    std::vector<Case> const cases = {
        {"exactly one message", false, m1, 1, 0},
        {"one byte short", false, m1.left(1059), none, 1059},
        {"two messages in one read", false, m1 + m2, 2, 0},
        {"a longer message whole", false, long1 + m2, 2, 0},
        {"a longer message not yet whole waits", false, long1.left(1080), none, 1080},
        {"a message and part of the next", false, m1 + m2.left(100), 1, 100},
        {"length zero", false, message32(1, 0) + m2, none, 0},
        {"negative length", false, message32(1, -1060) + m2, none, 0},
        {"length below the layout's", false, message32(1, 1000, 1060) + m2, none, 0},
        {"length beyond any message", false, message32(1, 100000, 1060) + m2, none, 0},
        {"older: exactly one message waits", true, o1, none, 812},
        {"older: one byte more decodes", true, o1 + o2.left(1), 1, 1},
        {"older: three and part of a fourth", true, o1 + o2 + o3 + o4.left(300), 3, 300},
        {"older: length zero", true, message18(1, 0) + o2, none, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Captures log lines for this case so the out-of-step message can be counted.
        testlog::LogCapture log;
        std::unique_ptr<RealTimeClientBase> client;
        if (c.older) {
            client = std::make_unique<RealTimeClient18>();
        } else {
            client = std::make_unique<RealTimeClient32>();
        }
        QByteArray buffer = c.buffer;
        client->updateData(buffer);
        EXPECT_EQ(buffer.size(), c.left);
        if (std::isnan(c.time)) {
            EXPECT_TRUE(std::isnan(client->time()));
        } else {
            EXPECT_EQ(client->time(), c.time);
        }
        // What remains must be exactly the unconsumed tail, not merely a buffer of the right size.
        EXPECT_EQ(buffer, c.buffer.right(c.left));
        // The "implausible length" line is expected exactly once when the buffer was thrown away
        // without any decode (0 left, time NaN) and never otherwise, so a message that just waits
        // for more bytes logs nothing.
        int outOfStep = 0;
        for (auto const& m : log.messages()) {
            outOfStep += m.text.contains("implausible length") ? 1 : 0;
        }
        EXPECT_EQ(outOfStep, c.left == 0 && std::isnan(c.time) ? 1 : 0);
    }
    deleteLaterNow();
}

TEST(RealTimeLayoutTest, AMessageCutAnywhereGivesWhatItGivesWhole)
{
    // 1060 + 1108 + 1060 = 3228 bytes; cuts fall inside the first length field (1, 4), around the
    // first message's end (1059 to 1061), inside the longer second one (1100, 2100), around its
    // end at 2168 (2167, 2168) and inside the third (3000).
    QByteArray const stream = message32(1) + message32(2, 1108) + message32(3);
    for (int cut : {1, 4, 1059, 1060, 1061, 1100, 2100, 2167, 2168, 3000}) {
        SCOPED_TRACE(cut);
        RealTimeClient32 client;
        std::vector<double> times;
        QByteArray buffer = stream.left(cut);
        // The first part alone: any whole messages in it are taken and the rest is kept for the
        // next call.
        client.updateData(buffer);
        times.push_back(client.time());
        // The rest is appended to what the first call left; after the second call all three
        // messages must have been taken, ending at time 3.
        buffer += stream.mid(cut);
        client.updateData(buffer);
        EXPECT_EQ(client.time(), 3.0);
        EXPECT_TRUE(buffer.isEmpty());
    }
    deleteLaterNow();
}

TEST(RealTimeLayoutTest, DefaultsOfAccessorsThatALayoutDoesNotDecode)
{
    // Before any data, an older client gives NaN for robot and safety mode, which its layout does
    // not carry, and kMax for target joints and the accelerometer.
    RealTimeClient18 older;
    EXPECT_TRUE(std::isnan(older.robotMode()));
    EXPECT_TRUE(std::isnan(older.safetyMode()));
    EXPECT_EQ(older.qTarget(),
              RealTimeClientInterface::Vector6(kMax, kMax, kMax, kMax, kMax, kMax));
    EXPECT_EQ(older.toolAccelerometerValues().y(), kMax);
    RealTimeClient32 newer;
    // A newer client starts with safetyMode 11 and a NaN time; the connection tests rely on the
    // time turning positive to know a message was decoded.
    EXPECT_EQ(newer.safetyMode(), 11.0);
    EXPECT_TRUE(std::isnan(newer.time()));
    deleteLaterNow();
}

// ---------------------------------------------------------------------------
// Command lines

TEST(RealTimeCommandTest, CommandLinesFormatEachValueWithSixSignificantDigits)
{
    using V = RealTimeClientInterface::Vector6;
    // type selects how values are written: 1 gives a plain list, 0 a pose with the p prefix, and 2
    // no line at all.
    struct Case
    {
        const char* name;
        V values;
        int type;
        const char* line;
    };
    // Six significant digits turn -1.5707963 into -1.5708, 1234567 into 1.23457e+06 and 1e-7 into
    // 1e-07, while 0 and whole numbers show no decimal point; every line ends with a newline.
    std::vector<Case> const cases = {
        {"movej", V(0, -1.5707963, 1.5707963, 0, 1.5707963, 0), 1,
         "movej([0, -1.5708, 1.5708, 0, 1.5708, 0])\n"},
        {"set_tcp", V(0, 0, 0.0375, 0, 0, 0), 0, "set_tcp(p[0, 0, 0.0375, 0, 0, 0])\n"},
        {"movel", V(1234567.0, 1e-7, -0.5, 2, 3, 4), 0,
         "movel(p[1.23457e+06, 1e-07, -0.5, 2, 3, 4])\n"},
        {"movel", V(1, 2, 3, 4, 5, 6), 2, ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.line);
        // commandLine is static, so the format is checked without any connection.
        EXPECT_EQ(RealTimeClientBase::commandLine(c.name, c.values, c.type), QByteArray(c.line));
    }
}

// ---------------------------------------------------------------------------
// Connections

class RealTimeConnectionTest : public ::testing::Test
{
protected:
    // Asks for "3.3", which the factory maps to the 3.2 client.
    RealTimeConnectionTest()
        : sim(testsupport::nextLoopbackAddress(kSubnet)), host(sim.host()),
          client(RealTimeClientFactory::getInstance()->create("3.3"))
    {
        // Two listeners: `flag` answers isRealtimeClientConnected, `recorder` keeps the callback
        // order.
        client->addListener(&flag);
        client->addListener(&recorder);
    }
    // Resetting first lets deleteLaterNow flush whatever the client's destruction scheduled, while
    // the listeners it points to and the simulator still exist.
    ~RealTimeConnectionTest() override
    {
        client.reset();
        deleteLaterNow();
    }

    void SetUp() override
    {
        // Checks what the constructor could not assert: the simulator listening and the factory
        // having returned a client.
        ASSERT_TRUE(sim.started());
        ASSERT_NE(client, nullptr);
    }

    ControllerSim sim;
    std::string host;
    RealTimeClientListener flag;
    RecordingListener recorder;
    std::unique_ptr<RealTimeClientInterface> client;
};

TEST_F(RealTimeConnectionTest, ConnectsReceivesTheStreamAndSendsCommandLines)
{
    // Slot 67 is the first element of tcpForce, read back below.
    sim.realtime().setSlot(67, -12.5); // first element of tcpForce
    RealtimeFaults longer;
    longer.extraBytes = 48; // 1108-byte messages, as newer controllers send
    sim.realtime().setFaults(longer);
    // connectToHost blocks until connected, so the flag is already set when it returns.
    ASSERT_TRUE(client->connectToHost(host.c_str(), RealtimeService::defaultPort));
    EXPECT_TRUE(flag.isRealtimeClientConnected()); // already when the call returns
    // The time starts NaN, so it is positive only once a message was decoded; events are processed
    // meanwhile so socket data is delivered.
    ASSERT_TRUE(testsupport::processEventsUntil([&] { return client->time() > 0.0; }, 5000));
    EXPECT_EQ(client->tcpForce()[0], -12.5);
    EXPECT_GE(recorder.updates, 1);

    client->moveJ(RealTimeClientInterface::Vector6(0, -1.5707963, 1.5707963, 0, 1.5707963, 0),
                  RealTimeClientInterface::JointVector);
    // Type 2 produces no command line, so nothing from moveL reaches the simulator and `expected`
    // holds only the movej and set_tcp lines.
    client->moveL(RealTimeClientInterface::Vector6(1, 2, 3, 4, 5, 6),
                  static_cast<RealTimeClientInterface::ValueType>(2));
    client->setTcp(RealTimeClientInterface::Vector6(0, 0, 0.0375, 0, 0, 0));
    QByteArray const expected = "movej([0, -1.5708, 1.5708, 0, 1.5708, 0])\n"
                                "set_tcp(p[0, 0, 0.0375, 0, 0, 0])\n";
    // Waits for at least the expected length, then compares exactly, so any extra bytes still fail
    // the test.
    ASSERT_TRUE(testsupport::processEventsUntil(
        [&] { return sim.realtime().receivedText().size() >= expected.size(); }, 5000));
    EXPECT_EQ(sim.realtime().receivedText(), expected);

    // Closing from the simulator's side must lead to exactly one disconnected callback after
    // exactly one connected.
    sim.realtime().dropClients();
    ASSERT_TRUE(
        testsupport::processEventsUntil([&] { return !flag.isRealtimeClientConnected(); }, 5000));
    EXPECT_EQ(recorder.count("connected"), 1);
    EXPECT_EQ(recorder.count("disconnected"), 1);
    // Only socket state names are kept; the last must be Unconnected and Connected must appear
    // among them.
    std::vector<std::string> states;
    for (auto const& e : recorder.events) {
        if (e == "Connecting" || e == "Connected" || e == "Unconnected" || e == "HostLookup") {
            states.push_back(e);
        }
    }
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), "Unconnected");
    EXPECT_NE(std::find(states.begin(), states.end(), "Connected"), states.end());
}

TEST_F(RealTimeConnectionTest, TheOlderClientFollowsAStreamOfTheOlderLayout)
{
    // 812-byte stream; slot 31 is qActual's first element in that layout.
    sim.realtime().setSlotCount(RealtimeService::olderLayoutSlots);
    sim.realtime().setSlot(31, 0.75); // first element of qActual
    std::unique_ptr<RealTimeClientInterface> older =
        RealTimeClientFactory::getInstance()->create("1.8");
    RealTimeClientListener olderFlag;
    older->addListener(&olderFlag);
    ASSERT_TRUE(older->connectToHost(host.c_str(), RealtimeService::defaultPort));
    EXPECT_TRUE(olderFlag.isRealtimeClientConnected());
    // Waits for the marked value, then for a later time, showing messages keep being decoded after
    // the first.
    ASSERT_TRUE(testsupport::processEventsUntil([&] { return older->qActual()[0] == 0.75; }, 5000));
    double const first = older->time();
    ASSERT_TRUE(testsupport::processEventsUntil([&] { return older->time() > first; }, 5000));
    EXPECT_TRUE(std::isnan(older->robotMode()));
    // Destroyed explicitly because, declared before olderFlag, it would otherwise outlive the
    // listener it points to.
    older.reset();
}

TEST_F(RealTimeConnectionTest, AListenerAddedTwiceHearsTwiceUntilRemovedOnce)
{
    // The recorder is now registered twice, so each callback reaches it twice.
    client->addListener(&recorder);
    ASSERT_TRUE(client->connectToHost(host.c_str(), RealtimeService::defaultPort));
    EXPECT_EQ(recorder.count("connected"), 2);
    // One removal drops one registration; the one left still hears the disconnection once.
    client->removeListener(&recorder);
    client->disconnectFromHost();
    ASSERT_TRUE(
        testsupport::processEventsUntil([&] { return !flag.isRealtimeClientConnected(); }, 5000));
    EXPECT_EQ(recorder.count("disconnected"), 1);
    // This removes the last registration; removing an absent listener then has no effect.
    client->removeListener(&recorder);
    client->removeListener(&recorder); // absent: nothing
    // Reconnecting leaves the count at 2: the recorder hears nothing now.
    ASSERT_TRUE(client->connectToHost(host.c_str(), RealtimeService::defaultPort));
    EXPECT_EQ(recorder.count("connected"), 2);
}

TEST_F(RealTimeConnectionTest, ANewConnectionDropsThePartOfAMessageLeftFromTheLastOne)
{
    // The simulator sends the first 500 bytes of a message and the rest 150 ms later, leaving a
    // window where the client holds an incomplete message.
    RealtimeFaults faults;
    faults.splitAt = 500;
    faults.splitGapMs = 150;
    sim.realtime().setFaults(faults);
    // bufferedByteCount and outOfStepCount live on RealTimeClientBase, reached by a cast from the
    // interface.
    auto* base = dynamic_cast<RealTimeClientBase*>(client.get());
    ASSERT_NE(base, nullptr);
    ASSERT_TRUE(client->connectToHost(host.c_str(), RealtimeService::defaultPort));
    ASSERT_TRUE(
        testsupport::processEventsUntil([&] { return base->bufferedByteCount() == 500; }, 5000));
    // Connecting again while 500 bytes wait must empty the buffer; kept, they would prefix the new
    // stream and shift every later slot.
    ASSERT_TRUE(client->connectToHost(host.c_str(), RealtimeService::defaultPort));
    EXPECT_EQ(base->bufferedByteCount(), 0);
    sim.realtime().setFaults(RealtimeFaults{});
    sim.realtime().setSlot(1, 7.0);
    ASSERT_TRUE(testsupport::processEventsUntil([&] { return client->qTarget()[0] == 7.0; }, 5000));
    // Slot 2 was never set, so 0 shows qTarget was read in step, not shifted by leftover bytes.
    EXPECT_EQ(client->qTarget()[1], 0.0); // a whole message of the stand-in, in step
}

// A controller whose messages declare an impossible length on every
// connection: the line that says so comes once per connection, and over
// connections it is bounded like any line that repeats.
TEST_F(RealTimeConnectionTest, AStreamOutOfStepOnEveryConnectionIsToldThenBounded)
{
    RealtimeFaults faults;
    faults.overrideLength = true;
    // Every message of every connection declares length 0.
    faults.declaredLength = 0;
    sim.realtime().setFaults(faults);
    auto* base = dynamic_cast<RealTimeClientBase*>(client.get());
    ASSERT_NE(base, nullptr);
    std::chrono::milliseconds const interval{1000};
    // A one-second interval keeps the repeated-line bound observable within the test.
    base->setRepeatedLineInterval(interval);
    testsupport::RepeatedLineRow const row{
        "a new connection, its first message out of step",
        QStringLiteral("Realtime message of implausible length 0 (layout 1060 bytes)"),
        [&] {
            // Each run reconnects and waits until the out-of-step counter rises, so it yields one
            // fresh out-of-step event.
            int const before = base->outOfStepCount();
            return client->connectToHost(host.c_str(), RealtimeService::defaultPort) &&
                   testsupport::processEventsUntil([&] { return base->outOfStepCount() > before; },
                                                   5000);
        },
        1,
        {},
        {}};
    testsupport::expectBoundedRepeats(row, interval);
}

TEST_F(RealTimeConnectionTest, BlockingConnectGivesUpWithinTwoSecondsOrAtOnceWhenRefused)
{
    // Connection attempts now go unanswered, so the client must give up on its own; the bound is
    // two seconds plus 1.5 s of slack.
    ASSERT_TRUE(sim.realtime().setMode(ConnectionMode::NeverAccept));
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(client->connectToHost(host.c_str(), RealtimeService::defaultPort));
    EXPECT_LT(clock.elapsed(), 2000 + 1500);
    EXPECT_FALSE(flag.isRealtimeClientConnected());

    // A refusal ends the attempt at once, well under the two-second limit.
    ASSERT_TRUE(sim.realtime().setMode(ConnectionMode::Refusing));
    clock.restart();
    EXPECT_FALSE(client->connectToHost(host.c_str(), RealtimeService::defaultPort));
    EXPECT_LT(clock.elapsed(), 1500);
    EXPECT_FALSE(flag.isRealtimeClientConnected());
}

TEST_F(RealTimeConnectionTest, BackgroundConnectReturnsAtOnceAndReportsTheConnection)
{
    QElapsedTimer clock;
    clock.start();
    // Starting in the background returns at once, not after the connection is made.
    EXPECT_TRUE(client->beginConnectToHost(host.c_str(), RealtimeService::defaultPort));
    EXPECT_LT(clock.elapsed(), 500);
    // While an attempt is under way a further start is refused; once connected it is refused too,
    // and the connected callback still comes only once.
    EXPECT_FALSE(client->beginConnectToHost(host.c_str(), RealtimeService::defaultPort));
    ASSERT_TRUE(
        testsupport::processEventsUntil([&] { return flag.isRealtimeClientConnected(); }, 5000));
    ASSERT_TRUE(testsupport::processEventsUntil([&] { return client->time() > 0.0; }, 5000));
    EXPECT_FALSE(client->beginConnectToHost(host.c_str(), RealtimeService::defaultPort));
    EXPECT_EQ(recorder.count("connected"), 1);
}

TEST_F(RealTimeConnectionTest, BackgroundAttemptsAreHeldOffAndAnUnansweredOneIsAbandoned)
{
    // With the simulator refusing, the first attempt fails quickly, seen as one Unconnected state.
    ASSERT_TRUE(sim.realtime().setMode(ConnectionMode::Refusing));
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(client->beginConnectToHost(host.c_str(), RealtimeService::defaultPort));
    ASSERT_TRUE(
        testsupport::processEventsUntil([&] { return recorder.count("Unconnected") == 1; }, 5000));
    // Refused at once, but the next attempt waits for the hold-off.
    EXPECT_FALSE(client->beginConnectToHost(host.c_str(), RealtimeService::defaultPort));
    int attempts = 1;
    // Retries on each poll until a start is accepted; the hold-off means that happens no sooner
    // than __connectHoldOffMs after the first start.
    ASSERT_TRUE(testsupport::processEventsUntil(
        [&] {
            if (client->beginConnectToHost(host.c_str(), RealtimeService::defaultPort)) {
                ++attempts;
            }
            return attempts == 2;
        },
        5000));
    EXPECT_GE(clock.elapsed(), RealTimeClientBase::__connectHoldOffMs);
    ASSERT_TRUE(
        testsupport::processEventsUntil([&] { return recorder.count("Unconnected") == 2; }, 5000));

    // An attempt now hangs; its end is reported as the socket error "Connection attempt timed
    // out", no earlier than 1.5 s after it began.
    ASSERT_TRUE(sim.realtime().setMode(ConnectionMode::NeverAccept));
    ASSERT_TRUE(testsupport::processEventsUntil(
        [&] { return client->beginConnectToHost(host.c_str(), RealtimeService::defaultPort); },
        5000));
    clock.restart();
    ASSERT_TRUE(testsupport::processEventsUntil(
        [&] { return recorder.count("error Connection attempt timed out") == 1; }, 6000));
    EXPECT_GE(clock.elapsed(), 1500);
    EXPECT_FALSE(flag.isRealtimeClientConnected());
    ASSERT_TRUE(sim.realtime().setMode(ConnectionMode::Accepting));
    // The result of each start is ignored, since calls during the hold-off return false; the loop
    // ends once a later attempt connects.
    ASSERT_TRUE(testsupport::processEventsUntil(
        [&] {
            client->beginConnectToHost(host.c_str(), RealtimeService::defaultPort);
            return flag.isRealtimeClientConnected();
        },
        6000));
}

} // namespace

int main(int argc, char** argv)
{
    // QCoreApplication must exist before the tests for Qt sockets and event processing.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
