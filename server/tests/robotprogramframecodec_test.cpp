/*
 * Checks the robot program link's frame codec. A request is eight big-endian int32 values: the
 * count 7, a counter, and six torques scaled by 1e6. An answer is eight int32 values: the counter,
 * six targets scaled by 1e6, and a gain. Frames are built and read back with local byte helpers,
 * so the codec is measured against a separate encoding. RequestReader is driven through feed or
 * readFrom, and each call reports at most one request along with counts of bytes it dropped or
 * discarded. The last tests run the reader inside a readyRead slot over a real loopback TCP
 * connection.
 */
#include "robotprogramframecodec.h"

#include <QBuffer>
#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

using Codec = RobotProgramFrameCodec;

namespace {

// The test's own big-endian form of the frames, written out byte by byte.
QByteArray frame(std::vector<std::int32_t> const& values)
{
    QByteArray bytes;
    for (std::int32_t v : values) {
        // Converting to unsigned first makes the shifts well defined for negative values: -1
        // becomes 0xFFFFFFFF and yields four 0xFF bytes.
        auto const u = static_cast<std::uint32_t>(v);
        bytes.append(static_cast<char>((u >> 24) & 0xFF));
        bytes.append(static_cast<char>((u >> 16) & 0xFF));
        bytes.append(static_cast<char>((u >> 8) & 0xFF));
        bytes.append(static_cast<char>(u & 0xFF));
    }
    return bytes;
}

// The caller must supply at least 4 * count bytes, since nothing here checks the length.
std::vector<std::int32_t> integers(char const* bytes, int count)
{
    std::vector<std::int32_t> values;
    for (int i = 0; i < count; ++i) {
        // Reading through unsigned char stops bytes at or above 0x80 from sign-extending before
        // the shift.
        auto const* b = reinterpret_cast<unsigned char const*>(bytes + 4 * i);
        std::uint32_t const u = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) |
                                (std::uint32_t(b[2]) << 8) | std::uint32_t(b[3]);
        values.push_back(static_cast<std::int32_t>(u));
    }
    return values;
}

// Builds a complete 32-byte request; with torque0 left at 0, the six torques decode to 0, -2, 3.5,
// 0, 1e-6 and -1e-6.
QByteArray request(std::int32_t counter, std::int32_t torque0 = 0)
{
    return frame({7, counter, torque0, -2000000, 3500000, 0, 1, -1});
}

// Feeds the reads in order and lists the counters of the requests decoded.
std::vector<std::int32_t> decodedCounters(Codec::RequestReader& reader,
                                          std::vector<QByteArray> const& reads)
{
    std::vector<std::int32_t> counters;
    for (QByteArray const& read : reads) {
        // Only a true return means request() holds a newly decoded request, so the counter is read
        // just then.
        if (reader.feed(read.constData(), read.size())) {
            counters.push_back(reader.request().counter);
        }
    }
    return counters;
}

} // namespace

TEST(RobotProgramFrameCodec, RequestFieldsAreDecoded)
{
    Codec::RequestReader reader;
    // The last torque is INT32_MIN, spelled -2147483647 - 1 because 2147483648 does not fit an int
    // literal; dividing by 1e6 gives -2147.483648.
    QByteArray const bytes = frame({7, 1234, 1500000, -2000000, 3500000, 0, 1, -2147483647 - 1});
    ASSERT_TRUE(reader.feed(bytes.constData(), bytes.size()));
    Codec::Request const& r = reader.request();
    EXPECT_EQ(r.counter, 1234);
    EXPECT_DOUBLE_EQ(r.jointTorques[0], 1.5);
    EXPECT_DOUBLE_EQ(r.jointTorques[1], -2.0);
    EXPECT_DOUBLE_EQ(r.jointTorques[2], 3.5);
    EXPECT_EQ(r.jointTorques[3], 0.0);
    EXPECT_DOUBLE_EQ(r.jointTorques[4], 1e-6);
    EXPECT_DOUBLE_EQ(r.jointTorques[5], -2147.483648);
    EXPECT_EQ(reader.bytesBuffered(), 0);
}

