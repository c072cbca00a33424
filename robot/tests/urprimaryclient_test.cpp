#include "testsupport.h"
#include "controllersim.h"
#include "primaryencoder.h"
#include "urprimaryclient.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QString>
#include <QThread>
#include <QTimer>
#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

// The robot-state parser, fed directly with bytes made by the controller
// stand-in's own encoder, then against the stand-in's primary interface.
// Addresses: 127.0.8.0/24, one per fixture.

namespace {

using controllersim::PrimaryState;
using controllersim::PrimarySubPackage;
namespace wire = controllersim::primary;
using P = PrimarySubPackage;

// The application the test main made.
// Feeds `bytes` to a client through its buffer in pieces of the given sizes
// (the last size repeats; none: all at once), as successive arrivals would.
void feedInPieces(UR::PrimaryClient& client, QByteArray& buffer, QByteArray const& bytes,
                  std::vector<int> const& pieces)
{
    int offset = 0;
    std::size_t i = 0;
    while (offset < bytes.size()) {
        int n = pieces.empty() ? bytes.size() : pieces[std::min(i, pieces.size() - 1)];
        n = std::min(std::max(n, 1), bytes.size() - offset);
        buffer.append(bytes.mid(offset, n));
        client.updateData(buffer);
        offset += n;
        ++i;
    }
}

QCoreApplication* application()
{
    return QCoreApplication::instance();
}

// A state in which every field has a value of its own, so that a field read
// from the wrong offset shows.
PrimaryState distinctState(int seed)
{
    double v = seed * 1000.0;
    auto next = [&v] { return v += 1.125; };
    PrimaryState s;
    auto& m = s.robotMode;
    m.timestamp = 0x0102030405060708ull + std::uint64_t(seed);
    m.realRobotConnected = true;
    m.realRobotEnabled = false;
    m.robotPowerOn = true;
    m.emergencyStopped = false;
    m.protectiveStopped = true;
    m.programRunning = true;
    m.programPaused = false;
    m.robotMode = 7;
    m.controlMode = std::uint8_t(2 + seed);
    m.targetSpeedFraction = next();
    m.speedScaling = next();
    m.targetSpeedFractionLimit = next();
    std::uint8_t mode = 200;
    for (auto& j : s.joints) {
        j.qActual = next();
        j.qTarget = next();
        j.qdActual = next();
        j.iActual = float(next());
        j.vActual = float(next());
        j.tMotor = float(next());
        j.tMicro = float(next());
        j.jointMode = mode++;
    }
    auto& t = s.tool;
    t.analogInputRange2 = -3;
    t.analogInputRange3 = 4;
    t.analogInput2 = next();
    t.analogInput3 = next();
    t.toolVoltage48V = float(next());
    t.toolOutputVoltage = 24;
    t.toolCurrent = float(next());
    t.toolTemperature = float(next());
    t.toolMode = 251;
    auto& b = s.masterboard;
    b.digitalInputBits = 0xA5C3F00Fu + std::uint32_t(seed);
    b.digitalOutputBits = 0x5A3C0FF0u;
    b.analogInputRange0 = -1;
    b.analogInputRange1 = 2;
    b.analogInput0 = next();
    b.analogInput1 = next();
    b.analogOutputDomain0 = -5;
    b.analogOutputDomain1 = 6;
    b.analogOutput0 = next();
    b.analogOutput1 = next();
    b.masterBoardTemperature = float(next());
    b.robotVoltage48V = float(next());
    b.robotCurrent = float(next());
    b.masterIOCurrent = float(next());
    b.safetyMode = 2;
    b.inReducedMode = 1;
    b.euromap67InterfaceInstalled = 1;
    for (auto& x : s.cartesian.tcp)
        x = next();
    for (auto& x : s.cartesian.tcpOffset)
        x = -next();
    auto& k = s.kinematics;
    std::uint32_t sum = 0xDEAD0000u;
    for (auto& c : k.checksum)
        c = sum++;
    for (auto* a : {&k.dhTheta, &k.dhA, &k.dhD, &k.dhAlpha})
        for (auto& x : *a)
            x = next();
    k.calibrationStatus = 1;
    auto& c = s.configuration;
    for (auto* a : {&c.jointMinLimit, &c.jointMaxLimit, &c.jointMaxSpeed, &c.jointMaxAcceleration,
                    &c.dhA, &c.dhD, &c.dhAlpha, &c.dhTheta})
        for (auto& x : *a)
            x = next();
    c.vJointDefault = next();
    c.aJointDefault = next();
    c.vToolDefault = next();
    c.aToolDefault = next();
    c.eqRadius = next();
    c.masterboardVersion = -7;
    c.controllerBoxType = 9;
    c.robotType = 3;
    c.robotSubType = 3;
    for (auto& x : s.forceMode.wrench)
        x = next();
    s.forceMode.robotDexterity = next();
    s.additional.teachButtonPressed = 1;
    s.additional.teachButtonEnabled = 0;
    s.additional.ioEnabledFreedrive = 1;
    return s;
}

// The data sigs in the order they came: 'R' robot mode, 'M' masterboard,
// 'C' configuration.
class SignalLog
{
public:
    explicit SignalLog(UR::PrimaryClient& client)
    {
        QObject::connect(&client, &UR::PrimaryClientBase::robotModeDataUpdated,
                         [this] { text += 'R'; });
        QObject::connect(&client, &UR::PrimaryClientBase::masterboardDataUpdated,
                         [this] { text += 'M'; });
        QObject::connect(&client, &UR::PrimaryClientBase::configurationDataUpdated,
                         [this] { text += 'C'; });
    }
    std::string text;
};

class PrimaryParserTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        application();
        capture.clear(); // only what the test itself logs
    }

    // Feeds `bytes` in pieces of the given sizes (the last size repeats),
    // as successive arrivals would.
    void feed(QByteArray const& bytes, std::vector<int> const& pieces = {})
    {
        feedInPieces(client, buffer, bytes, pieces);
    }

    bool logged(char const* part) const
    {
        for (auto const& line : log())
            if (line.contains(QLatin1String(part)))
                return true;
        return false;
    }

    UR::PrimaryClient client;
    QByteArray buffer;
    testlog::LogCapture capture;

    // The texts of every message written since the test began.
    std::vector<QString> log() const { return capture.texts(); }
};

