#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

// A stand-in for the force-torque sensor on a pseudo-terminal. It holds the
// master side and plays the sensor for whoever opens the slave side (its
// path is slavePath()), in a thread of its own:
//
// - Modbus RTU slave 9, functions 4 (read input registers) and 16 (write
//   multiple registers), with exception replies 1 (function), 2 (address)
//   and 3 (value). Requests are found by scanning the input for the slave
//   address followed by a frame whose CRC holds, so bytes before a request
//   (the driver's 0xFF flood, stray bytes) do not hide it.
// - Its own baud rate (19200 at start, register 412 changes it after the
//   reply). The rate the opener set on the slave side is read from the
//   master (tcgetattr); while the two differ, or the slave side is not in
//   raw mode, input is dropped and the stream sends garbage.
// - Registers written: 400 (0x2A00 enters the bootloader, which speaks
//   19200 baud, 0x5600 leaves it), 410 (0x02xx starts the stream, 0x0000 stops it), 411 (tool
//   calibration, logged only), 412 (0x0100 19200, 0x0200 115200). Every
//   accepted write is logged in order, with when it came and when its reply
//   went out.
// - The stream: header 20 4E, six (at 19200) or twelve (at 115200) int16
//   values low byte first, CRC; 16 or 28 bytes, at its own period; any 0xFF
//   received stops it. Requests are not answered while it runs.
// - The bootloader answers each 0x7F with 0x79 (or the byte set) and
//   ignores Modbus.
// - Faults: silence (nothing goes out), exception replies (to any request,
//   or refusals of one register and value), bad CRC, stray bytes before
//   replies, a reply delay, and closing the pseudo-terminal.
//
// While no one holds the slave side open, the master reports a hang-up: the
// stand-in then neither spins nor writes. Its CRC and frames are its own
// code, shared with nothing in the driver.
namespace sensorsim {

// A write the stand-in took, with when it came and when its reply went out
// (the times are not compared: equal writes are the same write).
struct RegisterWrite
{
    int address;
    std::vector<std::uint16_t> values;
    // When the stand-in found the request on its line.
    std::chrono::steady_clock::time_point received{};
    // When its reply went out; max() while it has not (or never did: the
    // line was not usable then).
    std::chrono::steady_clock::time_point replied = std::chrono::steady_clock::time_point::max();
    bool operator==(RegisterWrite const& o) const
    {
        return address == o.address && values == o.values;
    }
};

// A write as a test's failure shows it: its register and values.
inline std::ostream& operator<<(std::ostream& out, RegisterWrite const& w)
{
    out << w.address << ":";
    char const* separator = "{";
    for (std::uint16_t v : w.values) {
        out << separator << "0x" << std::hex << v << std::dec;
        separator = ", ";
    }
    return out << "}";
}

// The stand-in's own Modbus CRC (low byte first on the wire).
std::uint16_t crc16(std::uint8_t const* data, std::size_t length);

class SensorSim
{
public:
    static constexpr std::uint8_t kSlave = 9;

    SensorSim();
    ~SensorSim();
    SensorSim(SensorSim const&) = delete;
    SensorSim& operator=(SensorSim const&) = delete;

    // Opens the pseudo-terminal and starts the thread; false with a reason.
    // Started again after stop(), it is the same sensor on a new
    // pseudo-terminal (a new slavePath()), as when its adapter is plugged in
    // again: registers, identity, rate, stream and wrench stay as set, the
    // line starts afresh (nothing pending in or out).
    bool start(std::string* error = nullptr);
    // Closes the pseudo-terminal (its opener sees the line hang up) and ends
    // the thread.
    void stop();
    std::string slavePath() const;

    // Sensor state. Input registers hold any address; setIdentity fills the
    // identity registers (499 model, 500-502 firmware, 510-512 serial, 514
    // year).
    void setInputRegister(int address, std::uint16_t value);
    void setIdentity(std::uint8_t model, std::array<std::uint8_t, 6> firmware,
                     std::array<std::uint8_t, 6> serial, std::uint16_t year);
    void setToolMassBytes(std::array<std::uint8_t, 16> bytes);
    void setSensorBaud(int baud);
    int sensorBaud() const;
    // The baud rate of the slave side as its opener set it (0 when unknown).
    int lineBaud() const;
    // Someone holds the slave side open (as the stand-in last saw it).
    bool lineHeld() const;
    void setStreaming(bool on);
    bool streaming() const;
    void setStreamPeriod(std::chrono::microseconds period);
    // Raw values: forces in 0.01 N, moments in 0.001 N m.
    void setWrench(std::array<std::int16_t, 6> compensated,
                   std::array<std::int16_t, 6> notCompensated);
    void setInBootloader(bool on);
    bool inBootloader() const;
    void setBootloaderAck(std::uint8_t ack);
    // The first `count` syncs in the bootloader get no answer (-1: none does).
    void setBootloaderSilentSyncs(int count);
    // Writes raw bytes to the line now (when someone holds it open).
    void injectBytes(std::vector<std::uint8_t> bytes);
    // Sends one stream frame of the current wrench now, in the form of the
    // sensor's rate, whether the stream runs or not (when someone holds the
    // line open, as the stand-in last saw it): with a stream period
    // far away, a test decides frame by frame what the opener gets.
    void sendFrameNow();

