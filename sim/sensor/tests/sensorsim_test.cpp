// The sensor stand-in, seen from the other side of its pseudo-terminal: by
// libmodbus as an independent Modbus master, and by raw bytes for what a
// Modbus master does not send (floods, stray bytes, bootloader syncs).
#include "sensorsim.h"

#include <gtest/gtest.h>
#include <modbus.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

using namespace std::chrono_literals;
using sensorsim::RegisterWrite;
using sensorsim::SensorSim;
using Bytes = std::vector<std::uint8_t>;

namespace {

speed_t speedCode(int baud)
{
    return baud == 115200 ? B115200 : baud == 19200 ? B19200 : B9600;
}

// The slave side opened raw at `baud`, as a serial port would be.
int openRaw(std::string const& path, int baud)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return fd;
    }
    termios tio{};
    ::tcgetattr(fd, &tio);
    ::cfmakeraw(&tio);
    ::cfsetispeed(&tio, speedCode(baud));
    ::cfsetospeed(&tio, speedCode(baud));
    ::tcsetattr(fd, TCSANOW, &tio);
    return fd;
}

void writeAll(int fd, Bytes const& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += std::size_t(n);
        } else {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 100);
        }
    }
}

// Reads until `count` bytes came or `timeout` passed.
Bytes readFor(int fd, std::size_t count, std::chrono::milliseconds timeout)
{
    Bytes got;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (got.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0) {
            continue;
        }
        std::uint8_t buf[256];
        const ssize_t n = ::read(fd, buf, std::min(sizeof buf, count - got.size()));
        if (n > 0) {
            got.insert(got.end(), buf, buf + n);
        }
    }
    return got;
}

Bytes withCrc(Bytes frame)
{
    const std::uint16_t crc = sensorsim::crc16(frame.data(), frame.size());
    frame.push_back(std::uint8_t(crc & 0xFF));
    frame.push_back(std::uint8_t(crc >> 8));
    return frame;
}

class SensorSimTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        sim.setIdentity(2, {'A', 'B', '2', 3, 1, 4}, {'F', 'X', 'Y', 0, 0, 42}, 2018);
        sim.setToolMassBytes({0x3F, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        sim.setWrench({1000, -1000, 0, 1000, 0, -500}, {1, 2, 3, 4, 5, 6});
        std::string error;
        ASSERT_TRUE(sim.start(&error)) << error;
    }
    void TearDown() override
    {
        if (ctx != nullptr) {
            modbus_close(ctx);
            modbus_free(ctx);
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }
    modbus_t* master(int baud)
    {
        if (ctx != nullptr) {
            modbus_close(ctx);
            modbus_free(ctx);
        }
        ctx = modbus_new_rtu(sim.slavePath().c_str(), baud, 'N', 8, 1);
        EXPECT_NE(ctx, nullptr);
        modbus_set_slave(ctx, SensorSim::kSlave);
        modbus_set_response_timeout(ctx, 1, 0);
        EXPECT_EQ(modbus_connect(ctx), 0) << modbus_strerror(errno);
        return ctx;
    }

    SensorSim sim;
    modbus_t* ctx = nullptr;
    int fd = -1;
};

TEST_F(SensorSimTest, LibmodbusMasterReadsTheRegistersAndWritesAtBothRates)
{
    modbus_t* m = master(19200);
    std::uint16_t regs[8] = {};
    ASSERT_EQ(modbus_read_input_registers(m, 499, 1, regs), 1) << modbus_strerror(errno);
    EXPECT_EQ(regs[0], 2);
    ASSERT_EQ(modbus_read_input_registers(m, 510, 3, regs), 3);
    EXPECT_EQ(regs[0], ('F' << 8) | 'X');
    EXPECT_EQ(regs[1], 'Y' << 8);
    EXPECT_EQ(regs[2], 42);
    ASSERT_EQ(modbus_read_input_registers(m, 5400, 8, regs), 8);
    EXPECT_EQ(regs[0], 0x3F80);

    // The reply to the baud change comes at the old rate, then the sensor
    // answers only at the new one.
    const std::uint16_t to115200 = 0x0200;
    ASSERT_EQ(modbus_write_registers(m, 412, 1, &to115200), 1) << modbus_strerror(errno);
    EXPECT_EQ(sim.sensorBaud(), 115200);
    modbus_set_response_timeout(m, 0, 300000);
    EXPECT_EQ(modbus_read_input_registers(m, 514, 1, regs), -1);
    m = master(115200);
    ASSERT_EQ(modbus_read_input_registers(m, 514, 1, regs), 1) << modbus_strerror(errno);
    EXPECT_EQ(regs[0], 2018);
    EXPECT_EQ(sim.lineBaud(), 115200);

    const std::uint16_t calib = 0x0106;
    ASSERT_EQ(modbus_write_registers(m, 411, 1, &calib), 1);
    EXPECT_EQ(sim.writes(), (std::vector<RegisterWrite>{{412, {0x0200}}, {411, {0x0106}}}));
}

TEST_F(SensorSimTest, ExceptionsAndFaultsSeenByLibmodbus)
{
    modbus_t* m = master(19200);
    std::uint16_t regs[4] = {};
    EXPECT_EQ(modbus_read_input_registers(m, 600, 1, regs), -1);
    EXPECT_EQ(errno, EMBXILADD);
    const std::uint16_t bad = 0x1234;
    EXPECT_EQ(modbus_write_registers(m, 410, 1, &bad), -1);
    EXPECT_EQ(errno, EMBXILVAL);
    EXPECT_TRUE(sim.writes().empty());

    sim.setExceptionReplies(1, 4);
    EXPECT_EQ(modbus_read_input_registers(m, 499, 1, regs), -1);
    EXPECT_EQ(errno, EMBXSFAIL);
    sim.setBadCrcReplies(1);
    EXPECT_EQ(modbus_read_input_registers(m, 499, 1, regs), -1);
    EXPECT_EQ(errno, EMBBADCRC);
    modbus_flush(m);
    EXPECT_EQ(modbus_read_input_registers(m, 499, 1, regs), 1);
}

TEST_F(SensorSimTest, ARefusalAnswersOneRegisterAndValueWithAnException)
{
    modbus_t* m = master(19200);
    std::uint16_t regs[4] = {};
    const std::uint16_t stop = 0x0000;
    const std::uint16_t step6 = 0x0106;
    const std::uint16_t step7 = 0x0007;

    // The stop value of register 410, twice; then it is taken.
    sim.setRefusal(0x10, 410, 0x0000, 2);
    EXPECT_EQ(modbus_write_registers(m, 410, 1, &stop), -1);
    EXPECT_EQ(errno, EMBXSFAIL);
    EXPECT_EQ(modbus_write_registers(m, 410, 1, &stop), -1);
    ASSERT_EQ(modbus_write_registers(m, 410, 1, &stop), 1) << modbus_strerror(errno);

    // Any value of register 411, every time, with the code asked for, until
    // lifted; refused writes are not logged as written.
    sim.setRefusal(0x10, 411, -1, -1, 3);
    EXPECT_EQ(modbus_write_registers(m, 411, 1, &step6), -1);
    EXPECT_EQ(errno, EMBXILVAL);
    EXPECT_EQ(modbus_write_registers(m, 411, 1, &step7), -1);
    EXPECT_EQ(modbus_write_registers(m, 411, 1, &step7), -1);
    EXPECT_EQ(sim.writes(), (std::vector<RegisterWrite>{{410, {0x0000}}}));
    EXPECT_EQ(sim.requestCount(0x10, 411), 3);
    sim.setRefusal(0x10, 411, -1, 0);
    ASSERT_EQ(modbus_write_registers(m, 411, 1, &step7), 1) << modbus_strerror(errno);

    // Only the value refused: the bootloader entry, not the way back.
    sim.setRefusal(0x10, 400, 0x2A00, -1);
    const std::uint16_t enter = 0x2A00;
    const std::uint16_t leave = 0x5600;
    EXPECT_EQ(modbus_write_registers(m, 400, 1, &enter), -1);
    EXPECT_FALSE(sim.inBootloader());
    EXPECT_EQ(modbus_write_registers(m, 400, 1, &leave), 1);

    // A read of the production year; the serial number still reads.
    sim.setRefusal(0x04, 514, -1, -1);
    EXPECT_EQ(modbus_read_input_registers(m, 514, 1, regs), -1);
    EXPECT_EQ(errno, EMBXSFAIL);
    ASSERT_EQ(modbus_read_input_registers(m, 510, 3, regs), 3) << modbus_strerror(errno);
    EXPECT_EQ(regs[2], 42);
}

TEST_F(SensorSimTest, AFrameOnDemandGoesOutOnceWhetherTheStreamRunsOrNot)
{
    fd = openRaw(sim.slavePath(), 19200);
    ASSERT_GE(fd, 0);
    const Bytes frame19200{0x20, 0x4E, 0xE8, 0x03, 0x18, 0xFC, 0x00, 0x00,
                           0xE8, 0x03, 0x00, 0x00, 0x0C, 0xFE, 0x08, 0x19};
    ASSERT_TRUE(sim.waitFor([&] { return sim.lineHeld(); }, 2000ms));
    sim.sendFrameNow();
    EXPECT_EQ(readFor(fd, 16, 2000ms), frame19200);
    EXPECT_TRUE(readFor(fd, 1, 200ms).empty()) << "one frame, no stream";
    EXPECT_FALSE(sim.streaming());

    // Streaming with a period far away: only the frames asked for, each
    // with the wrench of the moment.
    sim.setStreamPeriod(std::chrono::hours(1));
    sim.setStreaming(true);
    EXPECT_EQ(readFor(fd, 16, 2000ms), frame19200) << "the stream's first frame";
    sim.setWrench({-100, 0, 0, 0, 0, 0}, {});
    sim.sendFrameNow();
    const Bytes got = readFor(fd, 17, 500ms);
    ASSERT_EQ(got.size(), 16u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 4), (Bytes{0x20, 0x4E, 0x9C, 0xFF}));
    EXPECT_EQ(got[14] | (got[15] << 8), sensorsim::crc16(got.data(), 14));
}

