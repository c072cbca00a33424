/*
 * Shared helpers for the primary client's tests, which build bytes with the controller simulator's
 * encoder, feed them to a UR::PrimaryClient and compare what it parsed. feedInPieces splits a
 * stream into successive arrivals on one buffer. distinctState gives a state whose fields all
 * differ, and expectRecordsEqual checks every parsed record and accessor against such a state.
 * SignalLog turns the client's data signals into a string of letters, and malformedCases pairs
 * each bad stream with the letters it should still yield. PrimaryParserTest holds the client, its
 * buffer and a log capture for one test.
 */
#pragma once

// What the tests of the primary client share: states in which every field
// has a value of its own, a record of the signals, the parser fixture and
// the malformed streams.

#include "controllersim.h"
#include "primaryencoder.h"
#include "testsupport.h"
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

namespace primaryclienttest {

using controllersim::PrimaryState;
using controllersim::PrimarySubPackage;
namespace wire = controllersim::primary;
using P = PrimarySubPackage;

// Feeds `bytes` to a client through its buffer in pieces of the given sizes
// (the last size repeats; none: all at once), as successive arrivals would.
inline void feedInPieces(UR::PrimaryClient& client, QByteArray& buffer, QByteArray const& bytes,
                         std::vector<int> const& pieces)
{
    // Example: 10 bytes with pieces {3, 4} go in as 3, 4 and 3 bytes; the third size repeats the
    // last one (4) and is cut to the 3 bytes left.
    int offset = 0;
    std::size_t i = 0;
    while (offset < bytes.size()) {
        // Index i is clamped to the last entry, so once the sizes run out the last one repeats;
        // with no sizes the whole stream is one piece.
        int n = pieces.empty() ? bytes.size() : pieces[std::min(i, pieces.size() - 1)];
        // A size of zero or less becomes 1, so offset always grows and the loop ends; an empty
        // stream never calls updateData.
        n = std::min(std::max(n, 1), bytes.size() - offset);
        // Each piece is appended to the same buffer and then handed to updateData, so it joins
        // whatever the buffer still holds, as bytes arriving on a socket would.
        buffer.append(bytes.mid(offset, n));
        client.updateData(buffer);
        offset += n;
        ++i;
    }
}

// The application the test main made.
inline QCoreApplication* application()
{
    // Returns the instance the test main created, or null if none exists; nothing is created here.
    return QCoreApplication::instance();
}

// A state in which every field has a value of its own, so that a field read
// from the wrong offset shows.
inline PrimaryState distinctState(int seed)
{
    // Each field takes the next value in a run starting at seed * 1000. Seed 1 gives 1001.125,
    // then 1002.25, then 1003.375.
    double v = seed * 1000.0;
    // Steps of 1.125 are multiples of 1/8, so these values stay exact in double and, while small,
    // in float. That is why expectRecordsEqual can compare them with plain EXPECT_EQ.
    auto next = [&v] { return v += 1.125; };
    PrimaryState s;
    auto& m = s.robotMode;
    // Every byte of this constant differs, so a timestamp read in the wrong byte order gives a
    // different number.
    m.timestamp = 0x0102030405060708ull + std::uint64_t(seed);
    m.realRobotConnected = true;
    m.realRobotEnabled = false;
    m.robotPowerOn = true;
    m.emergencyStopped = false;
    m.protectiveStopped = true;
    m.programRunning = true;
    m.programPaused = false;
    m.robotMode = 7;
    // Varies with the seed, so two states from different seeds differ here as well as in the
    // running values.
    m.controlMode = std::uint8_t(2 + seed);
    m.targetSpeedFraction = next();
    m.speedScaling = next();
    m.targetSpeedFractionLimit = next();
    // The joints get modes counting up from 200, one per joint, so swapped joints show in
    // jointMode too.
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
    // Each byte of the input and output words differs. The dedicated, configurable and tool slices
    // that expectRecordsEqual cuts from them therefore all differ.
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
    // Negated so that the offset can never be mistaken for the TCP pose itself.
    for (auto& x : s.cartesian.tcpOffset)
        x = -next();
    auto& k = s.kinematics;
    // Consecutive checksums: a shifted array shows as off by one.
    std::uint32_t sum = 0xDEAD0000u;
    for (auto& c : k.checksum)
        c = sum++;
    // The four DH arrays are filled one after the other from the same run, so no two elements are
    // equal.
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
    // The connections go through `context`, so they end when this object is destroyed and no
    // lambda can append to a text that is gone.
    explicit SignalLog(UR::PrimaryClient& client)
    {
        QObject::connect(&client, &UR::PrimaryClientBase::robotModeDataUpdated, &context,
                         [this] { text += 'R'; });
        QObject::connect(&client, &UR::PrimaryClientBase::masterboardDataUpdated, &context,
                         [this] { text += 'M'; });
        QObject::connect(&client, &UR::PrimaryClientBase::configurationDataUpdated, &context,
                         [this] { text += 'C'; });
    }
    // One letter per signal, in arrival order; compared against MalformedCase::expected.
    std::string text;
    QObject context; // declared last: the lambdas connected through it end first
};

class PrimaryParserTest : public ::testing::Test
{
protected:
    // The client is a member and is built before SetUp runs. Clearing the capture here therefore
    // drops whatever its construction logged.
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