void expectRecordsEqual(UR::PrimaryClient& c, PrimaryState const& s)
{
    auto const& m = c.robotModeData;
    EXPECT_EQ(m.timestamp, s.robotMode.timestamp);
    EXPECT_EQ(m.isRealRobotConnected, s.robotMode.realRobotConnected);
    EXPECT_EQ(m.isRealRobotEnabled, s.robotMode.realRobotEnabled);
    EXPECT_EQ(m.isRobotPowerOn, s.robotMode.robotPowerOn);
    EXPECT_EQ(m.isEmergencyStopped, s.robotMode.emergencyStopped);
    EXPECT_EQ(m.isProtectiveStopped, s.robotMode.protectiveStopped);
    EXPECT_EQ(m.isProgramRunning, s.robotMode.programRunning);
    EXPECT_EQ(m.isProgramPaused, s.robotMode.programPaused);
    EXPECT_EQ(m.robotMode, s.robotMode.robotMode);
    EXPECT_EQ(m.controlMode, s.robotMode.controlMode);
    EXPECT_EQ(m.targetSpeedFraction, s.robotMode.targetSpeedFraction);
    EXPECT_EQ(m.speedScaling, s.robotMode.speedScaling);
    EXPECT_EQ(m.targetSpeedFractionLimit, s.robotMode.targetSpeedFractionLimit);
    EXPECT_EQ(c.timestamp(), s.robotMode.timestamp);

    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        auto const& j = c.jointData[i];
        auto const& w = s.joints[i];
        EXPECT_EQ(j.q_actual, w.qActual);
        EXPECT_EQ(j.q_target, w.qTarget);
        EXPECT_EQ(j.qd_actual, w.qdActual);
        EXPECT_EQ(j.i_actual, w.iActual);
        EXPECT_EQ(j.v_actual, w.vActual);
        EXPECT_EQ(j.t_motor, w.tMotor);
        EXPECT_EQ(j.t_micro, w.tMicro);
        EXPECT_EQ(j.jointMode, w.jointMode);
        EXPECT_EQ(c.q_actual()[i], w.qActual);
        EXPECT_EQ(c.q_target()[i], w.qTarget);
        EXPECT_EQ(c.qd_actual()[i], w.qdActual);
        EXPECT_EQ(c.i_actual()[i], double(w.iActual));
        EXPECT_EQ(c.v_actual()[i], double(w.vActual));
        EXPECT_EQ(c.t_motor()[i], double(w.tMotor));
        EXPECT_EQ(c.t_micro()[i], double(w.tMicro));
        EXPECT_EQ(c.jointMode()[i], w.jointMode);
        EXPECT_EQ(c.jointMinLimit()[i], s.configuration.jointMinLimit[i]);
        EXPECT_EQ(c.jointMaxLimit()[i], s.configuration.jointMaxLimit[i]);
        EXPECT_EQ(c.jointMaxSpeed()[i], s.configuration.jointMaxSpeed[i]);
        EXPECT_EQ(c.jointMaxAcceleration()[i], s.configuration.jointMaxAcceleration[i]);
    }

    auto const& t = c.toolData;
    EXPECT_EQ(t.analogInputRange2, s.tool.analogInputRange2);
    EXPECT_EQ(t.analogInputRange3, s.tool.analogInputRange3);
    EXPECT_EQ(t.analogInput2, s.tool.analogInput2);
    EXPECT_EQ(t.analogInput3, s.tool.analogInput3);
    EXPECT_EQ(t.toolVoltage48V, s.tool.toolVoltage48V);
    EXPECT_EQ(t.toolOutputVoltage, s.tool.toolOutputVoltage);
    EXPECT_EQ(t.toolCurrent, s.tool.toolCurrent);
    EXPECT_EQ(t.toolTemperature, s.tool.toolTemperature);
    EXPECT_EQ(t.toolMode, s.tool.toolMode);

    auto const& b = c.masterboardData;
    EXPECT_EQ(b.digitalInputBits, s.masterboard.digitalInputBits);
    EXPECT_EQ(b.digitalOutputBits, s.masterboard.digitalOutputBits);
    EXPECT_EQ(b.analogInputRange0, s.masterboard.analogInputRange0);
    EXPECT_EQ(b.analogInputRange1, s.masterboard.analogInputRange1);
    EXPECT_EQ(b.analogInput0, s.masterboard.analogInput0);
    EXPECT_EQ(b.analogInput1, s.masterboard.analogInput1);
    EXPECT_EQ(b.analogOutputDomain0, s.masterboard.analogOutputDomain0);
    EXPECT_EQ(b.analogOutputDomain1, s.masterboard.analogOutputDomain1);
    EXPECT_EQ(b.analogOutput0, s.masterboard.analogOutput0);
    EXPECT_EQ(b.analogOutput1, s.masterboard.analogOutput1);
    EXPECT_EQ(b.masterBoardTemperature, s.masterboard.masterBoardTemperature);
    EXPECT_EQ(b.robotVoltage48V, s.masterboard.robotVoltage48V);
    EXPECT_EQ(b.robotCurrent, s.masterboard.robotCurrent);
    EXPECT_EQ(b.masterIOCurrent, s.masterboard.masterIOCurrent);
    EXPECT_EQ(b.safetyMode, s.masterboard.safetyMode);
    EXPECT_EQ(b.inReducedMode, s.masterboard.inReducedMode);
    EXPECT_EQ(b.euromap67InterfaceInstalled, s.masterboard.euromap67InterfaceInstalled);
    auto const in = s.masterboard.digitalInputBits;
    auto const out = s.masterboard.digitalOutputBits;
    EXPECT_EQ(c.dedicatedDigitalIO(), UR::DigitalIO(in & 0xFF, out & 0xFF, 8));
    EXPECT_EQ(c.configurableDigitalIO(), UR::DigitalIO((in >> 8) & 0xFF, (out >> 8) & 0xFF, 8));
    EXPECT_EQ(c.toolDigitalIO(), UR::DigitalIO((in >> 16) & 3, (out >> 16) & 3, 2));

    std::vector<double> const tcp(s.cartesian.tcp.begin(), s.cartesian.tcp.end());
    std::vector<double> const offset(s.cartesian.tcpOffset.begin(), s.cartesian.tcpOffset.end());
    EXPECT_EQ(c.TCP(), tcp);
    EXPECT_EQ(c.TCPOffset(), offset);
    EXPECT_EQ(c.cartesianInfo.x, tcp[0]);
    EXPECT_EQ(c.cartesianInfo.rz, tcp[5]);
    EXPECT_EQ(c.cartesianInfo.tcpOffsetX, offset[0]);
    EXPECT_EQ(c.cartesianInfo.tcpOffsetRz, offset[5]);

    auto const& k = c.kinematicsData;
    EXPECT_EQ(k.checksum, s.kinematics.checksum);
    EXPECT_EQ(k.dhTheta, s.kinematics.dhTheta);
    EXPECT_EQ(k.dhA, s.kinematics.dhA);
    EXPECT_EQ(k.dhD, s.kinematics.dhD);
    EXPECT_EQ(k.dhAlpha, s.kinematics.dhAlpha);
    EXPECT_EQ(k.calibrationStatus, s.kinematics.calibrationStatus);

    auto const& g = c.configurationData;
    EXPECT_EQ(g.jointMinLimit, s.configuration.jointMinLimit);
    EXPECT_EQ(g.jointMaxLimit, s.configuration.jointMaxLimit);
    EXPECT_EQ(g.jointMaxSpeed, s.configuration.jointMaxSpeed);
    EXPECT_EQ(g.jointMaxAcceleration, s.configuration.jointMaxAcceleration);
    EXPECT_EQ(g.vJointDefault, s.configuration.vJointDefault);
    EXPECT_EQ(g.aJointDefault, s.configuration.aJointDefault);
    EXPECT_EQ(g.vToolDefault, s.configuration.vToolDefault);
    EXPECT_EQ(g.aToolDefault, s.configuration.aToolDefault);
    EXPECT_EQ(g.eqRadius, s.configuration.eqRadius);
    EXPECT_EQ(g.dhA, s.configuration.dhA);
    EXPECT_EQ(g.dhD, s.configuration.dhD);
    EXPECT_EQ(g.dhAlpha, s.configuration.dhAlpha);
    EXPECT_EQ(g.dhTheta, s.configuration.dhTheta);
    EXPECT_EQ(g.masterboardVersion, s.configuration.masterboardVersion);
    EXPECT_EQ(g.controllerBoxType, s.configuration.controllerBoxType);
    EXPECT_EQ(g.robotType, s.configuration.robotType);
    EXPECT_EQ(g.robotSubType, s.configuration.robotSubType);
    EXPECT_EQ(int(c.robotType()), s.configuration.robotType);
    EXPECT_EQ(int(c.robotSubType()), s.configuration.robotSubType);

    auto const& f = c.forceModeData;
    EXPECT_EQ(f.fx, s.forceMode.wrench[0]);
    EXPECT_EQ(f.fy, s.forceMode.wrench[1]);
    EXPECT_EQ(f.fz, s.forceMode.wrench[2]);
    EXPECT_EQ(f.frx, s.forceMode.wrench[3]);
    EXPECT_EQ(f.fry, s.forceMode.wrench[4]);
    EXPECT_EQ(f.frz, s.forceMode.wrench[5]);
    EXPECT_EQ(f.robotDexterity, s.forceMode.robotDexterity);

    EXPECT_EQ(c.additionalInfo.teachButtonPressed, s.additional.teachButtonPressed);
    EXPECT_EQ(c.additionalInfo.teachButtonEnabled, s.additional.teachButtonEnabled);
    EXPECT_EQ(c.additionalInfo.ioEnabledFreedrive, s.additional.ioEnabledFreedrive);
}