TEST_F(SensorSimTest, RequestsAreFoundBehindFloodsAndStrayBytes)
{
    fd = openRaw(sim.slavePath(), 19200);
    ASSERT_GE(fd, 0);
    const Bytes read499 = withCrc({9, 4, 0x01, 0xF3, 0, 1});
    ASSERT_EQ(read499, (Bytes{0x09, 0x04, 0x01, 0xF3, 0x00, 0x01, 0xC1, 0x4D}));
    const Bytes reply = withCrc({9, 4, 2, 0, 2});

    // 3000 bytes of 0xFF, then the request. Written in place: GCC 12 at -O3
    // sees a false out-of-bounds copy in a vector insert here.
    Bytes flood(3000 + read499.size(), 0xFF);
    std::copy(read499.begin(), read499.end(), flood.end() - std::ptrdiff_t(read499.size()));
    writeAll(fd, flood);
    EXPECT_EQ(readFor(fd, reply.size(), 2000ms), reply);

    // A slave address inside stray bytes, and a request split in two: the
    // stand-in has taken the first part by itself when the rest comes, as
    // long as it comes within the 50 ms after which the stand-in gives a
    // started request up. Where load held this thread back past that (the
    // stand-in rightly dropped the parts), it tries again.
    Bytes firstPart{0x09, 0x04, 0x33, 0x00, 0x09};
    firstPart.insert(firstPart.end(), read499.begin(), read499.begin() + 3);
    for (int attempt = 0;; ++attempt) {
        ASSERT_LT(attempt, 5) << "no try came within the stand-in's 50 ms";
        long long const taken = sim.bytesReceived();
        auto const start = std::chrono::steady_clock::now();
        writeAll(fd, firstPart);
        ASSERT_TRUE(sim.waitFor(
            [&] { return sim.bytesReceived() >= taken + (long long)firstPart.size(); }, 2000ms));
        writeAll(fd, Bytes(read499.begin() + 3, read499.end()));
        auto const gap = std::chrono::steady_clock::now() - start;
        Bytes const got = readFor(fd, reply.size(), 2000ms);
        if (got == reply) {
            break;
        }
        // A half of the rule's 50 ms is left for the kernel and the
        // stand-in's wake-up.
        ASSERT_GE(gap, 25ms) << "the rest came in time, yet no reply";
    }
    EXPECT_EQ(sim.requestCount(4, 499), 2);

    // Stray bytes before the stand-in's own reply, on request.
    sim.setStrayBytesBeforeReplies({0x00, 0x09}, 1);
    writeAll(fd, read499);
    Bytes expected{0x00, 0x09};
    expected.insert(expected.end(), reply.begin(), reply.end());
    EXPECT_EQ(readFor(fd, expected.size(), 2000ms), expected);
}