    // True if any captured line contains `part` as a substring; false when nothing was logged.
    bool logged(char const* part) const
    {
        for (auto const& line : log())
            if (line.contains(QLatin1String(part)))
                return true;
        return false;
    }

    // The client under test. feed() passes it `buffer`, which persists across calls within one
    // test.
    UR::PrimaryClient client;
    QByteArray buffer;
    testlog::LogCapture capture;

    // The texts of every message written since the test began.
    std::vector<QString> log() const { return capture.texts(); }
};

// Checks each parsed record field by field, and the accessors built on them. Float fields are
// widened to double for the accessors, and still compare exactly because distinctState picks exact
// values.
inline void expectRecordsEqual(UR::PrimaryClient& c, PrimaryState const& s)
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

    // Six joints. Each accessor is checked at the same index as the record, so a joint shifted in
    // one but not the other shows.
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
    // Dedicated I/O is bits 0 to 7, configurable I/O bits 8 to 15, and tool I/O bits 16 and 17.
    // For seed 0 this gives dedicated 0x0F/0xF0, configurable 0xF0/0x0F and tool 3/0.
    EXPECT_EQ(c.dedicatedDigitalIO(), UR::DigitalIO(in & 0xFF, out & 0xFF, 8));
    EXPECT_EQ(c.configurableDigitalIO(), UR::DigitalIO((in >> 8) & 0xFF, (out >> 8) & 0xFF, 8));
    EXPECT_EQ(c.toolDigitalIO(), UR::DigitalIO((in >> 16) & 3, (out >> 16) & 3, 2));

    std::vector<double> const tcp(s.cartesian.tcp.begin(), s.cartesian.tcp.end());
    std::vector<double> const offset(s.cartesian.tcpOffset.begin(), s.cartesian.tcpOffset.end());
    EXPECT_EQ(c.TCP(), tcp);
    EXPECT_EQ(c.TCPOffset(), offset);
    // Only the first and last of the six pose values are checked through cartesianInfo; the whole
    // vectors are checked through TCP() and TCPOffset().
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

// One malformed stream: a name for the trace, the bytes, and the signal letters a SignalLog should
// record from them.
struct MalformedCase
{
    char const* name;
    QByteArray bytes;
    // Data sigs the malformed bytes themselves give.
    std::string expected;
};

inline std::vector<MalformedCase> malformedCases()
{
    // Timestamp 666 marks records parsed from the poison state, so they can be told apart from
    // records of another state.
    PrimaryState poison = distinctState(5);
    poison.robotMode.timestamp = 666;
    // A body made of sound sub-packages, behind a header whose length lies.
    QByteArray const body = wire::robotStateOf(poison, {P::RobotMode, P::Masterboard}).mid(5);
    QByteArray const mode = wire::subPackage(poison, P::RobotMode);
    QByteArray const board = wire::subPackage(poison, P::Masterboard);
    // Only the payload of the robot-mode sub-package, reused under other type codes and at cut
    // lengths.
    QByteArray const modePayload = mode.mid(5);
    // Wraps contents in a robot-state message whose header length matches them.
    auto state = [](QByteArray const& b) { return wire::message(wire::kRobotStateMessage, b); };
    auto badLength = [&](std::int32_t length) {
        return wire::messageWithLength(length, wire::kRobotStateMessage, body);
    };
    // A sound robot mode, a masterboard sub-package (type 3) with the given length, and another
    // robot mode. An expected "R" rather than "RR" shows that the walk stopped at the bad one.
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
    // Built fresh on each call, so a test may change the returned cases freely.
    return cases;
}

} // namespace primaryclienttest