TEST_F(PrimaryParserTest, DefaultsStandForNoDataYet)
{
    EXPECT_EQ(client.robotType(), UR::RobotType::Invalid);
    EXPECT_EQ(client.robotSubType(), UR::RobotSubType::Invalid);
    EXPECT_EQ(client.robotModeData.robotMode, 255);
    EXPECT_EQ(client.robotModeData.controlMode, 255);
    EXPECT_EQ(client.masterboardData.safetyMode, 11);
    EXPECT_EQ(client.kinematicsData.calibrationStatus, 3u);
    EXPECT_EQ(client.programLabelId, 0);
    EXPECT_TRUE(client.programLabel.empty());
    EXPECT_EQ(client.q_actual(), std::vector<double>(6, 0.0));
}

TEST_F(PrimaryParserTest, EveryFieldOfEveryRecordRoundTrips)
{
    SignalLog sigs(client);
    for (int seed : {1, 2}) {
        SCOPED_TRACE(seed);
        PrimaryState const state = distinctState(seed);
        feed(wire::robotState(state));
        EXPECT_TRUE(buffer.isEmpty());
        expectRecordsEqual(client, state);
    }
    // Signals in stream order: robot mode (0), masterboard (3), configuration (6).
    EXPECT_EQ(sigs.text, "RMCRMC");
}

