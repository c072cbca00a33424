// The Modbus RTU link against the sensor stand-in on a pseudo-terminal.
#include "crc16modbus.h"
#include "sensorsim.h"
#include "serialmodbus.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QSerialPort>
#include <QThread>
#include <QTimer>

#include <chrono>

#include <sys/ioctl.h>

using namespace std::chrono_literals;
using sensorsim::RegisterWrite;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr unsigned char kSlave = 9;

Bytes withCrc(Bytes frame)
{
    std::uint16_t const crc = sensorsim::crc16(frame.data(), frame.size());
    frame.push_back(std::uint8_t(crc & 0xFF));
    frame.push_back(std::uint8_t(crc >> 8));
    return frame;
}

Bytes bytesOf(QByteArray const& a)
{
    return Bytes(a.begin(), a.end());
}

QVector<unsigned char> regBytes(std::initializer_list<unsigned char> b)
{
    return QVector<unsigned char>(b);
}

TEST(ModbusCrc, KnownValuesAndFrameCheck)
{
    EXPECT_EQ(fundamentals::computeCrc16Modbus("123456789", 9), 0x4B37);
    EXPECT_EQ(fundamentals::computeCrc16Modbus("", 0), 0xFFFF);
    // Bytes above 0x7F are taken unsigned.
    const char high[] = {char(0x09), char(0x90), char(0x02)};
    QByteArray frame(high, 3);
    SerialModbus::addCRC(&frame);
    EXPECT_EQ(bytesOf(frame), (Bytes{0x09, 0x90, 0x02, 0x4C, 0x03}));
    EXPECT_TRUE(SerialModbus::verifyCRC(&frame));
    frame[1] = char(0x91);
    EXPECT_FALSE(SerialModbus::verifyCRC(&frame));
    QByteArray tooShort("\x01", 1);
    EXPECT_FALSE(SerialModbus::verifyCRC(&tooShort));
}

TEST(ModbusReplySearch, SkipsWhatCannotStartTheReplyAndKeepsACutOne)
{
    using State = SerialModbus::ReplySearch::State;
    struct Case
    {
        QByteArray input;
        char function;
        int replyLength;
        int skip;
        State state;
    };
    // Slave 9 asked; a read's reply of 7 bytes, a write's of 8.
    Case const cases[] = {
        {QByteArray(), 0x04, 7, 0, State::Waiting},
        {QByteArray("\x09", 1), 0x04, 7, 0, State::Waiting},             // one byte: may start it
        {QByteArray("\x01\x09", 2), 0x04, 7, 1, State::Waiting},         // the cut header stays
        {QByteArray("\x09\x04\x02\x00", 4), 0x04, 7, 0, State::Waiting}, // started, not complete
        {QByteArray("\x05\x09\x04\x02\x00\x01\xAA\xBB", 8), 0x04, 7, 1, State::Complete},
        {QByteArray("\x09\x84\x02\x09\x04\x02\x00\x01\xAA\xBB", 10), 0x04, 7, 3, State::Complete},
        {QByteArray("\x07\x90\x09\x90\x02", 5), 0x10, 8, 2,
         State::Exception}, // another slave's is no answer
        {QByteArray("\x09\x10\x00", 3), 0x10, 8, 0, State::Waiting},
    };
    for (Case const& c : cases) {
        SerialModbus::ReplySearch const found = SerialModbus::findReply(
            c.input.constData(), c.input.size(), 0x09, c.function, c.replyLength);
        EXPECT_EQ(found.skip, c.skip) << c.input.toHex().toStdString();
        EXPECT_EQ(found.state, c.state) << c.input.toHex().toStdString();
    }
}

class SerialModbusTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        sim.setIdentity(2, {'A', 'B', '2', 3, 1, 4}, {'F', 'X', 'Y', 0, 0, 42}, 2018);
        sim.setToolMassBytes({0x3F, 0x80, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
        std::string error;
        ASSERT_TRUE(sim.start(&error)) << error;
        path = QString::fromStdString(sim.slavePath());
    }

    // Opens the link at `baud` with the stand-in at the same rate.
    void open(int baud)
    {
        sim.setSensorBaud(baud);
        ASSERT_TRUE(link.connectToSerialPort(path, baud));
    }

    // The bytes the kernel holds for the open port, not yet in its buffer.
    int heldByTheKernel() const
    {
        int held = 0;
        if (link.port() == nullptr || ::ioctl(link.port()->handle(), FIONREAD, &held) != 0) {
            return -1;
        }
        return held;
    }

    // Blocks (no event loop) until the kernel holds `count` bytes for the
    // port; whether it came to that.
    bool waitUntilTheKernelHolds(int count)
    {
        QElapsedTimer clock;
        clock.start();
        while (heldByTheKernel() < count) {
            if (clock.elapsed() > 5000) {
                return false;
            }
            QThread::msleep(2);
        }
        return true;
    }

    // The stand-in sends `reply` late, after the attempt it answers ended;
    // returns once it waits in the kernel for the link's next attempt.
    void sendLateReply(Bytes const& reply)
    {
        sim.injectBytes(reply);
        EXPECT_TRUE(waitUntilTheKernelHolds(int(reply.size())));
    }

    sensorsim::SensorSim sim;
    SerialModbus link;
    QString path;
};