// How reads of the lock-step link turn into requests.
TEST(RobotProgramFrameCodec, ReadsBecomeRequests)
{
    QByteArray const a = request(1);
    QByteArray const b = request(2);
    struct Case
    {
        char const* name;
        std::vector<QByteArray> reads;
        std::vector<std::int32_t> decoded;
        int leftOver;
    };
    // leftOver is what the reader still holds after the last read. A read that completes a request
    // throws away whatever follows it, so b is lost in the two-in-one case. A read whose first
    // four bytes are not 7 is dropped whole, which is why the request behind frame({0}) never
    // decodes. The five junk bytes likewise all go, and a, arriving in the next read, decodes
    // cleanly. Fewer than four bytes are kept until the count can be read.
    Case const cases[] = {
        {"whole", {a}, {1}, 0},
        {"split after the count", {a.left(4), a.mid(4)}, {1}, 0},
        {"split inside the count", {a.left(3), a.mid(3, 20), a.mid(23)}, {1}, 0},
        {"one short", {a.left(31)}, {}, 31},
        {"two in one read: the first", {a + b}, {1}, 0},
        {"one and a half, then the next", {a + b.left(10), b}, {1, 2}, 0},
        {"wrong count dropped", {frame({6, 1, 0, 0, 0, 0, 0, 0})}, {}, 0},
        {"wrong count, then a request", {frame({8, 1, 0, 0, 0, 0, 0, 0}), b}, {2}, 0},
        {"wrong count drops a request behind it", {frame({0}) + a}, {}, 0},
        {"short junk is kept until it can be judged",
         {QByteArray("\x01\x02", 2), QByteArray("\x03", 1)},
         {},
         3},
        {"junk, then a request at the start of a read",
         {QByteArray("\x01\x02\x03\x04x", 5), a},
         {1},
         0},
        {"empty reads", {QByteArray(), a.left(16), QByteArray(), a.mid(16)}, {1}, 0},
    };
    for (Case const& c : cases) {
        // A fresh reader for each case means no buffered bytes carry over between cases.
        Codec::RequestReader reader;
        EXPECT_EQ(decodedCounters(reader, c.reads), c.decoded) << c.name;
        EXPECT_EQ(reader.bytesBuffered(), c.leftOver) << c.name;
    }
}

TEST(RobotProgramFrameCodec, RequestSplitByteByByteIsDecodedOnceAtItsLastByte)
{
    Codec::RequestReader reader;
    QByteArray const a = request(77, 5000000);
    // None of the first 31 bytes can complete the 32-byte frame.
    for (int i = 0; i < a.size() - 1; ++i) {
        EXPECT_FALSE(reader.feed(a.constData() + i, 1)) << "byte " << i;
    }
    ASSERT_TRUE(reader.feed(a.constData() + a.size() - 1, 1));
    EXPECT_EQ(reader.request().counter, 77);
    EXPECT_DOUBLE_EQ(reader.request().jointTorques[0], 5.0);
    // An empty feed reports no new request and leaves the last decoded one readable.
    EXPECT_FALSE(reader.feed(nullptr, 0));
    EXPECT_EQ(reader.request().counter, 77);
}