TEST_F(PrimaryParserTest, IncompleteMessagesWaitAndCompleteOnesAreHandledAtOnce)
{
    PrimaryState const state = distinctState(1);
    QByteArray const one = wire::robotStateOf(state, {P::RobotMode});
    SignalLog sigs(client);

    for (int n : {1, 2, 3, 4, 5, one.size() - 1}) {
        buffer = one.left(n);
        client.updateData(buffer);
        EXPECT_EQ(buffer, one.left(n)) << n;
    }
    EXPECT_EQ(sigs.text, "");

    // Exactly one message buffered: handled without waiting for more.
    buffer = one;
    client.updateData(buffer);
    EXPECT_TRUE(buffer.isEmpty());
    EXPECT_EQ(sigs.text, "R");

    // Two and a half messages: two handled in order, the half stays in front.
    PrimaryState second = state;
    second.robotMode.timestamp = 77;
    QByteArray const two = wire::robotStateOf(second, {P::RobotMode, P::Masterboard});
    QByteArray const third = wire::robotStateOf(distinctState(2), {P::Configuration});
    buffer = one + two + third.left(third.size() / 2);
    client.updateData(buffer);
    EXPECT_EQ(sigs.text, "RRRM");
    EXPECT_EQ(client.timestamp(), 77u);
    EXPECT_EQ(buffer, third.left(third.size() / 2));
    buffer.append(third.mid(third.size() / 2));
    client.updateData(buffer);
    EXPECT_EQ(sigs.text, "RRRMC");
    EXPECT_TRUE(buffer.isEmpty());
}