TEST_F(SerialModbusTest, OpenStateNameAndRate)
{
    EXPECT_FALSE(link.isConnected());
    EXPECT_EQ(link.getName(), QString());
    EXPECT_EQ(link.getBaudrate(), 0);
    link.setBaudrate(115200); // nothing without a port
    QByteArray none("x");
    EXPECT_EQ(link.write(none), 0);
    EXPECT_FALSE(link.waitForBytesWritten(10));
    EXPECT_TRUE(link.readAll().isEmpty());
    EXPECT_EQ(link.bytesAvailable(), 0);
    QByteArray data;
    EXPECT_FALSE(link.modbusSendAndWaitFC_04(kSlave, 499, 1, data));

    open(19200);
    EXPECT_TRUE(link.isConnected());
    EXPECT_EQ(link.getName(), path.mid(5)); // "pts/N": the name of a /dev path
    EXPECT_EQ(link.getBaudrate(), 19200);
    QPointer<QSerialPort> first = link.port();

    // The same port at the same rate is kept as it is; another rate reopens.
    EXPECT_TRUE(link.connectToSerialPort(path, 19200));
    EXPECT_EQ(link.port(), first.data());
    EXPECT_TRUE(link.connectToSerialPort(path, 115200));
    EXPECT_TRUE(first.isNull());
    EXPECT_EQ(link.getBaudrate(), 115200);
    EXPECT_TRUE(sim.waitFor([&] { return sim.lineBaud() == 115200; }, 2000ms));

    // In place: the same port object at the new rate, seen by the sensor.
    QPointer<QSerialPort> second = link.port();
    link.setBaudrate(19200);
    EXPECT_EQ(link.port(), second.data());
    EXPECT_EQ(link.getBaudrate(), 19200);
    EXPECT_TRUE(sim.waitFor([&] { return sim.lineBaud() == 19200; }, 2000ms));

    link.disconnectFromSerialPort();
    EXPECT_FALSE(link.isConnected());
    EXPECT_TRUE(second.isNull());

    EXPECT_FALSE(link.connectToSerialPort("/dev/pts/no-such-terminal", 19200));
    EXPECT_FALSE(link.isConnected());
    EXPECT_EQ(link.getName(), QString());
}

class SerialModbusAtRate : public SerialModbusTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(SerialModbusAtRate, ReadsAndWritesTheSensor)
{
    open(GetParam());
    QVector<unsigned char> data;
    ASSERT_TRUE(link.sendReadRequestAndWait(kSlave, 499, 1, data));
    EXPECT_EQ(data, regBytes({0x00, 0x02}));
    data.clear();
    ASSERT_TRUE(link.sendReadRequestAndWait(kSlave, 500, 3, data));
    EXPECT_EQ(data, regBytes({'A', 'B', '2', 3, 1, 4}));
    data.clear();
    ASSERT_TRUE(link.sendReadRequestAndWait(kSlave, 5400, 8, data));
    EXPECT_EQ(data.size(), 16);
    EXPECT_EQ(data[15], 12);
    EXPECT_EQ(link.getFirmwareVersion(kSlave), "AB2-3.1.4");
    EXPECT_EQ(link.getProdYear(kSlave), 2018);

    ASSERT_TRUE(link.sendWriteRequestAndWait(kSlave, 411, {0x01, 0x06}));
    ASSERT_TRUE(link.resetDeviceToBootloader(kSlave));
    EXPECT_TRUE(sim.inBootloader());
    sim.setInBootloader(false);
    ASSERT_TRUE(link.resetDeviceToFirmware(kSlave));
    EXPECT_EQ(sim.writes(),
              (std::vector<RegisterWrite>{{411, {0x0106}}, {400, {0x2A00}}, {400, {0x5600}}}));
    // Each transaction took one request.
    EXPECT_EQ(sim.requests().size(), 8u);
}