// One call per readyRead: the rest of what the device holds is discarded.
TEST(RobotProgramFrameCodec, ReadsADeviceAsOneRead)
{
    // Two requests and 300 junk bytes sit in the device at once; readFrom decodes the first, reads
    // everything else away, and leaves nothing buffered.
    QByteArray content = request(5) + request(6) + QByteArray(300, 'x');
    QBuffer device(&content);
    ASSERT_TRUE(device.open(QIODevice::ReadOnly));
    Codec::RequestReader reader;
    ASSERT_TRUE(reader.readFrom(device));
    EXPECT_EQ(reader.request().counter, 5);
    EXPECT_TRUE(device.atEnd());
    EXPECT_EQ(reader.bytesBuffered(), 0);

    // These 20 of 32 bytes stay buffered across readFrom calls, and the next device supplies the
    // last 12.
    QByteArray half = request(9).left(20);
    QBuffer partial(&half);
    ASSERT_TRUE(partial.open(QIODevice::ReadOnly));
    EXPECT_FALSE(reader.readFrom(partial));
    EXPECT_EQ(reader.bytesBuffered(), 20);
    QByteArray rest = request(9).mid(20);
    QBuffer second(&rest);
    ASSERT_TRUE(second.open(QIODevice::ReadOnly));
    ASSERT_TRUE(reader.readFrom(second));
    EXPECT_EQ(reader.request().counter, 9);

    // The count 6 makes the whole read go, including the valid request 10 behind it.
    QByteArray junk = frame({6}) + request(10);
    QBuffer dropped(&junk);
    ASSERT_TRUE(dropped.open(QIODevice::ReadOnly));
    EXPECT_FALSE(reader.readFrom(dropped));
    EXPECT_TRUE(dropped.atEnd());
    EXPECT_EQ(reader.bytesBuffered(), 0);
}

// What a read threw away, for the line that tells it: the bytes of a buffer
// that did not start with the count 7 (and the count they had), and the
// bytes after the request a read completed; a device read and the same
// bytes fed as one read tell the same.
TEST(RobotProgramFrameCodec, AReadTellsWhatItThrewAway)
{
    struct Case
    {
        char const* name;
        QByteArray read;
        bool decoded;
        qint64 dropped;
        std::int32_t count;
        qint64 discarded;
    };
    // dropped counts every byte of a read that began with a wrong count: frame({6, 1, 2}) is 12
    // bytes, and frame({6}) + request(4) is 4 + 32 = 36. discarded counts bytes after a completed
    // request, here the 32 of the second one. Half a request counts as neither.
    for (Case const& c : {Case{"one request", request(1), true, 0, 0, 0},
                          Case{"two requests", request(2) + request(3), true, 0, 0, 32},
                          Case{"count 6", frame({6, 1, 2}), false, 12, 6, 0},
                          Case{"count 6 then a request", frame({6}) + request(4), false, 36, 6, 0},
                          Case{"half a request", request(5).left(16), false, 0, 0, 0}}) {
        SCOPED_TRACE(c.name);
        QByteArray content = c.read;
        QBuffer device(&content);
        ASSERT_TRUE(device.open(QIODevice::ReadOnly));
        Codec::RequestReader fromDevice;
        Codec::RequestReader fed;
        EXPECT_EQ(fromDevice.readFrom(device), c.decoded);
        EXPECT_EQ(fed.feed(c.read.constData(), c.read.size()), c.decoded);
        // Both paths must report identical counters, so a device read and a single feed of the
        // same bytes are accounted the same way.
        for (Codec::RequestReader const* reader : {&fromDevice, &fed}) {
            EXPECT_EQ(reader->droppedBytes(), c.dropped);
            if (c.dropped > 0) {
                EXPECT_EQ(reader->droppedCount(), c.count);
            }
            EXPECT_EQ(reader->discardedBytes(), c.discarded);
        }
    }
}

TEST(RobotProgramFrameCodec, ClearDropsAPartialRequest)
{
    Codec::RequestReader reader;
    QByteArray const a = request(1);
    // These 12 bytes hold the count, the counter and the first torque.
    EXPECT_FALSE(reader.feed(a.constData(), 12));
    reader.clear();
    EXPECT_FALSE(reader.feed(a.constData() + 12, 20)); // a stray tail is no request
    // Bytes 12 to 15 of the request hold -2000000 rather than 7, so the whole 20-byte read is
    // dropped and nothing stays buffered.
    EXPECT_EQ(reader.bytesBuffered(), 0);
}