// A stream of everything the parser meets, cut into arrivals in different
// ways, gives the same state and the same sigs.
TEST_F(PrimaryParserTest, HowTheStreamIsCutChangesNothing)
{
    QByteArray stream;
    for (int seed = 1; seed <= 4; ++seed) {
        stream += wire::robotState(distinctState(seed));
        stream += wire::robotMessage(wire::kProgramLabel, wire::programLabel(seed, "label"));
        stream += wire::message(25, QByteArray(30, char(seed)));
        stream += wire::robotStateOf(distinctState(seed + 10), {P::Additional, P::RobotMode});
    }
    stream += wire::robotState(distinctState(9));

    UR::PrimaryClient reference;
    QByteArray referenceBuffer = stream;
    SignalLog referenceSignals(reference);
    reference.updateData(referenceBuffer);
    ASSERT_TRUE(referenceBuffer.isEmpty());
    expectRecordsEqual(reference, distinctState(9));

    std::mt19937 random(12345);
    std::vector<std::vector<int>> cuts = {{1}, {2}, {3}, {4}, {5}, {7}, {1000}};
    for (int i = 0; i < 5; ++i) {
        std::vector<int> cut;
        for (int k = 0; k < 200; ++k)
            cut.push_back(1 + int(random() % 300));
        cuts.push_back(cut);
    }
    for (auto const& cut : cuts) {
        SCOPED_TRACE(cut.front());
        UR::PrimaryClient chunked;
        SignalLog sigs(chunked);
        QByteArray chunkBuffer;
        feedInPieces(chunked, chunkBuffer, stream, cut);
        EXPECT_TRUE(chunkBuffer.isEmpty());
        EXPECT_EQ(sigs.text, referenceSignals.text);
        expectRecordsEqual(chunked, distinctState(9));
        EXPECT_EQ(chunked.programLabelId, 4);
        EXPECT_EQ(chunked.programLabel, "label");
    }
    EXPECT_TRUE(log().empty());
}