    // Faults.
    // A silent sensor sends nothing at all: no replies, no stream frames
    // (the stream runs on unseen and shows again when the silence ends), no
    // bootloader answers. What it receives is still taken and logged.
    void setSilent(bool on);
    // The next `count` requests (-1: all) get an exception reply with `code`.
    void setExceptionReplies(int count, std::uint8_t code = 4);
    // The sensor refuses one kind of request: those of `function` (4 read,
    // 16 write) whose first register is `address` and, for a write, whose
    // first value is `value` (-1: any value) get an exception reply with
    // `code`, the next `count` times (-1: every time, 0: no longer). A
    // refused write is not logged as written. One refusal per function,
    // address and value; setting it again replaces its count.
    void setRefusal(std::uint8_t function, int address, int value, int count,
                    std::uint8_t code = 4);
    // The next `count` replies (-1: all) carry a wrong CRC.
    void setBadCrcReplies(int count);
    // `bytes` go out before each of the next `count` replies (-1: all).
    void setStrayBytesBeforeReplies(std::vector<std::uint8_t> bytes, int count);
    void setReplyDelay(std::chrono::milliseconds delay);
    // The stream goes on whatever it receives; requests seen meanwhile are
    // logged, not answered.
    void setIgnoreCloseMessage(bool on);
    // Register 412 is acknowledged but the rate stays as it is.
    void setIgnoreBaudChange(bool on);
    // Closes the master side: the opener sees the line hang up.
    void closePty();

    // What happened.
    std::vector<RegisterWrite> writes() const;
    std::vector<std::vector<std::uint8_t>> requests() const; // every request frame found
    int requestCount(std::uint8_t function, int address) const;
    int bootloaderSyncs() const;     // 0x7F bytes received in the bootloader
    long long bytesDropped() const;  // input dropped at a wrong rate or mode
    long long bytesReceived() const; // every byte taken from the line
    long long framesSent() const;
    long long garbageBytesSent() const;
    void clearLogs();

    // Waits until `condition` holds (it is called without the stand-in's
    // lock, so it may call the getters); false after `timeout`.
    bool waitFor(std::function<bool()> const& condition, std::chrono::milliseconds timeout) const;

private:
    void run();
    void wake();
    bool lineUsable(int* rate) const;
    bool lineRaw() const;
    void handleInput(std::uint8_t const* data, std::size_t n,
                     std::chrono::steady_clock::time_point now);
    void scanRequests(std::chrono::steady_clock::time_point now);
    void answer(std::vector<std::uint8_t> const& request,
                std::chrono::steady_clock::time_point now);
    // `write` is the index in writes_ of the write this replies to (-1: none).
    void queueReply(std::vector<std::uint8_t> reply, std::function<void()> after, long write = -1);
    void sendDue(std::chrono::steady_clock::time_point now);
    void sendFrame();
    void sendRaw(std::vector<std::uint8_t> const& bytes);

    struct Pending
    {
        std::chrono::steady_clock::time_point due;
        std::vector<std::uint8_t> bytes;
        std::function<void()> after;
        long write = -1;          // writes_ index of the write it replies to
        unsigned writesEpoch = 0; // writes_ as it was then (clearLogs() starts another)
    };

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::thread thread_;
    bool running_ = false;
    int master_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::string slavePath_;

    std::map<int, std::uint16_t> inputRegisters_;
    int sensorBaud_ = 19200;
    bool streaming_ = false;
    std::chrono::microseconds streamPeriod_{5000};
    std::chrono::steady_clock::time_point nextFrame_{};
    std::array<std::int16_t, 6> compensated_{};
    std::array<std::int16_t, 6> notCompensated_{};
    bool bootloader_ = false;
    std::uint8_t bootloaderAck_ = 0x79;
    int bootloaderSilent_ = 0;
    bool ignoreClose_ = false;
    bool ignoreBaudChange_ = false;
    struct Refusal
    {
        std::uint8_t function;
        int address;
        int value;
        int count;
        std::uint8_t code;
    };
    std::vector<Refusal> refusals_;

    bool silent_ = false;
    int exceptionCount_ = 0;
    std::uint8_t exceptionCode_ = 4;
    int badCrcCount_ = 0;
    std::vector<std::uint8_t> stray_;
    int strayCount_ = 0;
    std::chrono::milliseconds replyDelay_{0};

    std::vector<std::uint8_t> input_;
    std::chrono::steady_clock::time_point lastInput_{};
    std::vector<Pending> outbox_;
    bool hungUp_ = true;
    std::uint32_t garbageSeed_ = 12345;

    std::vector<RegisterWrite> writes_;
    unsigned writesEpoch_ = 0;
    std::vector<std::vector<std::uint8_t>> requests_;
    int syncs_ = 0;
    long long dropped_ = 0;
    long long received_ = 0;
    long long framesSent_ = 0;
    long long garbageSent_ = 0;
};

} // namespace sensorsim