// Reals on the wire: x 1e6, truncated toward zero, only when the result is a
// finite int32.
TEST(RobotProgramFrameCodec, WireIntegers)
{
    double const nan = std::numeric_limits<double>::quiet_NaN();
    double const inf = std::numeric_limits<double>::infinity();
    struct Case
    {
        double value;
        bool ok;
        std::int32_t wire;
    };
    // -0.0000015 x 1e6 = -1.5 truncates to -1, and 5e-7 gives 0.5, which truncates to 0.
    // 2147.483647 maps to INT32_MAX, while 2147.483648 gives 2147483648, one past it, so that
    // conversion fails.
    Case const cases[] = {
        {-0.0000015, true, -1},
        {1.5707963, true, 1570796},
        {-1.5707963, true, -1570796},
        {3.14159265, true, 3141592},
        {0.0, true, 0},
        {-0.0, true, 0},
        {5e-7, true, 0},
        {-1e-7, true, 0},
        {2147.483647, true, 2147483647},
        {-2147.483648, true, -2147483647 - 1},
        {2147.483648, false, 0},
        {-2147.483649, false, 0},
        {1e300, false, 0},
        {nan, false, 0},
        {inf, false, 0},
        {-inf, false, 0},
    };
    for (Case const& c : cases) {
        // 42 is a sentinel showing that a failed conversion leaves out untouched.
        std::int32_t out = 42;
        EXPECT_EQ(Codec::toWireInteger(c.value, out), c.ok) << c.value;
        EXPECT_EQ(out, c.ok ? c.wire : 42) << c.value;
    }
}

TEST(RobotProgramFrameCodec, AnswerFrame)
{
    double const targets[6] = {0.1, -0.0000015, 1.5707963, -3.14159265, 0.0, 2.5};
    // The answer carries the gain as a plain int32 with no 1e6 scale, so 484.0 goes out as 484.
    Codec::Answer answer{};
    ASSERT_TRUE(Codec::encodeAnswer(1234, targets, 484.0, answer));
    EXPECT_EQ(integers(answer.data(), 8),
              std::vector<std::int32_t>({1234, 100000, -1, 1570796, -3141592, 0, 2500000, 484}));

    // Negative counters and a gain with a fraction go out as they are.
    ASSERT_TRUE(Codec::encodeAnswer(-5, targets, 100.9, answer));
    EXPECT_EQ(integers(answer.data(), 1)[0], -5);
    // Offset 28 is the eighth integer, the gain, and 100.9 is truncated to 100.
    EXPECT_EQ(integers(answer.data() + 28, 1)[0], 100);
}

// A target that has no int32 on the wire gives no answer at all, and the
// frame buffer keeps what it held.
TEST(RobotProgramFrameCodec, NoAnswerForTargetsWithoutAWireForm)
{
    double const nan = std::numeric_limits<double>::quiet_NaN();
    double const inf = std::numeric_limits<double>::infinity();
    struct Case
    {
        int joint;
        double target;
        double gain;
    };
    // Each case breaks one value: 1e4 x 1e6 = 1e10 and a gain of 3e9 both exceed the int32 range,
    // and the rest are not finite.
    Case const cases[] = {{0, nan, 100.0}, {5, inf, 100.0}, {3, -inf, 500.0}, {2, 1e4, 500.0},
                          {1, 0.0, nan},   {4, 0.0, 3e9},   {0, 0.0, -inf}};
    for (Case const& c : cases) {
        double targets[6] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
        targets[c.joint] = c.target;
        Codec::Answer answer;
        // Filling the buffer with 'z' shows whether encodeAnswer wrote any byte before it failed.
        answer.fill('z');
        EXPECT_FALSE(Codec::encodeAnswer(1, targets, c.gain, answer))
            << "joint " << c.joint << " target " << c.target << " gain " << c.gain;
        for (char byte : answer) {
            ASSERT_EQ(byte, 'z');
        }
    }
}

