// The RTDE client without a controller: the receive scan fed with bytes, the
// framing helpers, the output and input setup answers, the error table, and
// what every operation does while disconnected. The same client against the
// controller stand-in is in rtdeclientsession_test.cpp.

#include "rtdeclientprotocolv1.h"

#include "repeatedlines.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDataStream>
#include <QElapsedTimer>

#include <array>
#include <string>
#include <vector>

using namespace UR;
using testsupport::LogCapture;
using Out = RTDEOutputRegisterType;
using In = RTDEInputRegisterType;

namespace {

// A package as the controller frames it: size (header included), type,
// payload.
QByteArray frame(quint8 type, QByteArray const& payload)
{
    QByteArray bytes;
    int const size = payload.size() + 3;
    bytes.append(static_cast<char>((size >> 8) & 0xff));
    bytes.append(static_cast<char>(size & 0xff));
    bytes.append(static_cast<char>(type));
    return bytes + payload;
}

QByteArray text(char const* s)
{
    return QByteArray(s);
}

// The hand-guiding server's five outputs and the controller's answer to them.
std::vector<Out> const serverOutputs = {Out::actual_q, Out::target_qd, Out::actual_TCP_pose,
                                        Out::actual_TCP_force, Out::runtime_state};
QStringList const serverNames = {"actual_q", "target_qd", "actual_TCP_pose", "actual_TCP_force",
                                 "runtime_state"};
QByteArray const serverTypes = "VECTOR6D,VECTOR6D,VECTOR6D,VECTOR6D,UINT32";

// A data package payload for the five outputs, written with Qt's own stream:
// vector k holds base + 10 k + element, and runtime_state is `state`.
QByteArray serverPayload(double base, quint32 state)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setByteOrder(QDataStream::BigEndian);
    out.setFloatingPointPrecision(QDataStream::DoublePrecision);
    for (int k = 0; k < 4; ++k) {
        for (int e = 0; e < 6; ++e) {
            out << base + 10.0 * k + e;
        }
    }
    out << state;
    return bytes;
}

// Exposes the protected scan and answer decoders, and counts newData.
class Client : public RTDEClientProtocolV1
{
public:
    Client()
    {
        QObject::connect(this, &RTDEClientBase::newData, &context, [this] {
            ++newDataCount;
            // What a reader sees at the moment of the signal.
            seenFirst.push_back(getOutputData().at(0u)->toVector6D().value[0]);
        });
    }

    using RTDEClientBase::recv;
    using RTDEClientBase::unpackControllerVersion;
    using RTDEClientBase::unpackPausePackage;
    using RTDEClientBase::unpackProtocolVersion;
    using RTDEClientBase::unpackStartPackage;

    void feed(QByteArray const& bytes) { receiveBytes(bytes.constData(), bytes.size()); }
    // Puts bytes in the receive buffer without scanning them, as they are
    // when a request starts to wait for its answer.
    void buffer(QByteArray const& bytes) { receiveBuffer.append(bytes); }

    bool setUpServerRecipe() { return unpackSetupOutputPackage(serverTypes, serverNames); }
    double value(Out output, int element) const
    {
        return getOutputData().at(output)->toVector6D().value[element];
    }
    quint32 runtimeState() const
    {
        return getOutputData().at(Out::runtime_state)->toUInt32().value;
    }

    int newDataCount = 0;
    std::vector<double> seenFirst;
    QObject context; // declared last: the lambdas connected through it end first
};

class RTDEScanTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(client.setUpServerRecipe()); }

    QByteArray data(double base, quint32 state = 1)
    {
        return frame(RTDEClientBase::DataPackage, serverPayload(base, state));
    }

    LogCapture log;
    Client client;
};