TEST_F(SensorSimTest, AWrongRateDropsInputAndTurnsTheStreamToNoise)
{
    fd = openRaw(sim.slavePath(), 115200);
    ASSERT_GE(fd, 0);
    writeAll(fd, withCrc({9, 4, 0x01, 0xF3, 0, 1}));
    EXPECT_TRUE(readFor(fd, 1, 300ms).empty());
    EXPECT_TRUE(sim.waitFor([&] { return sim.bytesDropped() == 8; }, 2000ms));
    EXPECT_EQ(sim.lineBaud(), 115200);

    sim.setStreaming(true);
    const Bytes noise = readFor(fd, 200, 3000ms);
    ASSERT_EQ(noise.size(), 200u);
    EXPECT_EQ(std::count(noise.begin(), noise.end(), 0x20), 0);
    // 0xFF at the wrong rate does not stop the stream.
    writeAll(fd, Bytes(100, 0xFF));
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(sim.streaming());
}

TEST_F(SensorSimTest, StreamFramesAtEachRateAndAnyFfStopsThem)
{
    sim.setStreaming(true);
    fd = openRaw(sim.slavePath(), 19200);
    ASSERT_GE(fd, 0);
    // The frame of six values at 19200, exactly.
    const Bytes frame19200{0x20, 0x4E, 0xE8, 0x03, 0x18, 0xFC, 0x00, 0x00,
                           0xE8, 0x03, 0x00, 0x00, 0x0C, 0xFE, 0x08, 0x19};
    Bytes got = readFor(fd, 64, 3000ms);
    ASSERT_EQ(got.size(), 64u);
    auto start = std::search(got.begin(), got.end(), frame19200.begin(), frame19200.end());
    ASSERT_NE(start, got.end());
    EXPECT_EQ(std::search(start + 16, got.end(), frame19200.begin(), frame19200.end()), start + 16);

    writeAll(fd, {0x00, 0xFF});
    EXPECT_TRUE(sim.waitFor([&] { return !sim.streaming(); }, 2000ms));
    std::this_thread::sleep_for(50ms);
    ::tcflush(fd, TCIFLUSH);
    EXPECT_TRUE(readFor(fd, 1, 200ms).empty());

    // Started by register 410 at 115200: 28-byte frames with the second
    // wrench.
    sim.setSensorBaud(115200);
    ::close(fd);
    fd = openRaw(sim.slavePath(), 115200);
    writeAll(fd, withCrc({9, 0x10, 0x01, 0x9A, 0, 1, 2, 0x02, 0x01}));
    const Bytes ack = withCrc({9, 0x10, 0x01, 0x9A, 0, 1});
    ASSERT_EQ(readFor(fd, ack.size(), 2000ms), ack);
    got = readFor(fd, 28, 3000ms);
    ASSERT_EQ(got.size(), 28u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 16), (Bytes{0x20, 0x4E, 0xE8, 0x03, 0x18, 0xFC, 0, 0,
                                                           0xE8, 0x03, 0, 0, 0x0C, 0xFE, 1, 0}));
    EXPECT_EQ(got[24], 6);
    EXPECT_EQ(got[26] | (got[27] << 8), sensorsim::crc16(got.data(), 26));
}