TEST_F(PrimaryParserTest, SubPackagesAreDispatchedByTypeAndLength)
{
    PrimaryState const state = distinctState(1);
    SignalLog sigs(client);

    // Unknown types (9 and above) are skipped; the ones after them are read.
    // A payload longer than its record fills the record from its start, and
    // the walk goes on after the declared length.
    QByteArray longRobotMode = wire::subPackage(state, P::RobotMode).mid(5) + QByteArray(7, '\x55');
    QByteArray body = wire::subPackage(9, QByteArray(20, '\x10')) +
                      wire::subPackage(0, longRobotMode) + wire::subPackage(200, QByteArray()) +
                      wire::subPackage(state, P::Additional);
    feed(wire::message(wire::kRobotStateMessage, body));
    EXPECT_TRUE(buffer.isEmpty());
    EXPECT_EQ(sigs.text, "R");
    EXPECT_EQ(client.robotModeData.timestamp, state.robotMode.timestamp);
    EXPECT_EQ(client.robotModeData.targetSpeedFractionLimit,
              state.robotMode.targetSpeedFractionLimit);
    EXPECT_EQ(client.additionalInfo.teachButtonPressed, 1);
    EXPECT_EQ(client.additionalInfo.ioEnabledFreedrive, 1);

    // The robot-mode signal comes for every robot-mode sub-package, changed
    // or not; a receiver sees that record complete and the later ones of the
    // same message still old.
    double speedSeen = -1;
    std::uint8_t safetySeen = 0;
    QObject::connect(&client, &UR::PrimaryClientBase::robotModeDataUpdated, [&] {
        speedSeen = client.robotModeData.targetSpeedFractionLimit;
        safetySeen = client.masterboardData.safetyMode;
    });
    PrimaryState changed = state;
    changed.robotMode.targetSpeedFractionLimit = 0.25;
    changed.masterboard.safetyMode = 5;
    feed(wire::robotStateOf(changed, {P::RobotMode, P::Masterboard}));
    feed(wire::robotStateOf(changed, {P::RobotMode}));
    EXPECT_EQ(sigs.text, "RRMR");
    EXPECT_EQ(speedSeen, 0.25);
    EXPECT_EQ(safetySeen, 5); // from the second message, after the first stored it
    EXPECT_EQ(client.masterboardData.safetyMode, 5);
}

TEST_F(PrimaryParserTest, OtherMessagesAndProgramLabels)
{
    PrimaryState const state = distinctState(1);
    feed(wire::robotState(state));
    SignalLog sigs(client);

    // Message types other than 16 and 20, and robot message types other than
    // 1, change nothing and are consumed.
    feed(wire::message(5, wire::subPackage(distinctState(2), P::RobotMode).mid(0)));
    feed(wire::message(0, QByteArray()));
    feed(wire::robotMessage(3, wire::programLabel(99, "not a label")));
    EXPECT_TRUE(buffer.isEmpty());
    EXPECT_EQ(sigs.text, "");
    expectRecordsEqual(client, state);
    EXPECT_EQ(client.programLabelId, 0);

    feed(wire::robotMessage(wire::kProgramLabel, wire::programLabel(-42, "Move to home")));
    EXPECT_EQ(client.programLabelId, -42);
    EXPECT_EQ(client.programLabel, "Move to home");

    // The label ends at the first NUL byte, or at the message's end.
    QByteArray withNul = wire::programLabel(7, QByteArray("first\0second", 12));
    feed(wire::robotMessage(wire::kProgramLabel, withNul));
    EXPECT_EQ(client.programLabelId, 7);
    EXPECT_EQ(client.programLabel, "first");
    QByteArray unterminated = wire::programLabel(8, "to the end");
    unterminated.chop(1);
    feed(wire::robotMessage(wire::kProgramLabel, unterminated));
    EXPECT_EQ(client.programLabelId, 8);
    EXPECT_EQ(client.programLabel, "to the end");
    feed(wire::robotMessage(wire::kProgramLabel, wire::programLabel(9, "")));
    EXPECT_EQ(client.programLabelId, 9);
    EXPECT_EQ(client.programLabel, "");
    EXPECT_TRUE(log().empty());
}