TEST_F(RTDEScanTest, DataPackageUpdatesEveryOutputInRecipeOrder)
{
    client.feed(data(100.0, 4));
    ASSERT_EQ(client.newDataCount, 1);
    EXPECT_DOUBLE_EQ(client.value(Out::actual_q, 0), 100.0);
    EXPECT_DOUBLE_EQ(client.value(Out::actual_q, 5), 105.0);
    EXPECT_DOUBLE_EQ(client.value(Out::target_qd, 0), 110.0);
    EXPECT_DOUBLE_EQ(client.value(Out::actual_TCP_pose, 3), 123.0);
    EXPECT_DOUBLE_EQ(client.value(Out::actual_TCP_force, 5), 135.0);
    EXPECT_EQ(client.runtimeState(), 4u);
    EXPECT_EQ(client.bufferedByteCount(), 0);
}

TEST_F(RTDEScanTest, TwoPackagesInOneReadAreHandledInOrder)
{
    client.feed(data(1.0) + data(2.0));
    EXPECT_EQ(client.newDataCount, 2);
    EXPECT_EQ(client.seenFirst, (std::vector<double>{1.0, 2.0}));
}

// TCP may cut a package anywhere: each cut leaves the first part buffered
// until the rest arrives, and no package is lost.
TEST_F(RTDEScanTest, PackageSplitAtAnyByteIsDecodedOnceWhole)
{
    QByteArray const whole = data(7.0) + data(8.0);
    for (int cut = 1; cut < whole.size(); ++cut) {
        Client fresh;
        ASSERT_TRUE(fresh.setUpServerRecipe());
        fresh.feed(whole.left(cut));
        fresh.feed(whole.mid(cut));
        ASSERT_EQ(fresh.seenFirst, (std::vector<double>{7.0, 8.0})) << "cut at " << cut;
        ASSERT_EQ(fresh.bufferedByteCount(), 0);
    }
}

