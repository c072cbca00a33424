// The driver's RTDE writer: its receive framing on its own, against a
// scripted peer in the test's thread (exact bytes, cut where the test says),
// and against the controller stand-in's RTDE service (the set-up and its
// result codes, the input package the controller receives, the stream with
// split packages and junk, silence).
//
// Addresses: 127.0.60.0/24, one per fixture.

#include "rtde.h"

#include "controllersim.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

using controllersim::ConnectionMode;
using controllersim::ControllerSim;
using controllersim::RtdeFaults;
using controllersim::RtdeService;

namespace {

// Selects this file's loopback range for nextLoopbackAddress.
constexpr int kSubnet = 60;

QHostAddress nextAddress()
{
    return testsupport::nextLoopbackAddress(kSubnet);
}

// The test's own encoders: a frame, and a big-endian double.
QByteArray frame(char type, QByteArray const& payload)
{
    // The size counts the three header bytes (two-byte big-endian size, then the type), so an
    // empty payload gives size 3, as in the bare "000353" start request.
    int const size = payload.size() + 3;
    QByteArray bytes;
    bytes.append(static_cast<char>((size >> 8) & 0xFF));
    bytes.append(static_cast<char>(size & 0xFF));
    bytes.append(type);
    return bytes + payload;
}

QByteArray be(double value)
{
    unsigned char raw[8];
    std::memcpy(raw, &value, 8);
    QByteArray bytes;
    for (int i = 7; i >= 0; --i) {
        bytes.append(static_cast<char>(raw[i]));
    }
    return bytes;
}

QByteArray be32(quint32 v)
{
    // Four bytes, most significant first.
    QByteArray bytes;
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes.append(static_cast<char>((v >> shift) & 0xFF));
    }
    return bytes;
}

QByteArray vector6(std::vector<double> const& v)
{
    QByteArray bytes;
    for (double x : v) {
        bytes += be(x);
    }
    return bytes;
}

// 'U' with six doubles and no recipe byte: 3 + 48 = 51 bytes.
QByteArray dataPackage(std::vector<double> const& v)
{
    return frame('U', vector6(v));
}

// Answers of a controller that accepts everything: version 3.2.19171.
QByteArray setUpAnswers(char startAnswer = 1)
{
    // Answers in the order the writer asks: version 'v' as four 32-bit words, protocol 'V' with 1,
    // input 'I' with recipe id 1 and type VECTOR6D, output 'O' with VECTOR6D, start 'S' with
    // startAnswer; one write delivers them all.
    return frame('v', be32(3) + be32(2) + be32(19171) + be32(1)) + frame('V', QByteArray(1, 1)) +
           frame('I', QByteArray(1, 1) + "VECTOR6D") + frame('O', "VECTOR6D") +
           frame('S', QByteArray(1, startAnswer));
}

std::vector<double> valuesOf(RTDE::URDataObject const& value)
{
    // Copies into a std::vector so EXPECT_EQ can compare with a literal list.
    return std::vector<double>(value.values.begin(), value.values.end());
}

// ---------------------------------------------------------------------------
// Framing on its own