TEST_F(SensorSimTest, ASilentSensorSendsNothingAndItsStreamShowsAgainAfterwards)
{
    sim.setStreaming(true);
    fd = openRaw(sim.slavePath(), 19200);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(readFor(fd, 16, 3000ms).size(), 16u);
    sim.setSilent(true);
    std::this_thread::sleep_for(50ms);
    ::tcflush(fd, TCIFLUSH);
    EXPECT_TRUE(readFor(fd, 1, 300ms).empty()) << "stream frames in the silence";
    EXPECT_TRUE(sim.streaming());

    sim.setSilent(false);
    Bytes const got = readFor(fd, 32, 3000ms);
    ASSERT_EQ(got.size(), 32u);
    Bytes const header{0x20, 0x4E};
    EXPECT_NE(std::search(got.begin(), got.end(), header.begin(), header.end()), got.end());

    // Requests are taken but not answered, in the firmware and in the
    // bootloader alike.
    writeAll(fd, {0xFF});
    ASSERT_TRUE(sim.waitFor([&] { return !sim.streaming(); }, 2000ms));
    std::this_thread::sleep_for(50ms);
    ::tcflush(fd, TCIFLUSH);
    sim.setSilent(true);
    writeAll(fd, withCrc({9, 4, 0x01, 0xF3, 0, 1}));
    EXPECT_TRUE(readFor(fd, 1, 300ms).empty());
    EXPECT_EQ(sim.requestCount(4, 499), 1);
    sim.setInBootloader(true);
    writeAll(fd, {0x7F});
    EXPECT_TRUE(readFor(fd, 1, 300ms).empty());
    EXPECT_EQ(sim.bootloaderSyncs(), 1);
}

TEST_F(SensorSimTest, BootloaderAnswersSyncBytes)
{
    fd = openRaw(sim.slavePath(), 19200);
    writeAll(fd, withCrc({9, 0x10, 0x01, 0x90, 0, 1, 2, 0x2A, 0x00}));
    ASSERT_EQ(readFor(fd, 8, 2000ms).size(), 8u);
    EXPECT_TRUE(sim.inBootloader());
    writeAll(fd, {0x7F});
    EXPECT_EQ(readFor(fd, 1, 2000ms), Bytes{0x79});
    sim.setBootloaderAck(0x1F);
    writeAll(fd, withCrc({9, 4, 0x01, 0xF3, 0, 1}));
    writeAll(fd, {0x7F});
    EXPECT_EQ(readFor(fd, 1, 2000ms), Bytes{0x1F});
    EXPECT_EQ(sim.bootloaderSyncs(), 2);
}

TEST_F(SensorSimTest, WithoutAnOpenerItNeitherSpinsNorWrites)
{
    sim.setStreaming(true);
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(500ms);
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    auto cpuUs = [](rusage const& r) {
        return (long long)(r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000 + r.ru_utime.tv_usec +
               r.ru_stime.tv_usec;
    };
    EXPECT_LT(cpuUs(after) - cpuUs(before), 150000) << "the stand-in spins on the hang-up";
    EXPECT_EQ(sim.framesSent(), 0);

    // Once opened it streams; closed again it stops writing.
    fd = openRaw(sim.slavePath(), 19200);
    EXPECT_EQ(readFor(fd, 16, 3000ms).size(), 16u);
    EXPECT_TRUE(sim.lineHeld());
    ::close(fd);
    fd = -1;
    ASSERT_TRUE(sim.waitFor([&] { return !sim.lineHeld(); }, 2000ms));
    const long long sent = sim.framesSent();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(sim.framesSent(), sent);
}

TEST_F(SensorSimTest, StartedAgainItIsTheSameSensorOnANewPseudoTerminal)
{
    fd = openRaw(sim.slavePath(), 19200);
    ASSERT_GE(fd, 0);
    // A request cut off by the end of the line is not answered on the next.
    writeAll(fd, {9, 4, 0x01});
    std::this_thread::sleep_for(20ms);
    sim.stop();
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    EXPECT_NE(p.revents & POLLHUP, 0);
    ::close(fd);

    std::string error;
    ASSERT_TRUE(sim.start(&error)) << error;
    fd = openRaw(sim.slavePath(), 19200);
    ASSERT_GE(fd, 0);
    writeAll(fd, withCrc({9, 4, 0x01, 0xF3, 0, 1}));
    EXPECT_EQ(readFor(fd, 7, 2000ms), withCrc({9, 4, 2, 0, 2})) << "its identity stays";
    sim.setStreaming(true);
    EXPECT_EQ(readFor(fd, 16, 3000ms).size(), 16u);
}

TEST_F(SensorSimTest, ClosingThePtyHangsUpTheOpener)
{
    fd = openRaw(sim.slavePath(), 19200);
    ASSERT_GE(fd, 0);
    sim.closePty();
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    EXPECT_NE(p.revents & POLLHUP, 0);
}

} // namespace
