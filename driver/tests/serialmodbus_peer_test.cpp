// The Modbus RTU link against libmodbus, a slave we did not write, on a pair
// of pseudo-terminals joined by socat: the reply layouts and CRCs of the
// link are checked by an independent peer.
#include "serialmodbus.h"
#include "tiedchild.h"

#include <gtest/gtest.h>
#include <modbus.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <signal.h>
#include <sys/wait.h>

extern char** environ;

namespace {

constexpr unsigned char kSlave = 9;

class LibmodbusSlave : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const QString socat = QStandardPaths::findExecutable("socat");
        if (socat.isEmpty()) {
            GTEST_SKIP() << "socat is not installed (scripts/test installs it)";
        }
        ASSERT_TRUE(dir.isValid());
        ours = dir.filePath("ours");
        theirs = dir.filePath("theirs");
        // Not QProcess: under qemu-user QProcess reports the process id -1,
        // and ending it would signal every process. Tied to this thread
        // (tiedchild.h): it ends with the test.
        const QByteArray program = socat.toLocal8Bit();
        const QByteArray first = ("pty,raw,echo=0,link=" + ours).toLocal8Bit();
        const QByteArray second = ("pty,raw,echo=0,link=" + theirs).toLocal8Bit();
        char* argv[] = {const_cast<char*>(program.constData()),
                        const_cast<char*>(first.constData()), const_cast<char*>(second.constData()),
                        nullptr};
        int failure = 0;
        relay = testsupport::startTiedChild(
            argv, environ, false, [] { return true; }, &failure);
        ASSERT_EQ(failure, 0) << std::strerror(failure);
        ASSERT_GT(relay, 0);
        QElapsedTimer clock;
        clock.start();
        while (!(QFileInfo::exists(ours) && QFileInfo::exists(theirs)) && clock.elapsed() < 10000) {
            QThread::msleep(10);
        }
        ASSERT_TRUE(QFileInfo::exists(ours) && QFileInfo::exists(theirs))
            << "socat made no pseudo-terminals";

        mapping = modbus_mapping_new(0, 0, 1000, 6000);
        ASSERT_NE(mapping, nullptr);
        mapping->tab_input_registers[499] = 0x0002;
        mapping->tab_input_registers[500] = ('A' << 8) | 'B';
        mapping->tab_input_registers[501] = ('2' << 8) | 3;
        mapping->tab_input_registers[502] = (1 << 8) | 4;
        for (int i = 0; i < 8; ++i) {
            mapping->tab_input_registers[5400 + i] = std::uint16_t(0x1000 + i);
        }
        ctx = modbus_new_rtu(theirs.toLocal8Bit().constData(), 19200, 'N', 8, 1);
        ASSERT_NE(ctx, nullptr);
        modbus_set_slave(ctx, kSlave);
        ASSERT_EQ(modbus_connect(ctx), 0) << modbus_strerror(errno);
        modbus_set_indication_timeout(ctx, 0, 50000);
        slave = std::thread([this] { serve(); });
        ASSERT_TRUE(link.connectToSerialPort(ours, 19200));
    }

    void TearDown() override
    {
        link.disconnectFromSerialPort();
        stopping = true;
        if (slave.joinable()) {
            slave.join();
        }
        if (ctx != nullptr) {
            modbus_close(ctx);
            modbus_free(ctx);
        }
        if (mapping != nullptr) {
            modbus_mapping_free(mapping);
        }
        if (relay > 0) {
            ::kill(relay, SIGTERM);
            int status = 0;
            ::waitpid(relay, &status, 0);
        }
    }

    void serve()
    {
        std::uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
        while (!stopping) {
            const int n = modbus_receive(ctx, query);
            if (n > 0) {
                std::lock_guard<std::mutex> lock(mappingMutex);
                modbus_reply(ctx, query, n, mapping);
            }
        }
    }

    std::uint16_t holding(int address)
    {
        std::lock_guard<std::mutex> lock(mappingMutex);
        return mapping->tab_registers[address];
    }

    QTemporaryDir dir;
    QString ours;
    QString theirs;
    pid_t relay = 0;
    modbus_t* ctx = nullptr;
    modbus_mapping_t* mapping = nullptr;
    std::mutex mappingMutex;
    std::thread slave;
    std::atomic<bool> stopping{false};
    SerialModbus link;
};

TEST_F(LibmodbusSlave, ReadsAndWritesAreUnderstoodByAnIndependentSlave)
{
    QVector<unsigned char> data;
    ASSERT_TRUE(link.sendReadRequestAndWait(kSlave, 499, 1, data));
    EXPECT_EQ(data, QVector<unsigned char>({0x00, 0x02}));
    EXPECT_EQ(link.getFirmwareVersion(kSlave), "AB2-3.1.4");
    data.clear();
    ASSERT_TRUE(link.sendReadRequestAndWait(kSlave, 5400, 8, data));
    ASSERT_EQ(data.size(), 16);
    EXPECT_EQ(data[0], 0x10);
    EXPECT_EQ(data[15], 0x07);

    ASSERT_TRUE(link.sendWriteRequestAndWait(kSlave, 410, {0x02, 0x01}));
    EXPECT_EQ(holding(410), 0x0201);
    // Three bytes become two registers, the last one padded with 0x00.
    ASSERT_TRUE(link.sendWriteRequestAndWait(kSlave, 420, {0x01, 0x02, 0x03}));
    EXPECT_EQ(holding(420), 0x0102);
    EXPECT_EQ(holding(421), 0x0300);
    ASSERT_TRUE(link.resetDeviceToBootloader(kSlave));
    EXPECT_EQ(holding(400), 0x2A00);
}

TEST_F(LibmodbusSlave, ExceptionRepliesOfAnIndependentSlave)
{
    // A write to registers the slave does not have: its exception ends the
    // attempt at once, long before the 2100 ms time-out of 100 registers.
    QByteArray many(200, '\x01');
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(link.modbusSendAndWaitFC_16(kSlave, 2000, &many));
    EXPECT_LT(clock.elapsed(), 1500);

    // A read of registers it does not have waits for its time-out.
    QByteArray data;
    clock.restart();
    EXPECT_FALSE(link.modbusSendAndWaitFC_04(kSlave, 6500, 1, data));
    EXPECT_GE(clock.elapsed(), 120);

    // Nothing of either reply is left to shift the next transaction.
    QVector<unsigned char> bytes;
    EXPECT_TRUE(link.sendReadRequestAndWait(kSlave, 499, 1, bytes));
    EXPECT_TRUE(link.sendWriteRequestAndWait(kSlave, 411, {0x00, 0x08}));
    EXPECT_EQ(holding(411), 0x0008);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