TEST(RtdeFramingTest, TakesWholePackagesSkipsForeignOnesAndDropsBytesOnlyOfImpossibleHeaders)
{
    // Its payload is 1 to 6; every case that takes a package expects this one as the last payload.
    QByteArray const data = dataPackage({1, 2, 3, 4, 5, 6});
    // A text message whose payload holds what looks like a data header: it
    // is passed over whole, so the bytes inside are never read as a package.
    QByteArray const message = frame('M', QByteArray::fromHex("00335500") + QByteArray(50, 'x'));
    struct Case
    {
        const char* name;
        QByteArray buffer;
        int taken;
        QByteArray left;
    };
    // A size of 2, smaller than its own header, and the unknown type 'B' are impossible headers
    // whose bytes are dropped until the data package behind them is found. The 128-byte package
    // checks that a size byte of 0x80 is read unsigned; it is taken as a 'U' package before the
    // data. Incomplete packages stay in the buffer untouched.
    std::vector<Case> const cases = {
        {"whole package", data, 1, ""},
        {"package not yet complete waits", data.left(30), 0, data.left(30)},
        {"header alone waits", data.left(3), 0, data.left(3)},
        {"two bytes wait", data.left(2), 0, data.left(2)},
        {"foreign package before data", message + data, 1, ""},
        {"foreign package not yet complete waits", message.left(20), 0, message.left(20)},
        {"size below the header", QByteArray::fromHex("000255") + data, 1, ""},
        {"unknown type", QByteArray::fromHex("0033420000") + data, 1, ""},
        {"size 0x0080 is 128 bytes", frame('U', QByteArray(125, '\x01')) + data, 2, ""},
        {"partial package after a whole one stays", data + data.left(10), 1, data.left(10)},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray buffer = c.buffer;
        QList<QByteArray> payloads;
        // The last argument caps how many packages are taken; 100 exceeds any case.
        EXPECT_EQ(RTDE::takePackages(buffer, 'U', payloads, 100), c.taken);
        EXPECT_EQ(buffer, c.left);
        if (c.taken > 0) {
            EXPECT_EQ(payloads.last(), vector6({1, 2, 3, 4, 5, 6}));
        }
    }
}

TEST(RtdeFramingTest, AnAnswerIsTakenAloneAndWhatFollowsItStays)
{
    // With 'S' and a cap of one, the leading data package is consumed without being returned, the
    // start answer is taken, and the second data package stays in the buffer.
    QByteArray buffer = dataPackage({1, 1, 1, 1, 1, 1}) + frame('S', QByteArray(1, 1)) +
                        dataPackage({2, 2, 2, 2, 2, 2});
    QList<QByteArray> answer;
    EXPECT_EQ(RTDE::takePackages(buffer, 'S', answer, 1), 1);
    EXPECT_EQ(answer, QList<QByteArray>{QByteArray(1, 1)});
    EXPECT_EQ(buffer, dataPackage({2, 2, 2, 2, 2, 2}));
}

