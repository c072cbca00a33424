#include "primaryclienttestsupport.h"

#include <gtest/gtest.h>

// The robot-state parser, fed directly with bytes made by the controller
// stand-in's own encoder.

namespace {

using namespace primaryclienttest;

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
    QObject context; // the lambda below ends with it, before the locals it uses
    QObject::connect(&client, &UR::PrimaryClientBase::robotModeDataUpdated, &context, [&] {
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
            feedInPieces(fresh, input, bytes,
                         piece == 0 ? std::vector<int>{} : std::vector<int>{piece});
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
    QObject context; // the lambda below ends with it, before the locals it uses
    QObject::connect(&client, &UR::PrimaryClientBase::robotModeDataUpdated, &context, [&] {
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
    QObject context; // the lambda below ends with it, before the locals it uses
    QObject::connect(&client, &UR::PrimaryClientBase::robotModeDataUpdated, &context, [&] {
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

} // namespace