TEST_F(RTDEScanTest, ByteByByteArrivalLosesNothing)
{
    QByteArray const stream = data(1.0) + frame('M', text("\x02hi\x01x\x03")) + data(2.0);
    for (char c : stream) {
        client.feed(QByteArray(1, c));
    }
    EXPECT_EQ(client.seenFirst, (std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(log.size(), 0) << "no header is mistaken for an unknown one";
}

TEST_F(RTDEScanTest, OneOrTwoBytesWaitForMore)
{
    client.feed(data(3.0).left(1));
    EXPECT_EQ(client.bufferedByteCount(), 1);
    client.feed(data(3.0).mid(1, 1));
    EXPECT_EQ(client.bufferedByteCount(), 2);
    EXPECT_EQ(client.newDataCount, 0);
    client.feed(data(3.0).mid(2));
    EXPECT_EQ(client.newDataCount, 1);
}

// Bytes that cannot start a package are dropped one at a time until a
// package starts; an unknown type is logged.
TEST_F(RTDEScanTest, InvalidHeadersAreSkippedUpToTheNextPackage)
{
    struct Case
    {
        char const* what;
        QByteArray junk;
        int unknownTypeLines; // at least this many lines
    };
    std::vector<Case> const cases = {
        {"unknown type with a fitting size", QByteArray::fromHex("000442ee"), 1},
        {"type 0", QByteArray::fromHex("000300"), 1},
        {"size 0 of a data package", QByteArray::fromHex("000055"), 0},
        {"size 1", QByteArray::fromHex("000155"), 0},
        {"size 2 of a start answer", QByteArray::fromHex("000253"), 0},
    };
    std::string const unknown = "RTDEClient: Unknow package type ";
    for (Case const& c : cases) {
        int const before = log.countStartingWith(unknown);
        Client fresh;
        ASSERT_TRUE(fresh.setUpServerRecipe());
        fresh.feed(c.junk + data(5.0));
        EXPECT_EQ(fresh.seenFirst, (std::vector<double>{5.0})) << c.what;
        EXPECT_GE(log.countStartingWith(unknown) - before, c.unknownTypeLines) << c.what;
        EXPECT_EQ(fresh.bufferedByteCount(), 0) << c.what;
    }
    int const before = log.count(unknown + "66");
    client.feed(QByteArray::fromHex("000442ee"));
    EXPECT_EQ(log.count(unknown + "66") - before, 1);

    // An unknown type that declares more bytes than are buffered (here 255,
    // and so do the two headers read at the next bytes) is dropped without a
    // line.
    Client quiet;
    ASSERT_TRUE(quiet.setUpServerRecipe());
    int const lines = log.countStartingWith(unknown);
    quiet.feed(QByteArray::fromHex("00ff42") + data(6.0));
    EXPECT_EQ(quiet.seenFirst, (std::vector<double>{6.0}));
    EXPECT_EQ(log.countStartingWith(unknown) - lines, 0);
    EXPECT_EQ(quiet.bufferedByteCount(), 0);
}

// A controller that keeps sending packages of a type this client does not
// know: the line comes the first time for each type, then at most once an
// interval with the count of those left out; another type is told at once.
TEST_F(RTDEScanTest, PackagesOfAnUnknownTypeOverAndOverAreToldThenBounded)
{
    std::chrono::milliseconds const interval{1000};
    client.setRepeatedLineInterval(interval);
    double base = 0.0;
    auto const feedUnknown = [&](quint8 type) {
        base += 1.0;
        client.feed(frame(type, "ab") + data(base));
        return !client.seenFirst.empty() && client.seenFirst.back() == base;
    };
    testsupport::RepeatedLineRow const row{"a package of type 88 before each data package",
                                           QStringLiteral("RTDEClient: Unknow package type 88"),
                                           [&] { return feedUnknown('X'); },
                                           1,
                                           QStringLiteral("RTDEClient: Unknow package type 89"),
                                           [&] { return feedUnknown('Y'); }};
    testsupport::expectBoundedRepeats(row, interval);
}

// Payloads that hold the codes of known types behind two bytes that would
// make a large size: nothing inside a package of an unknown type, nor inside
// bytes met out of step, may be taken for a header that then waits for its
// declared bytes and swallows the sound packages behind it.
TEST_F(RTDEScanTest, KnownTypeCodesInsidePayloadsStartNoPackage)
{
    // A data header declaring 65535 bytes, a text message of 1000 bytes and
    // a start answer; in step, also a data header of exactly the recipe's
    // size (out of step such a header is a package: it is the one sign of
    // the stream that there is).
    QByteArray const binary = QByteArray::fromHex("ffff55"
                                                  "03e84d"
                                                  "000453"
                                                  "01");
    QByteArray const inStep = QByteArray::fromHex("00c755") + binary;
    QByteArray const textual = text("Program PAUSED: U S V v M O I P, Ux USB");
    struct Case
    {
        char const* what;
        QByteArray stream;
        int unknownLines;
    };
    std::vector<Case> const cases = {
        // In step: the unknown package is skipped whole.
        {"unknown package with binary payload", frame('X', inStep) + data(5.0) + data(6.0), 1},
        {"unknown package with text payload", frame('X', textual) + data(5.0) + data(6.0), 1},
        // Out of step (an impossible size first): each header is judged by
        // the size its type can have.
        {"binary out of step", QByteArray::fromHex("000153") + binary + data(5.0) + data(6.0), -1},
        {"text out of step", QByteArray::fromHex("000153") + textual + data(5.0) + data(6.0), -1},
        // A data package of another size met out of step is not taken; the
        // data behind it is.
        {"short data out of step",
         QByteArray::fromHex("000153") + frame('U', QByteArray::fromHex("ffff55")) + data(5.0) +
             data(6.0),
         -1},
    };
    std::string const unknown = "RTDEClient: Unknow package type ";
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Client fresh;
        ASSERT_TRUE(fresh.setUpServerRecipe());
        int const before = log.countStartingWith(unknown);
        fresh.feed(c.stream);
        EXPECT_EQ(fresh.seenFirst, (std::vector<double>{5.0, 6.0}));
        EXPECT_EQ(fresh.bufferedByteCount(), 0);
        if (c.unknownLines >= 0) {
            EXPECT_EQ(log.countStartingWith(unknown) - before, c.unknownLines);
        }
    }
}

// An unknown package whose end has not arrived cannot be skipped whole: the
// scan goes out of step through its payload, and the data behind it is
// still found, in the read that brings it.
TEST_F(RTDEScanTest, UnknownPackageCutOffThenDataIsFoundWhenItArrives)
{
    QByteArray const unknownPackage = frame('X', QByteArray::fromHex("ffff55"
                                                                     "03e84d") +
                                                     text("U S V P"));
    client.feed(unknownPackage.left(7));
    EXPECT_EQ(client.newDataCount, 0);
    client.feed(unknownPackage.mid(7) + data(5.0));
    EXPECT_EQ(client.seenFirst, (std::vector<double>{5.0}));
    EXPECT_EQ(client.bufferedByteCount(), 0);
    // Back in step: an unknown package is skipped whole again.
    client.feed(frame('X', QByteArray::fromHex("ffff55")) + data(6.0));
    EXPECT_EQ(client.seenFirst, (std::vector<double>{5.0, 6.0}));
}

// Out of step, an answer is taken only when it is the awaited one and has
// its answer's size.
TEST_F(RTDEScanTest, AnswerOutOfStepIsTakenOnlyWhenAwaitedAndOfItsSize)
{
    QByteArray const version = frame('v', QByteArray::fromHex("00000003000000"
                                                              "0f0000000700019edb"));
    client.buffer(QByteArray::fromHex("000153") + frame('S', text("\x01")) + version);
    EXPECT_EQ(client.recv(RTDEClientBase::ControllerVersionPackage).size(), 16);
    EXPECT_EQ(client.bufferedByteCount(), 0);

    client.buffer(QByteArray::fromHex("000153") + frame('S', text("\x01\x01")) +
                  frame('S', text("\x01")));
    EXPECT_EQ(client.recv(RTDEClientBase::StartPackage), text("\x01"))
        << "the two-byte start answer is not taken";
}

TEST_F(RTDEScanTest, PackagesNobodyAwaitsAreDroppedWhole)
{
    // A text message from the controller and a stale start answer, each
    // with payload bytes that would look like a header.
    client.feed(frame('M', QByteArray::fromHex("0003550100")) + frame('S', text("\x01")) +
                data(9.0));
    EXPECT_EQ(client.seenFirst, (std::vector<double>{9.0}));
    EXPECT_EQ(log.size(), 0);
}

TEST_F(RTDEScanTest, DataOfAnotherLengthChangesNothing)
{
    client.feed(data(1.0));
    QByteArray const longer = serverPayload(2.0, 2) + QByteArray(1, '\0');
    QByteArray const shorter = serverPayload(3.0, 3).left(195);
    client.feed(frame('U', longer) + frame('U', shorter) + frame('U', QByteArray()));
    EXPECT_EQ(client.newDataCount, 1);
    EXPECT_DOUBLE_EQ(client.value(Out::actual_q, 0), 1.0);
    EXPECT_EQ(client.runtimeState(), 1u);
}

// A reader of newData looks values up by name: with no recipe standing
// there is nothing to look up, so nothing is announced.
TEST(RTDEScanWithoutRecipe, DataIsNotAnnounced)
{
    Client client;
    int announced = 0;
    QObject context; // the lambda below ends with it, before the locals it uses
    QObject::connect(&client, &RTDEClientBase::newData, &context, [&] { ++announced; });
    client.feed(frame('U', QByteArray()) + frame('U', serverPayload(1.0, 1)));
    EXPECT_EQ(announced, 0);
    EXPECT_EQ(client.bufferedByteCount(), 0);
}

TEST_F(RTDEScanTest, AwaitedAnswerBehindDataIsFoundAndLaterDataStaysBuffered)
{
    QByteArray const answerPackage = frame('v', QByteArray(16, '\x01'));
    QByteArray const after = data(2.0);
    client.buffer(data(1.0).left(150));
    EXPECT_TRUE(client.recv(RTDEClientBase::ControllerVersionPackage).isEmpty());
    EXPECT_EQ(client.bufferedByteCount(), 150) << "a partial package waits";
    client.buffer(data(1.0).mid(150) + answerPackage.left(10));
    EXPECT_TRUE(client.recv(RTDEClientBase::ControllerVersionPackage).isEmpty());
    EXPECT_EQ(client.newDataCount, 1) << "the data ahead is announced";
    client.buffer(answerPackage.mid(10) + after.left(50));
    EXPECT_EQ(client.recv(RTDEClientBase::ControllerVersionPackage), QByteArray(16, '\x01'));
    EXPECT_EQ(client.bufferedByteCount(), 50) << "bytes behind the answer stay";
    client.feed(after.mid(50));
    EXPECT_EQ(client.seenFirst, (std::vector<double>{1.0, 2.0}));
}

// The first wait of every request dispatches buffered data: recv awaiting
// a data package always ends empty.
TEST_F(RTDEScanTest, RecvAwaitingDataEndsEmpty)
{
    client.feed(data(1.0).left(10));
    EXPECT_TRUE(client.recv(RTDEClientBase::DataPackage).isEmpty());
    client.feed(data(1.0).mid(10));
    EXPECT_TRUE(client.recv(RTDEClientBase::DataPackage).isEmpty());
    EXPECT_EQ(client.newDataCount, 1);
}

TEST(RTDEFraming, HeaderAndTypes)
{
    RTDEClientBase::PackageHeader const header =
        RTDEClientBase::unpackHeader(QByteArray::fromHex("00c755ff"));
    EXPECT_EQ(header.size, 199);
    EXPECT_EQ(header.type, 85);
    EXPECT_EQ(RTDEClientBase::unpackHeader(QByteArray::fromHex("ffff4d")).size, 65535);

    LogCapture log;
    std::string valid;
    for (int code = 0; code < 256; ++code) {
        if (RTDEClientBase::isValidPackageType(static_cast<quint8>(code))) {
            valid += static_cast<char>(code);
        }
    }
    EXPECT_EQ(valid, "IMOPSUVv");
    EXPECT_EQ(log.size(), 248);
    EXPECT_EQ(log.count("RTDEClient: Unknow package type 0"), 1);
    EXPECT_EQ(log.count("RTDEClient: Unknow package type 255"), 1);
}

TEST(RTDEFraming, SetupTexts)
{
    EXPECT_EQ(RTDEClientBase::encodeVariableNames({"actual_q", "runtime_state"}),
              QByteArray("actual_q,runtime_state"));
    EXPECT_EQ(RTDEClientBase::decodeTypeList(QByteArray("DOUBLE,,UINT8\0junk", 18), 0),
              (QStringList{"DOUBLE", "", "UINT8"}));
    EXPECT_EQ(RTDEClientBase::decodeTypeList(QByteArray(), 0), (QStringList{""}));
}

TEST(RTDEAnswers, OneByteAnswersAndControllerVersion)
{
    Client client;
    for (QByteArray const& yes : {QByteArray("\x01")}) {
        EXPECT_TRUE(client.unpackProtocolVersion(yes));
        EXPECT_TRUE(client.unpackStartPackage(yes));
        EXPECT_TRUE(client.unpackPausePackage(yes));
    }
    for (QByteArray const& no :
         {QByteArray(), QByteArray(1, '\0'), QByteArray(1, '\x02'), QByteArray("\x01\x01")}) {
        EXPECT_FALSE(client.unpackProtocolVersion(no));
        EXPECT_FALSE(client.unpackStartPackage(no));
        EXPECT_FALSE(client.unpackPausePackage(no));
    }
    ControllerVersion const v = client.unpackControllerVersion(QByteArray::fromHex("00000003"
                                                                                   "0000000f"
                                                                                   "00000007"
                                                                                   "00019edb"));
    EXPECT_EQ(v.major, 3u);
    EXPECT_EQ(v.minor, 15u);
    EXPECT_EQ(v.patch, 7u);
    EXPECT_EQ(v.build, 106203u);
    for (int size : {15, 17}) {
        ControllerVersion const w = client.unpackControllerVersion(QByteArray(size, '\x01'));
        EXPECT_EQ(w.major + w.minor + w.patch + w.build, 0u) << size;
    }
}

TEST(RTDEOutputSetup, ServerRecipe)
{
    Client client;
    ASSERT_TRUE(client.unpackSetupOutputPackage(serverTypes, serverNames));
    RTDEDataPackage const& outputs = client.getOutputData();
    EXPECT_EQ(outputs.recipeId(), 1);
    ASSERT_EQ(outputs.values().size(), 5u);
    EXPECT_EQ(outputs.byteSize, 196u);
    EXPECT_TRUE(outputs.at(Out::actual_TCP_force)->isVector6D());
    EXPECT_EQ(outputs.at(Out::actual_TCP_force)->registerName(), "actual_TCP_force");
    EXPECT_TRUE(outputs.at(Out::runtime_state)->isUInt32());
    // The text ends at a zero byte.
    ASSERT_TRUE(client.unpackSetupOutputPackage(serverTypes + QByteArray("\0xx", 3), serverNames));
    EXPECT_EQ(client.getOutputData().values().size(), 5u);
}

TEST(RTDEOutputSetup, FailuresLeaveNoRecipe)
{
    struct Case
    {
        char const* what;
        QByteArray answer;
        QStringList names;
    };
    QStringList const two = {"actual_q", "runtime_state"};
    std::vector<Case> const cases = {
        {"NOT_FOUND", "VECTOR6D,NOT_FOUND", two},
        {"fewer types", "VECTOR6D", two},
        {"more types", "VECTOR6D,UINT32,UINT32", two},
        {"type the factory does not hold", "VECTOR6D,FLOAT", two},
        {"type in another case", "vector6d,UINT32", two},
        {"the answer INVALID", "VECTOR6D,INVALID", two},
        {"no answer", QByteArray(), two},
        {"no outputs asked", QByteArray(), QStringList()},
    };
    for (Case const& c : cases) {
        Client client;
        ASSERT_TRUE(client.setUpServerRecipe());
        EXPECT_FALSE(client.unpackSetupOutputPackage(c.answer, c.names)) << c.what;
        EXPECT_EQ(client.getOutputData().recipeId(), 0) << c.what;
        EXPECT_TRUE(client.getOutputData().values().empty()) << c.what;
        EXPECT_EQ(client.getOutputData().byteSize, 0u) << c.what;
        // Data of the old recipe is not taken for the new one.
        client.feed(frame('U', serverPayload(1.0, 1)) + frame('U', QByteArray()));
        EXPECT_EQ(client.newDataCount, 0) << c.what;
    }
}

TEST(RTDEOutputSetup, SameOutputTwiceIsDecodedTwice)
{
    Client client;
    ASSERT_TRUE(
        client.unpackSetupOutputPackage("UINT32,UINT32", {"runtime_state", "runtime_state"}));
    client.feed(frame('U', QByteArray::fromHex("0000000200000003")));
    EXPECT_EQ(client.getOutputData().at(0u)->toUInt32().value, 2u);
    EXPECT_EQ(client.getOutputData().at(1u)->toUInt32().value, 3u);
    EXPECT_EQ(client.runtimeState(), 2u) << "the lookup finds the first";
}

TEST(RTDEInputSetup, AnswersToPackages)
{
    Client client;
    std::vector<In> const three = {In::input_double_register_0, In::input_int_register_1,
                                   In::input_bit_register_64};
    EXPECT_EQ(client.getVariablesTypeListFromInputSetupAnswer(QByteArray("\x05"
                                                                         "DOUBLE,IN_USE,BOOL\0",
                                                                         20)),
              (QStringList{"DOUBLE", "IN_USE", "BOOL"}));

    RTDEDataPackage package = client.unpackSetupInputPackage(QByteArray("\x05"
                                                                        "DOUBLE,IN_USE,BOOL"),
                                                             three);
    EXPECT_EQ(package.recipeId(), 5);
    ASSERT_EQ(package.values().size(), 3u);
    EXPECT_TRUE(package.at(0u)->isDouble());
    EXPECT_EQ(package.at(0u)->registerName(), "input_double_register_0");
    EXPECT_TRUE(package.at(1u)->isInvalid());
    EXPECT_TRUE(package.at(2u)->isBool());
    EXPECT_EQ(package.byteSize, 9u);

    struct Case
    {
        char const* what;
        QByteArray answer;
    };
    std::vector<Case> const empty = {
        {"recipe id 0", QByteArray("\0DOUBLE,INT32,BOOL", 18)},
        {"one byte", QByteArray("\x05")},
        {"no answer", QByteArray()},
        {"fewer types than registers", QByteArray("\x05"
                                                  "DOUBLE,INT32")},
        {"more types than registers", QByteArray("\x05"
                                                 "DOUBLE,INT32,BOOL,BOOL")},
    };
    for (Case const& c : empty) {
        RTDEDataPackage const p = client.unpackSetupInputPackage(c.answer, three);
        EXPECT_TRUE(p.values().empty()) << c.what;
        EXPECT_EQ(p.recipeId(), 0) << c.what;
    }
    EXPECT_TRUE(client.isValidRTDEValueType("DOUBLE"));
    EXPECT_FALSE(client.isValidRTDEValueType("IN_USE"));
    EXPECT_FALSE(client.isValidRTDEValueType("NOT_FOUND"));
    EXPECT_TRUE(client.isValidRTDEValueType("in_use")) << "exact comparison";
}

TEST(RTDEErrors, TableOfTexts)
{
    std::vector<std::pair<RTDEError, char const*>> const rows = {
        {NoError, "No Error"},
        {UnsupportedControllerVersion, "Unsupported Controller Version"},
        {UnsupportedProtocol, "Unsupported Protocol"},
        {WrongAnswerError, "Wrong Answer Error"},
        {NotConnectedError, "Not Connected Error"},
        {ConnectionError, "Connection Error"},
        {NotStartedError, "Not Started Error"},
        {NotPausedError, "Not Paused Error"},
    };
    ASSERT_EQ(RTDEClientBase::__RTDEErrorString.size(), rows.size());
    for (auto const& row : rows) {
        EXPECT_EQ(RTDEClientBase::__RTDEErrorString.at(row.first), row.second);
        EXPECT_EQ(static_cast<int>(row.first), &row - rows.data());
    }
    Client client;
    EXPECT_EQ(client.error(), NoError);
    EXPECT_EQ(client.errorString(), "No Error");
    EXPECT_EQ(RTDEClientBase::__RTDEPort, 30004);
}

// Nothing is sent, nothing waits, and the errors say why.
TEST(RTDEDisconnected, OperationsFailAtOnce)
{
    LogCapture log;
    Client client;
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(client.isConnected());
    EXPECT_FALSE(client.rtdeServerCanReceiveRequest());

    EXPECT_FALSE(client.sendStart());
    EXPECT_EQ(client.error(), NotConnectedError);
    EXPECT_EQ(client.errorString(), "Not Connected Error");
    EXPECT_FALSE(client.sendPause());
    EXPECT_EQ(client.error(), NotConnectedError);
    ControllerVersion const v = client.getControllerVersion();
    EXPECT_EQ(v.major + v.minor + v.patch + v.build, 0u);

    ASSERT_TRUE(client.setUpServerRecipe());
    EXPECT_FALSE(client.configureOutput(serverOutputs));
    EXPECT_FALSE(client.getOutputData().isValid());

    EXPECT_FALSE(client.sendMessage("hello", "test", RTDEWarningLevels::Info));
    RTDEDataPackage input = client.unpackSetupInputPackage(QByteArray("\x01"
                                                                      "DOUBLE"),
                                                           {In::input_double_register_0});
    EXPECT_FALSE(client.sendPackage(input));
    EXPECT_TRUE(client.getResolvedInputDoubleRegisters(3, 0).empty());
    EXPECT_TRUE(client.getResolvedInputInt32Registers(3, 0).empty());
    EXPECT_TRUE(client.getResolvedInputBitBooleanRegisters(3, 64).empty());
    EXPECT_EQ(client.error(), NotConnectedError) << "left in place";

    int disconnects = 0;
    QObject context; // the lambda below ends with it, before the locals it uses
    QObject::connect(&client, &RTDEClientBase::disconnected, &context, [&] { ++disconnects; });
    client.disconnectFromHost();
    EXPECT_EQ(disconnects, 0);
    EXPECT_LT(clock.elapsed(), 3000); // nothing waited for a socket
}

} // namespace