INSTANTIATE_TEST_SUITE_P(Rates, SerialModbusAtRate, ::testing::Values(19200, 115200));

TEST_F(SerialModbusTest, RequestFramesOnTheWire)
{
    open(115200);
    QByteArray data;
    ASSERT_TRUE(link.modbusSendAndWaitFC_04(kSlave, 499, 1, data));
    EXPECT_EQ(bytesOf(data), (Bytes{0x00, 0x02}));
    QByteArray start("\x02\x01", 2);
    ASSERT_TRUE(link.modbusSendAndWaitFC_16(kSlave, 410, &start));
    sim.setStreaming(false);
    // An odd number of bytes is padded with 0x00, in the caller's array.
    QByteArray odd("\x01\x02\x03", 3);
    EXPECT_FALSE(
        link.modbusSendAndWaitFC_16(kSlave, 420, &odd)); // the sensor refuses two registers
    EXPECT_EQ(bytesOf(odd), (Bytes{1, 2, 3, 0}));

    const auto requests = sim.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0], (Bytes{0x09, 0x04, 0x01, 0xF3, 0x00, 0x01, 0xC1, 0x4D}));
    EXPECT_EQ(requests[1],
              (Bytes{0x09, 0x10, 0x01, 0x9A, 0x00, 0x01, 0x02, 0x02, 0x01, 0x0C, 0x0A}));
    ASSERT_EQ(requests[2].size(), 13u);
    EXPECT_EQ(Bytes(requests[2].begin(), requests[2].begin() + 11),
              (Bytes{0x09, 0x10, 0x01, 0xA4, 0x00, 0x02, 0x04, 1, 2, 3, 0}));
}

TEST_F(SerialModbusTest, RepliesAreFoundBehindStrayBytesAndExceptions)
{
    open(19200);
    const std::vector<Bytes> strays = {
        {0x00, 0x09, 0x33},             // stray bytes, a slave address among them
        {0x09, 0x84, 0x04, 0xC3, 0x01}, // a read exception reply
        {0x09, 0x09, 0x09},
    };
    for (Bytes const& stray : strays) {
        sim.setStrayBytesBeforeReplies(stray, 1);
        QByteArray data;
        EXPECT_TRUE(link.modbusSendAndWaitFC_04(kSlave, 510, 3, data));
        EXPECT_EQ(bytesOf(data), (Bytes{'F', 'X', 'Y', 0, 0, 42}));
        sim.setStrayBytesBeforeReplies({0x00, 0x10, 0x09, 0x04}, 1);
        QByteArray value("\x00\x06", 2);
        EXPECT_TRUE(link.modbusSendAndWaitFC_16(kSlave, 411, &value)) << "write after strays";
    }
    EXPECT_EQ(sim.requests().size(), 6u) << "every transaction succeeded at its first attempt";
}

TEST_F(SerialModbusTest, AWriteFailsAtOnceOnAnExceptionAndTheNextAttemptIsNotShifted)
{
    open(19200);
    // A long write: 100 registers give a 2100 ms time-out; the sensor's
    // exception reply ends the attempt long before.
    QByteArray many(200, '\0');
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(link.modbusSendAndWaitFC_16(kSlave, 410, &many));
    EXPECT_LT(clock.elapsed(), 1500);

    // One exception, then the acknowledge: the second of five attempts
    // succeeds, and so do the writes after it.
    sim.clearLogs();
    sim.setExceptionReplies(1, 4);
    EXPECT_TRUE(link.sendWriteRequestAndWait(kSlave, 411, {0x01, 0x07}));
    EXPECT_EQ(sim.requestCount(0x10, 411), 2);
    EXPECT_TRUE(link.sendWriteRequestAndWait(kSlave, 411, {0x00, 0x07}));
    EXPECT_EQ(sim.requestCount(0x10, 411), 3);

    // A late exception reply (after the attempt's time-out) waits in the
    // buffer: the next attempt throws it away instead of reading it as its
    // reply, and every later reply lines up. The sensor is silent during the
    // attempt and its reply comes once the attempt has given up.
    sim.clearLogs();
    sim.setSilent(true);
    QByteArray value("\x00\x00", 2);
    EXPECT_FALSE(link.modbusSendAndWaitFC_16(kSlave, 410, &value));
    sim.setSilent(false);
    sendLateReply(withCrc({kSlave, 0x90, 0x04}));
    EXPECT_TRUE(link.modbusSendAndWaitFC_16(kSlave, 410, &value));
    EXPECT_TRUE(link.modbusSendAndWaitFC_16(kSlave, 410, &value));

    // The same for a late read reply: a stale answer is never taken for the
    // answer to a new request.
    sim.setSilent(true);
    QByteArray data;
    EXPECT_FALSE(link.modbusSendAndWaitFC_04(kSlave, 500, 3, data));
    sim.setSilent(false);
    sendLateReply(withCrc({kSlave, 0x04, 6, 'A', 'B', '2', 3, 1, 4}));
    ASSERT_TRUE(link.modbusSendAndWaitFC_04(kSlave, 510, 3, data));
    EXPECT_EQ(bytesOf(data), (Bytes{'F', 'X', 'Y', 0, 0, 42}));
}