// Each malformed case is followed by a sound message, which must be read:
// the parser consumes the bad bytes, never reads past what it received and
// finds the framing again.
struct MalformedCase
{
    char const* name;
    QByteArray bytes;
    // Data sigs the malformed bytes themselves give.
    std::string expected;
};

std::vector<MalformedCase> malformedCases()
{
    PrimaryState poison = distinctState(5);
    poison.robotMode.timestamp = 666;
    // A body made of sound sub-packages, behind a header whose length lies.
    QByteArray const body = wire::robotStateOf(poison, {P::RobotMode, P::Masterboard}).mid(5);
    QByteArray const mode = wire::subPackage(poison, P::RobotMode);
    QByteArray const board = wire::subPackage(poison, P::Masterboard);
    QByteArray const modePayload = mode.mid(5);
    auto state = [](QByteArray const& b) { return wire::message(wire::kRobotStateMessage, b); };
    auto badLength = [&](std::int32_t length) {
        return wire::messageWithLength(length, wire::kRobotStateMessage, body);
    };
    auto badSub = [&](std::int32_t length) {
        return state(mode + wire::subPackageWithLength(length, 3, board.mid(5)) + mode);
    };
    std::vector<MalformedCase> cases = {
        {"message length 0", badLength(0), ""},
        {"message length 1", badLength(1), ""},
        {"message length 4", badLength(4), ""},
        {"message length -1", badLength(-1), ""},
        {"message length INT_MIN", badLength(INT_MIN), ""},
        {"message length over the cap", badLength(UR::PrimaryClient::kMaxMessageLength + 1), ""},
        {"message length INT_MAX", badLength(INT_MAX), ""},
        {"message length 0, nothing behind", wire::messageWithLength(0, 16, {}), ""},
        // The walk stops at the bad sub-package; what came before it stays.
        {"sub-package length 0", badSub(0), "R"},
        {"sub-package length 3", badSub(3), "R"},
        {"sub-package length 4", badSub(4), "R"},
        {"sub-package length -5", badSub(-5), "R"},
        {"sub-package one byte past the message end",
         state(mode + wire::subPackageWithLength(board.size() + 1, 3, board.mid(5))), "R"},
        {"sub-package far past the message end", badSub(100000), "R"},
        {"sub-package length huge", badSub(INT_MAX), "R"},
        {"sub-package header cut off", state(mode + QByteArray("\0\0\0", 3)), "R"},
        // Short payloads are skipped, the walk goes on.
        {"short robot mode", state(wire::subPackage(0, modePayload.left(40)) + board), "M"},
        {"short joints", state(wire::subPackage(1, QByteArray(245, '\1')) + mode), "R"},
        {"short tool", state(wire::subPackage(2, QByteArray(31, '\1')) + mode), "R"},
        {"short masterboard", state(wire::subPackage(3, board.mid(5, 62)) + mode), "R"},
        {"short cartesian", state(wire::subPackage(4, QByteArray(95, '\1')) + mode), "R"},
        {"short kinematics", state(wire::subPackage(5, QByteArray(219, '\1')) + mode), "R"},
        {"short configuration", state(wire::subPackage(6, QByteArray(439, '\1')) + mode), "R"},
        {"short force mode", state(wire::subPackage(7, QByteArray(55, '\1')) + mode), "R"},
        {"short additional info", state(wire::subPackage(8, QByteArray(2, '\1')) + mode), "R"},
        {"empty robot-mode payload", state(wire::subPackage(0, QByteArray()) + mode), "R"},
        // Robot messages shorter than what is read from them.
        {"robot message of 5 bytes", wire::message(wire::kRobotMessage, {}), ""},
        {"robot message of 14 bytes", wire::message(wire::kRobotMessage, QByteArray(9, '\1')), ""},
        {"program label without id", wire::robotMessage(1, QByteArray(3, '\1')), ""},
        // Unknown types are not errors, but belong to the same table.
        {"unknown message type", wire::message(99, body), ""},
        {"unknown sub-package type", state(wire::subPackage(42, modePayload) + mode), "R"},
    };
    return cases;
}