TEST(RtdeFramingTest, DataPayloadsGiveOneValuePerWholeVector)
{
    QList<QString> const types{"VECTOR6D"};
    // 47 bytes, one short of a VECTOR6D, give no value; 96 bytes give one value of the first six
    // doubles and the rest is ignored.
    EXPECT_TRUE(RTDE::decodeDataPayload(vector6({1, 2, 3, 4, 5, 6}).left(47), types).isEmpty());
    QList<RTDE::URDataObject> const two =
        RTDE::decodeDataPayload(vector6({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}), types);
    ASSERT_EQ(two.size(), 1);
    EXPECT_EQ(valuesOf(two.first()), (std::vector<double>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(
        RTDE::decodeDataPayload(QByteArray::fromHex("400921FB54442D18") + QByteArray(40, 0), types)
            .first()
            .values.first(),
        3.141592653589793);
}

// ---------------------------------------------------------------------------
// Against a scripted peer: the peer writes, the writer reads what is there.

class ScriptedPeerTest : public ::testing::Test
{
protected:
    // Signals are recorded as 'c' and 'd' so a test compares the whole sequence as one string.
    ScriptedPeerTest() : address(nextAddress()), rtde(address, RTDE::__RTDEPort)
    {
        QObject::connect(&rtde, &RTDE::connected, [this] { events += 'c'; });
        QObject::connect(&rtde, &RTDE::disconnected, [this] { events += 'd'; });
    }

    // The peer listens before each test, so the writer's connect finds it.
    void SetUp() override { ASSERT_TRUE(server.listen(address, RTDE::__RTDEPort)); }

    // Connects the writer and takes the link on the peer's side.
    void connectWriter()
    {
        // The connection is complete when connectDevice returns; only then does the peer take its
        // side, since both run in this thread.
        rtde.connectDevice();
        ASSERT_TRUE(rtde.isConnected());
        ASSERT_TRUE(server.waitForNewConnection(2000));
        link = server.nextPendingConnection();
        ASSERT_NE(link, nullptr);
    }

    void peerSends(QByteArray const& bytes)
    {
        link->write(bytes);
        // Waiting for the write puts the bytes on the writer's socket before the writer next
        // reads.
        ASSERT_TRUE(link->waitForBytesWritten(2000));
    }

    // What the writer sent so far.
    QByteArray peerReceived()
    {
        QByteArray all;
        // Collects until 100 ms pass without new bytes.
        while (link->waitForReadyRead(100)) {
            all += link->readAll();
        }
        return all;
    }

    void startWriter(RTDE::URDataObject& data)
    {
        connectWriter();
        // Answers are written before initialise because the writer blocks in this thread reading
        // replies, and the peer cannot answer during that call.
        peerSends(setUpAnswers());
        // 0 is success; initialise also fills the recipe id and values of `data`.
        ASSERT_EQ(rtde.initialise(115200, data), 0);
        ASSERT_TRUE(rtde.isStartedState());
    }

    QHostAddress address;
    QTcpServer server;
    QTcpSocket* link = nullptr;
    RTDE rtde;
    std::string events;
};

TEST_F(ScriptedPeerTest, SetUpSendsEachRequestFramedAndTheWrenchAsOne52ByteFrame)
{
    RTDE::URDataObject data;
    startWriter(data);
    // The recipe id comes from the input answer, and the values start as six zeros.
    EXPECT_EQ(data.recipeId, 1);
    EXPECT_EQ(valuesOf(data), (std::vector<double>(6, 0.0)));
    data.values = {1, 2, 3, 0, 0, 0};
    rtde.send(data);
    // In order: version request (size 3, 'v'), protocol request ('V' with a 16-bit 1), input and
    // output setup with the variable names, start ("000353"), then the data frame: 0x34 = 52 = 3
    // header + 1 recipe byte + 6 * 8, type 'U', recipe 1, then 1, 2, 3 as big-endian doubles and
    // 24 zero bytes for the three zeros.
    QByteArray const expected = QByteArray::fromHex("000376") + QByteArray::fromHex("0005560001") +
                                frame('I', "external_force_torque") +
                                frame('O', "actual_TCP_force") + QByteArray::fromHex("000353") +
                                QByteArray::fromHex("00345501"
                                                    "3FF0000000000000"
                                                    "4000000000000000"
                                                    "4008000000000000") +
                                QByteArray(24, '\0');
    EXPECT_EQ(peerReceived().toHex(), expected.toHex());
    EXPECT_EQ(events, "c");
}

TEST_F(ScriptedPeerTest, DataBehindTheStartAnswerIsHandedOverWithoutWaiting)
{
    connectWriter();
    // The data packages come in the same write as the set-up answers, so they are already buffered
    // when initialise returns.
    peerSends(setUpAnswers() + dataPackage({1, 0, 0, 0, 0, 0}) + dataPackage({2, 0, 0, 0, 0, 0}));
    RTDE::URDataObject data;
    ASSERT_EQ(rtde.initialise(115200, data), 0);
    QElapsedTimer clock;
    clock.start();
    auto const packages = rtde.receive();
    ASSERT_EQ(packages.size(), 2);
    EXPECT_EQ(packages[0].first().values[0], 1.0);
    EXPECT_EQ(packages[1].first().values[0], 2.0);
    EXPECT_TRUE(rtde.isStartedState());
    // Below the one-second silence limit: receive hands over buffered packages without waiting on
    // the socket first.
    EXPECT_LT(clock.elapsed(), 900); // no wait for bytes that were already there
}

TEST_F(ScriptedPeerTest, SplitPackageAndForeignPackageBeforeDataLoseNothing)
{
    RTDE::URDataObject data;
    startWriter(data);
    QByteArray const first = dataPackage({1, 2, 3, 4, 5, 6});
    QByteArray const second = dataPackage({7, 8, 9, 10, 11, 12});
    // A text message whose text holds a data header: read byte by byte, it
    // would give a data package of garbage.
    QByteArray const message =
        frame('M', QByteArray(1, 51) + QByteArray::fromHex("0033550000") + QByteArray(46, 'z') +
                       QByteArray(1, 0) + QByteArray(1, 2));
    // A whole package, the text message and the first 20 bytes of the second: only the first can
    // come out now.
    peerSends(first + message + second.left(20));
    auto packages = rtde.receive();
    ASSERT_EQ(packages.size(), 1);
    EXPECT_EQ(valuesOf(packages[0].first()), (std::vector<double>{1, 2, 3, 4, 5, 6}));
    // The remaining 31 bytes complete the second package, which must come out once with its values
    // unchanged.
    peerSends(second.mid(20));
    packages = rtde.receive();
    ASSERT_EQ(packages.size(), 1);
    ASSERT_EQ(packages[0].size(), 1);
    EXPECT_EQ(valuesOf(packages[0].first()), (std::vector<double>{7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(events, "c");
}

TEST_F(ScriptedPeerTest, ALargeBacklogComesOutWholeOverSeveralCalls)
{
    RTDE::URDataObject data;
    startWriter(data);
    // 120 packages of 51 bytes: more than one read of 4096 bytes.
    QByteArray backlog;
    for (int i = 0; i < 120; ++i) {
        // Each package carries i and -i, so one assembled from the wrong bytes fails the check
        // below.
        backlog += dataPackage({double(i), 0, 0, 0, 0, double(-i)});
    }
    peerSends(backlog);
    std::vector<double> seen;
    // Up to ten calls, since one call may not return the whole backlog; the order must be kept.
    for (int call = 0; call < 10 && seen.size() < 120; ++call) {
        for (auto const& package : rtde.receive()) {
            ASSERT_EQ(package.size(), 1);
            ASSERT_EQ(package.first().values[5], -package.first().values[0]);
            seen.push_back(package.first().values[0]);
        }
    }
    ASSERT_EQ(seen.size(), 120u);
    for (int i = 0; i < 120; ++i) {
        EXPECT_EQ(seen[static_cast<size_t>(i)], double(i));
    }
}

TEST_F(ScriptedPeerTest, ANewConnectionStartsWithAnEmptyReceiveBuffer)
{
    RTDE::URDataObject data;
    startWriter(data);
    // Part of a data package, then the link ends.
    peerSends(dataPackage({1, 1, 1, 1, 1, 1}).left(25));
    // 25 of 51 bytes: nothing whole yet.
    EXPECT_TRUE(rtde.receive().isEmpty());
    link->disconnectFromHost();
    // receive is what notices the closed link, so a few calls are allowed for it.
    for (int i = 0; i < 5 && rtde.isConnected(); ++i) {
        rtde.receive();
    }
    ASSERT_FALSE(rtde.isConnected());
    // On the next link the old bytes would swallow the version answer.
    connectWriter();
    // The 25 leftover bytes, if kept, would be read together with this version answer; a
    // successful initialise shows the buffer started empty.
    peerSends(setUpAnswers());
    EXPECT_EQ(rtde.initialise(115200, data), 0);
    // The disconnection and the second connection are each announced once.
    EXPECT_EQ(events, "cdc");
}

TEST_F(ScriptedPeerTest, SendWritesNothingUnlessStartedWithAVector6dRecipe)
{
    RTDE::URDataObject data;
    startWriter(data);
    data.values = {1, 2, 3, 4, 5, 6};
    // Copies with recipe 0 or with 7, which was not set up, must not be written.
    RTDE::URDataObject noRecipe = data;
    noRecipe.recipeId = 0;
    rtde.send(noRecipe);
    RTDE::URDataObject unknownRecipe = data;
    unknownRecipe.recipeId = 7;
    rtde.send(unknownRecipe);
    // The pause answer is queued before sendPause, which reads it in this thread.
    peerSends(frame('P', QByteArray(1, 1)));
    ASSERT_EQ(rtde.sendPause(), 0);
    rtde.send(data); // paused
    QByteArray const sent = peerReceived();
    // "003455" would begin a 52-byte data frame; none appears, and the last bytes the peer got are
    // the pause request "000350".
    EXPECT_FALSE(sent.contains(QByteArray::fromHex("003455")));
    EXPECT_TRUE(sent.endsWith(QByteArray::fromHex("000350")));
    rtde.disconnectDevice();
    // After disconnectDevice, send writes nothing and sendStart reports not connected; the
    // disconnection is announced once.
    rtde.send(data);
    EXPECT_EQ(rtde.sendStart(), RTDE::__resultNotConnected);
    EXPECT_EQ(events, "cd");
}

TEST_F(ScriptedPeerTest, SilenceForASecondWhileStartedClosesTheConnectionOnce)
{
    RTDE::URDataObject data;
    startWriter(data);
    QElapsedTimer clock;
    clock.start();
    // With no data while started, receive waits about a second and then closes the connection.
    EXPECT_TRUE(rtde.receive().isEmpty());
    EXPECT_GE(clock.elapsed(), 900);
    EXPECT_FALSE(rtde.isConnected());
    // A second call returns nothing and announces no second disconnection.
    EXPECT_TRUE(rtde.receive().isEmpty());
    EXPECT_EQ(events, "cd");
}

TEST(RtdeHostTest, TheAnyAddressConnectsToThisHost)
{
    // The driver server builds its writer with the any-address; the
    // controller listens on this host's IPv4 loopback (port of the test's
    // own choosing, so that nothing else is in the way).
    QTcpServer server;
    // Port 0 lets the system pick a free port.
    ASSERT_TRUE(server.listen(QHostAddress(QHostAddress::LocalHost), 0));
    // Built with the any-address, the writer must still reach the server on the IPv4 loopback.
    RTDE rtde(QHostAddress::Any, server.serverPort());
    rtde.connectDevice();
    EXPECT_TRUE(rtde.isConnected());
    EXPECT_TRUE(server.waitForNewConnection(2000));
}

// ---------------------------------------------------------------------------
// Against the controller stand-in

class StandInTest : public ::testing::Test
{
protected:
    // The writer is aimed at the simulator's RTDE port.
    StandInTest() : sim(nextAddress()), rtde(sim.address(), RtdeService::defaultPort)
    {
        QObject::connect(&rtde, &RTDE::connected, [this] { events += 'c'; });
        QObject::connect(&rtde, &RTDE::disconnected, [this] { events += 'd'; });
    }

    void SetUp() override { ASSERT_TRUE(sim.started()); }

    ControllerSim sim;
    RTDE rtde;
    std::string events;
};

TEST(RtdeInitialiseTest, ResultCodesAndSignalsOfEverySetUpOutcome)
{
    // arrange configures the simulator, code is initialise's expected result, events the signal
    // string, recipeId the expected id when the input setup was reached.
    struct Case
    {
        const char* name;
        std::function<void(ControllerSim&)> arrange;
        int baudRate;
        int code;
        const char* events;
        int recipeId;
    };
    auto version = [](quint32 major, quint32 minor, quint32 third) {
        // The fourth version word is fixed at 7 and plays no part in the cases.
        return [=](ControllerSim& sim) { sim.rtde().setControllerVersion(major, minor, third, 7); };
    };
    // 500 for a baud rate other than 115200, with no connection made; 501 for a version below
    // 3.2.19171 or a malformed or missing version answer; 502 for a refused protocol or malformed
    // answer; 503 for a missing or malformed start answer; 504 when nothing accepts; 505 when the
    // start is refused. An input type left unknown still succeeds, with recipe 0. Each failure
    // after connecting closes the link ("cd").
    std::vector<Case> const cases = {
        {"3.2.19170", version(3, 2, 19170), 115200, 501, "cd", 0},
        {"3.2.19171 (0x4AE3)", version(3, 2, 19171), 115200, 0, "c", 1},
        {"3.1.99999", version(3, 1, 99999), 115200, 501, "cd", 0},
        {"3.0", version(3, 0, 50000), 115200, 501, "cd", 0},
        {"3.3.0", version(3, 3, 0), 115200, 0, "c", 1},
        {"4.0.0", version(4, 0, 0), 115200, 0, "c", 1},
        {"5.1.0", version(5, 1, 0), 115200, 0, "c", 1},
        {"2.9", version(2, 9, 99999), 115200, 501, "cd", 0},
        {"15-byte version answer",
         [](ControllerSim& sim) { sim.rtde().setAnswerPayload('v', QByteArray(15, '\x05')); },
         115200, 501, "cd", 0},
        {"protocol refused", [](ControllerSim& sim) { sim.rtde().setAcceptedVersions({2}); },
         115200, 502, "cd", 0},
        {"protocol answer of two bytes",
         [](ControllerSim& sim) { sim.rtde().setAnswerPayload('V', QByteArray(2, 1)); }, 115200,
         502, "cd", 0},
        {"input NOT_FOUND: started, nothing to write",
         [](ControllerSim& sim) { sim.rtde().setInputType("external_force_torque", ""); }, 115200,
         0, "c", 0},
        {"start refused",
         [](ControllerSim& sim) { sim.rtde().setAnswerPayload('S', QByteArray(1, 0)); }, 115200,
         505, "cd", 1},
        {"start answer of two bytes",
         [](ControllerSim& sim) { sim.rtde().setAnswerPayload('S', QByteArray(2, 1)); }, 115200,
         503, "cd", 1},
        {"silent on the version", [](ControllerSim& sim) { sim.rtde().setNoAnswer('v'); }, 115200,
         501, "cd", 0},
        {"silent on the start", [](ControllerSim& sim) { sim.rtde().setNoAnswer('S'); }, 115200,
         503, "cd", 1},
        {"nothing listens",
         [](ControllerSim& sim) { sim.rtde().setMode(ConnectionMode::Refusing); }, 115200, 504, "",
         0},
        {"baud rate 19200", [](ControllerSim&) {}, 19200, 500, "", 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerSim sim(nextAddress());
        ASSERT_TRUE(sim.started());
        c.arrange(sim);
        RTDE rtde(sim.address(), RtdeService::defaultPort);
        std::string events;
        QObject::connect(&rtde, &RTDE::connected, [&] { events += 'c'; });
        QObject::connect(&rtde, &RTDE::disconnected, [&] { events += 'd'; });
        // Recipe id 99 is a marker: it survives only when the input setup was never reached.
        RTDE::URDataObject data{99, {}};
        EXPECT_EQ(rtde.initialise(c.baudRate, data), c.code);
        EXPECT_EQ(events, c.events);
        // Only success leaves the writer connected and started.
        EXPECT_EQ(rtde.isStartedState(), c.code == 0);
        EXPECT_EQ(rtde.isConnected(), c.code == 0);
        if (c.code == 500 || c.code == 501 || c.code == 502 || c.code == 504) {
            EXPECT_EQ(data.recipeId, 99); // the input setup was not reached
        } else {
            EXPECT_EQ(data.recipeId, c.recipeId);
            // A recipe that was set up comes with six values; without one the values stay empty.
            EXPECT_EQ(data.values.size(), c.recipeId == 0 ? 0 : 6);
        }
        if (c.code == 500) {
            // The baud rate is checked before connecting, so the simulator never sees a
            // connection.
            EXPECT_EQ(sim.rtde().acceptedCount(), 0);
        }
    }
}

TEST_F(StandInTest, TheControllerReceivesTheWrenchAsItsExternalForceTorque)
{
    RTDE::URDataObject data;
    ASSERT_EQ(rtde.initialise(115200, data), 0);
    // Recipe 1 on the simulator's side holds the input and output names.
    EXPECT_EQ(sim.rtde().inputRecipe(1), std::vector<std::string>{"external_force_torque"});
    EXPECT_EQ(sim.rtde().outputRecipe(1), std::vector<std::string>{"actual_TCP_force"});
    data.values = {1.5, -2.25, 3, 0.125, -0.5, 0.75};
    rtde.send(data);
    ASSERT_TRUE(testsupport::pollUntil([&] { return !sim.rtde().inputPackages(1).empty(); }, 3000));
    auto const package = sim.rtde().inputPackages(1).front();
    EXPECT_TRUE(package.decoded);
    EXPECT_EQ(package.recipeId, 1);
    // 49 bytes: the recipe byte plus six doubles.
    EXPECT_EQ(package.raw.size(), 49);
    ASSERT_EQ(package.values.size(), 1u);
    EXPECT_EQ(package.values[0].first, "external_force_torque");
    QVariantList const values = package.values[0].second.toList();
    ASSERT_EQ(values.size(), 6);
    EXPECT_EQ(values[1].toDouble(), -2.25);
    EXPECT_EQ(values[5].toDouble(), 0.75);
    // On the wire: 'U', recipe 1, then the six values big-endian.
    EXPECT_TRUE(
        sim.rtde().received().contains(frame('U', QByteArray(1, 1) + vector6(valuesOf(data)))));
}

TEST_F(StandInTest, StreamWithSplitPackagesAndJunkGivesEveryValueIntact)
{
    sim.rtde().setOutput("actual_TCP_force", QVariantList{1.5, -2.0, 3.0, 0.1, 0.2, 0.3});
    RtdeFaults faults;
    // Data packages are split after 20 bytes with 3 ms between the halves, and packages of unknown
    // type and of impossible size are sent before data.
    faults.splitDataAt = 20;
    faults.splitDataGapMs = 3;
    faults.unknownTypeBeforeData = true;
    faults.impossibleSizeBeforeData = true;
    sim.rtde().setFaults(faults);
    RTDE::URDataObject data;
    ASSERT_EQ(rtde.initialise(115200, data), 0);
    int packages = 0;
    // Up to 400 calls to collect 30 packages; each must hold the set output values unchanged.
    for (int call = 0; call < 400 && packages < 30; ++call) {
        for (auto const& package : rtde.receive()) {
            ASSERT_EQ(package.size(), 1);
            EXPECT_EQ(valuesOf(package.first()),
                      (std::vector<double>{1.5, -2.0, 3.0, 0.1, 0.2, 0.3}));
            ++packages;
        }
    }
    EXPECT_EQ(packages, 30);
    // The junk must not end the session: still started, no disconnection announced.
    EXPECT_TRUE(rtde.isStartedState());
    EXPECT_EQ(events, "c");
}

TEST_F(StandInTest, AnAnswerThatNeverComesWhileDataFlowsEndsTheConnectionInTime)
{
    RTDE::URDataObject data;
    ASSERT_EQ(rtde.initialise(115200, data), 0);
    // Data is flowing before the pause request.
    ASSERT_FALSE(rtde.receive().isEmpty());
    // The simulator will not answer the pause; the data still arriving must not keep sendPause
    // waiting, so it has to give up within three seconds, report a bad answer and close.
    sim.rtde().setNoAnswer('P');
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(rtde.sendPause(), RTDE::__resultBadAnswer);
    EXPECT_LT(clock.elapsed(), 3000);
    EXPECT_FALSE(rtde.isConnected());
    EXPECT_EQ(events, "cd");
}

TEST_F(StandInTest, PauseAndStartAgainAndALostLinkIsAnnouncedOnce)
{
    RTDE::URDataObject data;
    ASSERT_EQ(rtde.initialise(115200, data), 0);
    EXPECT_EQ(rtde.sendPause(), 0);
    EXPECT_FALSE(rtde.isStartedState());
    // Nothing is read while paused.
    EXPECT_TRUE(rtde.receive().isEmpty()); // paused: nothing is read
    sim.rtde().setAnswerPayload('S', QByteArray(1, 0));
    // A refused start returns __resultStartRefused and leaves the state paused, not closed.
    EXPECT_EQ(rtde.sendStart(), RTDE::__resultStartRefused);
    EXPECT_EQ(rtde.connectionState(), RTDE::__statePaused); // a refusal leaves the state
    sim.rtde().clearAnswers();
    // With the answers back to normal the start succeeds and data flows again.
    EXPECT_EQ(rtde.sendStart(), 0);
    ASSERT_FALSE(rtde.receive().isEmpty());
    sim.rtde().dropClients();
    // Up to 50 calls to notice the dropped link; the disconnection is announced once in all.
    for (int i = 0; i < 50 && rtde.isConnected(); ++i) {
        rtde.receive();
    }
    EXPECT_FALSE(rtde.isConnected());
    EXPECT_EQ(events, "cd");
}

} // namespace

int main(int argc, char** argv)
{
    // QCoreApplication must exist before the tests for Qt sockets.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