TEST_F(SerialModbusTest, AttemptTimeOutsFollowTheRegisterCount)
{
    open(19200);
    sim.setSilent(true);
    struct Case
    {
        bool write;
        int registers;
        int timeoutMs;
    };
    for (Case const& c :
         {Case{false, 1, 120}, Case{false, 3, 160}, Case{false, 8, 260}, Case{true, 1, 120}}) {
        SCOPED_TRACE(testing::Message() << (c.write ? "write " : "read ") << c.registers);
        QElapsedTimer clock;
        clock.start();
        if (c.write) {
            QByteArray value("\x00\x00", 2);
            EXPECT_FALSE(link.modbusSendAndWaitFC_16(kSlave, 410, &value));
        } else {
            QByteArray data;
            EXPECT_FALSE(link.modbusSendAndWaitFC_04(kSlave, 5400, c.registers, data));
        }
        EXPECT_GE(clock.elapsed(), c.timeoutMs);
        EXPECT_LT(clock.elapsed(), c.timeoutMs + 1500);
    }
}

TEST_F(SerialModbusTest, ReadExceptionsAndBadCrcCostAllFiveAttempts)
{
    open(19200);
    for (int fault = 0; fault < 2; ++fault) {
        SCOPED_TRACE(fault == 0 ? "exception" : "bad CRC");
        sim.clearLogs();
        if (fault == 0) {
            sim.setExceptionReplies(-1, 4);
        } else {
            sim.setExceptionReplies(0);
            sim.setBadCrcReplies(-1);
        }
        QVector<unsigned char> data{0xAA};
        QElapsedTimer clock;
        clock.start();
        EXPECT_FALSE(link.sendReadRequestAndWait(kSlave, 499, 1, data));
        EXPECT_EQ(data, regBytes({0xAA})) << "the caller's bytes stay as they were";
        EXPECT_EQ(sim.requestCount(0x04, 499), 5);
        if (fault == 0) {
            // Each attempt waits for its time-out, then pauses 100 ms.
            EXPECT_GE(clock.elapsed(), 5 * (120 + 100));
        }
    }
    sim.setBadCrcReplies(0);
    QVector<unsigned char> data;
    EXPECT_TRUE(link.sendReadRequestAndWait(kSlave, 499, 1, data));
}

TEST_F(SerialModbusTest, ALinkClosedDuringTheWaitEndsTheTransaction)
{
    open(19200);
    sim.setSilent(true);
    // 100 registers give the attempt a 2100 ms time-out: ending long before
    // it, the attempt ended by the close (at the first turn of its wait).
    QObject context; // the lambda below ends with it, before the locals it uses
    QTimer::singleShot(0, &context, [&] { link.disconnectFromSerialPort(); });
    QByteArray data;
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(link.modbusSendAndWaitFC_04(kSlave, 499, 100, data));
    EXPECT_LT(clock.elapsed(), 1500);
    EXPECT_FALSE(link.isConnected());

    // The sensor's side hanging up fails the attempts without a crash.
    sim.setSilent(false);
    open(19200);
    sim.closePty();
    QVector<unsigned char> bytes;
    EXPECT_FALSE(link.sendReadRequestAndWait(kSlave, 499, 1, bytes));
}

TEST_F(SerialModbusTest, BytesTheKernelHoldsAreTakenAfterABlockingSleep)
{
    open(19200);
    sim.setWrench({1000, -1000, 0, 1000, 0, -500}, {});
    sim.setStreaming(true);
    link.discardInput();
    // Until the kernel holds a frame; no event loop: the port's buffer does
    // not fill.
    EXPECT_TRUE(waitUntilTheKernelHolds(16));
    EXPECT_EQ(link.bytesAvailable(), 0);
    link.fetchPendingInput();
    EXPECT_GE(link.bytesAvailable(), 16);
    link.discardInput();
    EXPECT_EQ(link.bytesAvailable(), 0);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