TEST_F(PrimaryParserTest, MalformedLengthsAreSurvived)
{
    PrimaryState const sound = distinctState(3);
    QByteArray const after =
        wire::robotState(sound) + wire::robotMessage(1, wire::programLabel(31, "after"));
    for (auto const& c : malformedCases()) {
        for (int piece : {0, 1, 3}) {
            SCOPED_TRACE(testing::Message() << c.name << ", pieces of " << piece);
            UR::PrimaryClient fresh;
            SignalLog sigs(fresh);
            QByteArray bytes = c.bytes + after;
            QByteArray input;
            feedInPieces(fresh, input, bytes, piece == 0 ? std::vector<int>{} : std::vector<int>{piece});
            EXPECT_TRUE(input.isEmpty());
            EXPECT_EQ(sigs.text, c.expected + "RMC");
            expectRecordsEqual(fresh, sound);
            EXPECT_EQ(fresh.programLabelId, 31);
            EXPECT_EQ(fresh.programLabel, "after");
        }
    }
}

TEST_F(PrimaryParserTest, MalformedDataIsLoggedOnceUntilSoundDataReturns)
{
    QByteArray const bad = wire::messageWithLength(2, 16, QByteArray(50, '\0'));
    feed(bad + bad);
    EXPECT_EQ(log().size(), 1u);
    EXPECT_TRUE(logged("malformed"));
    feed(wire::robotState(distinctState(1)));
    feed(bad);
    EXPECT_EQ(log().size(), 2u);
}

// A signal receiver that appends to the buffer, as a nested arrival does,
// while the parse is under way: every message is still read once, in order.
TEST_F(PrimaryParserTest, BytesAppendedDuringDispatchAreTakenUpInOrder)
{
    std::vector<QByteArray> pending;
    for (int seed = 1; seed <= 5; ++seed) {
        PrimaryState s = distinctState(seed);
        s.robotMode.timestamp = std::uint64_t(seed);
        pending.push_back(wire::robotState(s));
    }
    std::vector<std::uint64_t> seen;
    QObject::connect(&client, &UR::PrimaryClientBase::robotModeDataUpdated, [&] {
        seen.push_back(client.timestamp());
        if (!pending.empty()) {
            buffer.append(pending.front());
            pending.erase(pending.begin());
        }
    });
    buffer = pending.front();
    pending.erase(pending.begin());
    client.updateData(buffer);
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
    EXPECT_TRUE(buffer.isEmpty());
}

// A receiver during whose nested event loop the link was made again: the
// buffer now holds the new link's bytes, which are read whole.
TEST_F(PrimaryParserTest, ABufferReplacedDuringDispatchIsReadFromItsStart)
{
    PrimaryState oldState = distinctState(1);
    oldState.robotMode.timestamp = 10;
    PrimaryState newState = distinctState(2);
    newState.robotMode.timestamp = 20;
    bool replaced = false;
    QObject::connect(&client, &UR::PrimaryClientBase::robotModeDataUpdated, [&] {
        if (!replaced) {
            replaced = true;
            buffer = wire::robotState(newState);
        }
    });
    buffer = wire::robotState(oldState) + wire::robotState(oldState).left(100);
    client.updateData(buffer);
    EXPECT_TRUE(buffer.isEmpty());
    expectRecordsEqual(client, newState);
}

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
        QObject::connect(&c, &UR::PrimaryClientBase::dataUpdated, [&] { ++arrivals; });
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