// Over a real loopback connection, as the server's readyRead slot uses it:
// the robot program writes its eight integers one by one, so a request may
// come in pieces; a request is answered once, and of two requests that
// arrive together only the first.
namespace {

// Sockets and their signals need a QCoreApplication, so a function-local static creates one on
// first use and keeps it for all later tests. argc and argv are static because the application
// must be able to use them for its whole life.
QCoreApplication& application()
{
    static int argc = 1;
    static char name[] = "robotprogramframecodec_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// Processes events in slices of at most 10 ms until done returns true, and returns false once
// timeoutMs has passed; the 1 ms sleep keeps the poll from spinning.
template <typename Predicate>
bool runEventsUntil(Predicate done, int timeoutMs = 5000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

class LoopbackLink : public ::testing::Test
{
protected:
    void SetUp() override
    {
        application();
        static int last = 1;
        address = QHostAddress(QStringLiteral("127.0.70.%1").arg(++last));
        ASSERT_TRUE(listener.listen(address, 63354)) << listener.errorString().toStdString();
        client.connectToHost(address, 63354);
        // Waits for both ends: link exists only after the listener has accepted, and writes start
        // only once the client reports ConnectedState.
        ASSERT_TRUE(runEventsUntil([&] { return listener.hasPendingConnections(); }));
        link = listener.nextPendingConnection();
        ASSERT_NE(link, nullptr);
        ASSERT_TRUE(
            runEventsUntil([&] { return client.state() == QAbstractSocket::ConnectedState; }));
        // One readFrom per readyRead, with an answer only when that call completed a request.
        // reads counts every signal so a test can wait for the next one.
        QObject::connect(link, &QTcpSocket::readyRead, &context, [this] {
            ++reads;
            if (reader.readFrom(*link)) {
                double const targets[6] = {0.0, 0.1, 0.2, 0.3, 0.4, 0.5};
                RobotProgramFrameCodec::Answer answer;
                ASSERT_TRUE(RobotProgramFrameCodec::encodeAnswer(reader.request().counter, targets,
                                                                 100.0, answer));
                link->write(answer.data(), RobotProgramFrameCodec::__answerSize);
            }
        });
    }

    // Counters of the answers the client received so far.
    std::vector<std::int32_t> answers()
    {
        // Takes whole answers only, so a partial one stays in the socket until the rest arrives;
        // counters accumulate in received across calls.
        while (client.bytesAvailable() >= RobotProgramFrameCodec::__answerSize) {
            QByteArray const bytes = client.read(RobotProgramFrameCodec::__answerSize);
            received.push_back(integers(bytes.constData(), 8)[0]);
        }
        return received;
    }

    QHostAddress address;
    QTcpServer listener;
    QTcpSocket client;
    QTcpSocket* link = nullptr;
    RobotProgramFrameCodec::RequestReader reader;
    int reads = 0;
    std::vector<std::int32_t> received;
    QObject context; // declared last: the lambdas connected through it end first
};

} // namespace

TEST_F(LoopbackLink, IntegersWrittenOneByOneAreAnsweredOnce)
{
    QByteArray const a = request(41);
    // Each integer is a separate write, and the loop waits for a readyRead after each, so the
    // request reaches the reader across eight reads.
    for (int i = 0; i < 8; ++i) {
        int const readsBefore = reads;
        client.write(a.constData() + 4 * i, 4);
        client.flush();
        ASSERT_TRUE(runEventsUntil([&] { return reads > readsBefore; })) << "integer " << i;
        // No answer may appear before the eighth integer completes the request.
        if (i < 7) {
            EXPECT_TRUE(answers().empty()) << "integer " << i;
        }
    }
    ASSERT_TRUE(runEventsUntil([&] { return !answers().empty(); }));
    EXPECT_EQ(answers(), std::vector<std::int32_t>({41}));
}

TEST_F(LoopbackLink, TwoRequestsTogetherGetOneAnswer)
{
    QByteArray const both = request(1) + request(2);
    // Both requests go out in one write; only counter 1 is expected back, because the second
    // request is discarded with the rest of that read.
    client.write(both);
    client.flush();
    ASSERT_TRUE(runEventsUntil([&] { return !answers().empty(); }));
    // The next request, sent after the answer, is answered again.
    client.write(request(3));
    client.flush();
    ASSERT_TRUE(runEventsUntil([&] { return answers().size() >= 2u; }));
    // A final 50 ms of events lets any extra answer arrive before the exact list is checked.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(answers(), std::vector<std::int32_t>({1, 3}));
}
