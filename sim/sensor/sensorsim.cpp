/*
 * Plays a Modbus RTU sensor on the master side of a pseudo-terminal, in a thread of its own. run
 * polls the master and a wake pipe. Bytes it reads go through handleInput, which checks rate and
 * mode, counts bootloader syncs and stops the stream on 0xFF, into input_. scanRequests then cuts
 * out frames whose CRC holds, and answer turns each into a reply or an exception. queueReply adds
 * the faults and a due time into outbox_, and sendDue writes each reply and then runs its
 * after-effect. All state sits under mutex_: setters change it under the lock, then notify
 * changed_ and write to the pipe so run recomputes its poll timeout.
 */
#include "sensorsim.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace sensorsim {

using Clock = std::chrono::steady_clock;

namespace {

// Function codes and the bootloader sync byte that handleInput, scanRequests and answer compare
// against.
constexpr std::uint8_t kReadInput = 0x04;
constexpr std::uint8_t kWriteMultiple = 0x10;
constexpr std::uint8_t kSync = 0x7F;
// A candidate request that gets no further bytes for this long is not one.
constexpr std::chrono::milliseconds kStaleCandidate{50};

// Gives 0 for any speed code not listed; lineBaud reports that as unknown, and lineUsable never
// matches it to a sensor rate.
int rateOf(speed_t code)
{
    switch (code) {
    case B1200:
        return 1200;
    case B2400:
        return 2400;
    case B4800:
        return 4800;
    case B9600:
        return 9600;
    case B19200:
        return 19200;
    case B38400:
        return 38400;
    case B57600:
        return 57600;
    case B115200:
        return 115200;
    case B230400:
        return 230400;
    default:
        return 0;
    }
}

// Register contents go high byte first: 0x1234 appends 0x12, then 0x34.
void putU16(std::vector<std::uint8_t>& out, unsigned value)
{
    out.push_back(std::uint8_t(value >> 8));
    out.push_back(std::uint8_t(value & 0xFF));
}

// The CRC goes low byte first, so crcHolds on the finished frame recomputes the same value over
// all but the last two bytes and compares them in that order.
void putCrc(std::vector<std::uint8_t>& frame)
{
    const std::uint16_t crc = crc16(frame.data(), frame.size());
    frame.push_back(std::uint8_t(crc & 0xFF));
    frame.push_back(std::uint8_t(crc >> 8));
}

// Fewer than three bytes cannot hold one byte plus a CRC, so they are refused before length - 2 is
// taken.
bool crcHolds(std::uint8_t const* frame, std::size_t length)
{
    if (length < 3) {
        return false;
    }
    const std::uint16_t crc = crc16(frame, length - 2);
    return frame[length - 2] == (crc & 0xFF) && frame[length - 1] == (crc >> 8);
}

// The caller keeps i + 1 inside b. Every logged request is at least 8 bytes long, which covers the
// indexes used here.
unsigned u16At(std::vector<std::uint8_t> const& b, std::size_t i)
{
    return (unsigned(b[i]) << 8) | b[i + 1];
}

} // namespace

// Each byte is XORed into the low end, then eight right shifts XOR in 0xA001 whenever the bit
// shifted out was 1. Empty input returns the start value 0xFFFF.
std::uint16_t crc16(std::uint8_t const* data, std::size_t length)
{
    // Table-free form of the reflected polynomial 0x8005 (0xA001).
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < length; ++i) {
        crc = std::uint16_t(crc ^ data[i]);
        for (int k = 0; k < 8; ++k) {
            crc = (crc & 1) ? std::uint16_t((crc >> 1) ^ 0xA001) : std::uint16_t(crc >> 1);
        }
    }
    return crc;
}

SensorSim::SensorSim() = default;

SensorSim::~SensorSim()
{
    stop();
}

bool SensorSim::start(std::string* error)
{
    int master = -1;
    int slave = -1;
    char name[PATH_MAX] = {};
    // openpty fills both descriptors and the slave path. On failure errno is turned into the
    // reason, and nothing is left open.
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        if (error != nullptr) {
            *error = std::string("openpty: ") + std::strerror(errno);
        }
        return false;
    }
    // Nobody holds the slave side until the driver opens it.
    ::close(slave);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    // run polls the read end of this pipe next to the master, so setters and stop can end a poll
    // early. Both ends are non-blocking, so wake never blocks and run's drain loop ends.
    int pipeFds[2];
    if (::pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC) != 0) {
        ::close(master);
        if (error != nullptr) {
            *error = std::string("pipe2: ") + std::strerror(errno);
        }
        return false;
    }
    {
        // These are set under the lock because getters such as slavePath may run on other threads.
        std::lock_guard<std::mutex> lock(mutex_);
        master_ = master;
        slavePath_ = name;
        wakeRead_ = pipeFds[0];
        wakeWrite_ = pipeFds[1];
        running_ = true;
        // A new line: nothing of an earlier one is pending.
        input_.clear();
        outbox_.clear();
        hungUp_ = true;
    }
    // The thread starts only after running_ is true; otherwise run's loop would exit at once.
    thread_ = std::thread([this] { run(); });
    return true;
}

void SensorSim::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_) {
            return;
        }
        // running_ is cleared under the lock first. wake then makes poll return, run sees the flag
        // and breaks, and join waits for that before any descriptor it polls is closed.
        running_ = false;
    }
    wake();
    thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    // The master may already be closed by closePty.
    if (master_ >= 0) {
        ::close(master_);
        master_ = -1;
    }
    ::close(wakeRead_);
    ::close(wakeWrite_);
    wakeRead_ = wakeWrite_ = -1;
}

std::string SensorSim::slavePath() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return slavePath_;
}

void SensorSim::wake()
{
    // A write that fails on a full pipe loses nothing: any byte still in the pipe keeps poll
    // awake.
    if (wakeWrite_ >= 0) {
        const char c = 1;
        (void)!::write(wakeWrite_, &c, 1);
    }
}

// Runs body under the lock, then notifies waitFor and wakes run. A new stream state, reply or
// closed master is then acted on without waiting out a poll timeout of up to 200 ms.
#define SIM_SET(body)                                                                              \
    {                                                                                              \
        std::lock_guard<std::mutex> lock(mutex_);                                                  \
        body;                                                                                      \
    }                                                                                              \
    changed_.notify_all();                                                                         \
    wake();

void SensorSim::setInputRegister(int address, std::uint16_t value)
{
    // Any int address may be set. A read that covers an address never set gets exception 2 for the
    // whole request.
    SIM_SET(inputRegisters_[address] = value)
}

void SensorSim::setIdentity(std::uint8_t model, std::array<std::uint8_t, 6> firmware,
                            std::array<std::uint8_t, 6> serial, std::uint16_t year)
{
    SIM_SET({
        inputRegisters_[499] = model;
        for (int i = 0; i < 3; ++i) {
            // Each byte pair becomes one big-endian register: firmware bytes 1, 2 give register
            // 500 the value 0x0102.
            inputRegisters_[500 + i] = std::uint16_t((firmware[2 * i] << 8) | firmware[2 * i + 1]);
            inputRegisters_[510 + i] = std::uint16_t((serial[2 * i] << 8) | serial[2 * i + 1]);
        }
        inputRegisters_[514] = year;
    })
}

void SensorSim::setToolMassBytes(std::array<std::uint8_t, 16> bytes)
{
    // The 16 bytes fill registers 5400 to 5407, two bytes each, high byte first.
    SIM_SET(for (int i = 0; i < 8; ++i) inputRegisters_[5400 + i] =
                std::uint16_t((bytes[2 * i] << 8) | bytes[2 * i + 1]))
}

void SensorSim::setSensorBaud(int baud)
{
    SIM_SET(sensorBaud_ = baud)
}
void SensorSim::setStreaming(bool on)
{
    SIM_SET({
        streaming_ = on;
        nextFrame_ = Clock::now();
    })
}
void SensorSim::setStreamPeriod(std::chrono::microseconds period)
{
    SIM_SET(streamPeriod_ = period)
}
void SensorSim::setWrench(std::array<std::int16_t, 6> compensated,
                          std::array<std::int16_t, 6> notCompensated)
{
    SIM_SET({
        compensated_ = compensated;
        notCompensated_ = notCompensated;
    })
}
void SensorSim::setInBootloader(bool on)
{
    SIM_SET(bootloader_ = on)
}
void SensorSim::setBootloaderAck(std::uint8_t ack)
{
    SIM_SET(bootloaderAck_ = ack)
}
void SensorSim::setBootloaderSilentSyncs(int count)
{
    SIM_SET(bootloaderSilent_ = count)
}
void SensorSim::setIgnoreCloseMessage(bool on)
{
    SIM_SET(ignoreClose_ = on)
}
void SensorSim::setIgnoreBaudChange(bool on)
{
    SIM_SET(ignoreBaudChange_ = on)
}
void SensorSim::injectBytes(std::vector<std::uint8_t> bytes)
{
    // sendRaw skips the rate and mode checks, so these bytes go out at any line setting while an
    // opener holds the line.
    SIM_SET(sendRaw(bytes))
}
void SensorSim::sendFrameNow()
{
    SIM_SET(sendFrame())
}
void SensorSim::setSilent(bool on)
{
    SIM_SET(silent_ = on)
}
void SensorSim::setExceptionReplies(int count, std::uint8_t code)
{
    // A count of -1 stays -1 because answer decrements only positive counts, so every request then
    // gets the exception.
    SIM_SET({
        exceptionCount_ = count;
        exceptionCode_ = code;
    })
}
void SensorSim::setRefusal(std::uint8_t function, int address, int value, int count,
                           std::uint8_t code)
{
    SIM_SET({
        auto same = std::find_if(refusals_.begin(), refusals_.end(), [&](Refusal const& r) {
            // A refusal is identified by function, address and value. Setting it again changes
            // only count and code, so a count of 0 disables it where it stands.
            return r.function == function && r.address == address && r.value == value;
        });
        if (same == refusals_.end()) {
            refusals_.push_back({function, address, value, count, code});
        } else {
            same->count = count;
            same->code = code;
        }
    })
}
void SensorSim::setBadCrcReplies(int count)
{
    SIM_SET(badCrcCount_ = count)
}
void SensorSim::setStrayBytesBeforeReplies(std::vector<std::uint8_t> bytes, int count)
{
    SIM_SET({
        stray_ = std::move(bytes);
        strayCount_ = count;
    })
}
void SensorSim::setReplyDelay(std::chrono::milliseconds delay)
{
    SIM_SET(replyDelay_ = delay)
}
void SensorSim::closePty()
{
    // The queued replies are dropped with the master. run then finds master_ negative and treats
    // the line as hung up.
    SIM_SET({
        if (master_ >= 0) {
            ::close(master_);
            master_ = -1;
        }
        outbox_.clear();
    })
}
void SensorSim::clearLogs()
{
    SIM_SET({
        writes_.clear();
        ++writesEpoch_;
        requests_.clear();
        syncs_ = 0;
        dropped_ = 0;
        received_ = 0;
        framesSent_ = 0;
        garbageSent_ = 0;
    })
}
#undef SIM_SET

int SensorSim::sensorBaud() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return sensorBaud_;
}

int SensorSim::lineBaud() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    termios tio{};
    // Reads the output speed of the slave side's settings through the master. It gives 0 when the
    // master is closed, tcgetattr fails or the speed is not in rateOf's list.
    if (master_ < 0 || ::tcgetattr(master_, &tio) != 0) {
        return 0;
    }
    return rateOf(::cfgetospeed(&tio));
}

bool SensorSim::lineHeld() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Only run updates hungUp_, so this can lag the opener by up to one loop pass.
    return master_ >= 0 && !hungUp_;
}

bool SensorSim::streaming() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return streaming_;
}

bool SensorSim::inBootloader() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return bootloader_;
}

std::vector<RegisterWrite> SensorSim::writes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
}

std::vector<std::vector<std::uint8_t>> SensorSim::requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

int SensorSim::requestCount(std::uint8_t function, int address) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return int(
        std::count_if(requests_.begin(), requests_.end(), [&](std::vector<std::uint8_t> const& r) {
            // Counts logged requests by function byte and first register, whether they were
            // answered or not.
            return r[1] == function && int(u16At(r, 2)) == address;
        }));
}

int SensorSim::bootloaderSyncs() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return syncs_;
}

long long SensorSim::bytesDropped() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

long long SensorSim::bytesReceived() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

long long SensorSim::framesSent() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return framesSent_;
}

long long SensorSim::garbageBytesSent() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return garbageSent_;
}

bool SensorSim::waitFor(std::function<bool()> const& condition,
                        std::chrono::milliseconds timeout) const
{
    // The condition runs without the lock. Between checks this waits at most 5 ms on changed_, so
    // a change that nobody notifies is still seen within about 5 ms. A condition that holds at the
    // deadline still returns true.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (condition()) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(5));
    }
}

// The slave side is usable when its opener put it in raw mode at the
// sensor's rate; `rate` gets the opener's rate.
bool SensorSim::lineUsable(int* rate) const
{
    termios tio{};
    // Takes no lock: its callers in the run loop and in SIM_SET already hold mutex_.
    if (master_ < 0 || ::tcgetattr(master_, &tio) != 0) {
        *rate = 0;
        return false;
    }
    *rate = rateOf(::cfgetospeed(&tio));
    // Raw here means canonical input and echo are both off. Other flags are not checked.
    const bool raw = (tio.c_lflag & (ICANON | ECHO)) == 0;
    // The bootloader speaks 19200 whatever rate the firmware used.
    return raw && *rate == (bootloader_ ? 19200 : sensorBaud_);
}

bool SensorSim::lineRaw() const
{
    termios tio{};
    // Same raw test as lineUsable, without the rate check. It takes no lock because sendFrame
    // calls it with mutex_ held.
    return master_ >= 0 && ::tcgetattr(master_, &tio) == 0 && (tio.c_lflag & (ICANON | ECHO)) == 0;
}

void SensorSim::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    std::vector<std::uint8_t> chunk(4096);
    while (running_) {
        const auto now = Clock::now();
        // Sleeps at most 200 ms. Each pending deadline below can only shorten that.
        auto until = now + std::chrono::milliseconds(200);
        if (streaming_ && !hungUp_) {
            until = std::min(until, nextFrame_);
        }
        for (Pending const& p : outbox_) {
            until = std::min(until, p.due);
        }
        if (!input_.empty()) {
            // A partial request waiting for bytes needs a pass when it turns stale, so that
            // scanRequests can give up its first byte.
            until = std::min(until, lastInput_ + kStaleCandidate);
        }
        if (hungUp_) {
            // The master reports the hang-up at once: look again later
            // instead of polling it.
            until = std::min(until, now + std::chrono::milliseconds(10));
        }
        // The result is negative when a deadline has already passed. It is clamped to 0, so poll
        // returns at once.
        int timeoutMs =
            int(std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count());
        timeoutMs = std::max(timeoutMs, 0);
        pollfd fds[2] = {{wakeRead_, POLLIN, 0}, {master_, POLLIN, 0}};
        // The master is polled only while open and held. A hung-up master would report POLLHUP at
        // once and make the loop spin.
        const nfds_t count = (master_ >= 0 && !hungUp_) ? 2 : 1;
        // The lock is released across poll so setters and getters can run meanwhile.
        lock.unlock();
        ::poll(fds, count, timeoutMs);
        char drain[64];
        // Drains every wake byte so the next poll does not return at once for a wake already
        // handled.
        while (::read(wakeRead_, drain, sizeof drain) > 0) {
        }
        lock.lock();
        if (!running_) {
            break;
        }
        if (master_ < 0) {
            hungUp_ = true;
            continue;
        }
        if (hungUp_) {
            // A zero-timeout probe checks whether an opener has arrived. If one has, stream pacing
            // restarts from now, so missed frames are not sent in a burst.
            pollfd probe{master_, POLLIN, 0};
            ::poll(&probe, 1, 0);
            hungUp_ = (probe.revents & POLLHUP) != 0;
            if (hungUp_) {
                outbox_.clear();
                continue;
            }
            nextFrame_ = Clock::now();
        }
        if (count == 2 && (fds[1].revents & POLLIN) != 0) {
            for (;;) {
                // The non-blocking read loops until it returns 0 or -1 (EAGAIN when empty). EIO
                // means the slave side was closed.
                const ssize_t n = ::read(master_, chunk.data(), chunk.size());
                if (n > 0) {
                    received_ += n;
                    handleInput(chunk.data(), std::size_t(n), Clock::now());
                    continue;
                }
                if (n < 0 && errno == EIO) {
                    hungUp_ = true;
                }
                break;
            }
        } else if (count == 2 && (fds[1].revents & (POLLHUP | POLLERR)) != 0) {
            hungUp_ = true;
        }
        if (hungUp_) {
            outbox_.clear();
            continue;
        }
        const auto after = Clock::now();
        // The scan runs after the input was taken, so replies are queued before sendDue flushes
        // those already due.
        scanRequests(after);
        sendDue(after);
        if (streaming_ && after >= nextFrame_) {
            sendFrame();
            // With a 5 ms period and nextFrame_ at 100 ms, the next frame is due at 105. If
            // `after` is already 112, the next frame is set to 117, not to 105 and then 110.
            nextFrame_ += streamPeriod_;
            if (nextFrame_ < after) {
                nextFrame_ = after + streamPeriod_; // fell behind: keep the pace, do not burst
            }
        }
        changed_.notify_all();
    }
}

void SensorSim::handleInput(std::uint8_t const* data, std::size_t n, Clock::time_point now)
{
    int rate = 0;
    // At the wrong rate or outside raw mode, the whole chunk counts as dropped and nothing reaches
    // the scanner.
    if (!lineUsable(&rate)) {
        dropped_ += (long long)n;
        return;
    }
    if (bootloader_) {
        for (std::size_t i = 0; i < n; ++i) {
            if (data[i] == kSync) {
                ++syncs_;
                // With bootloaderSilent_ at 2, syncs 1 and 2 get no answer and the third gets the
                // ack. At -1 no sync is answered.
                if (!silent_ && bootloaderSilent_ >= 0 && syncs_ > bootloaderSilent_) {
                    queueReply({bootloaderAck_}, nullptr);
                }
            }
        }
        return;
    }
    std::size_t from = 0;
    if (streaming_ && ignoreClose_) {
        // Requests are seen (and logged by the scan), not answered.
        input_.insert(input_.end(), data, data + n);
        lastInput_ = now;
        return;
    }
    if (streaming_) {
        // Bytes before the first 0xFF are discarded and the stream stops. Bytes after it may begin
        // a request: in FF FF 09 04 the second FF is kept and the scanner skips it.
        auto const* ff = static_cast<std::uint8_t const*>(std::memchr(data, 0xFF, n));
        if (ff == nullptr) {
            return; // requests are not answered while streaming
        }
        streaming_ = false;
        from = std::size_t(ff - data) + 1;
    }
    input_.insert(input_.end(), data + from, data + n);
    lastInput_ = now;
}

void SensorSim::scanRequests(Clock::time_point now)
{
    std::size_t pos = 0;
    // Staleness is measured from the last chunk received, not from when this candidate began.
    const bool stale = now - lastInput_ >= kStaleCandidate;
    while (pos < input_.size()) {
        // Bytes that cannot start a frame are skipped up to the next slave address, or to the end.
        if (input_[pos] != kSlave) {
            auto next = std::find(input_.begin() + long(pos), input_.end(), kSlave);
            pos = std::size_t(next - input_.begin());
            continue;
        }
        const std::size_t remaining = input_.size() - pos;
        // A read is 8 bytes: slave, function, address, count and CRC. A write is 7 header bytes,
        // the byte count in byte 6, that many data bytes and a CRC: a count of 2 gives 11. Before
        // byte 6 arrives, 9 is the minimum assumed.
        std::size_t length = 8;
        if (remaining >= 2 && input_[pos + 1] == kWriteMultiple) {
            length = remaining >= 7 ? std::size_t(9 + input_[pos + 6]) : 9;
        }
        if (remaining < length) {
            // A stale candidate gives up only its slave byte, so a real request starting inside it
            // is still found.
            if (stale) {
                ++pos;
                continue;
            }
            break; // wait for the rest
        }
        // If the CRC fails, the slave byte was not a frame start, and the scan moves on by one
        // byte.
        if (crcHolds(&input_[pos], length)) {
            std::vector<std::uint8_t> request(input_.begin() + long(pos),
                                              input_.begin() + long(pos + length));
            pos += length;
            answer(request, now);
            continue;
        }
        ++pos;
    }
    // Only bytes scanned past are removed. A candidate still waiting for bytes stays at the front.
    input_.erase(input_.begin(), input_.begin() + long(pos));
}

void SensorSim::answer(std::vector<std::uint8_t> const& request, Clock::time_point now)
{
    // Every request found is logged, even when it gets no reply.
    requests_.push_back(request);
    if (silent_ || (streaming_ && ignoreClose_)) {
        return;
    }
    const std::uint8_t function = request[1];
    auto exception = [&](std::uint8_t code) {
        std::vector<std::uint8_t> reply{kSlave, std::uint8_t(function | 0x80), code};
        putCrc(reply);
        queueReply(std::move(reply), nullptr);
    };
    // Global exceptions come before refusals and normal handling.
    if (exceptionCount_ != 0) {
        if (exceptionCount_ > 0) {
            --exceptionCount_;
        }
        exception(exceptionCode_);
        return;
    }
    const int firstRegister = int(u16At(request, 2));
    // The first written value sits at bytes 7 and 8, and only a write of at least 11 bytes has
    // them.
    const int firstValue =
        function == kWriteMultiple && request.size() >= 11 ? int(u16At(request, 7)) : -1;
    // The first active refusal that matches wins. A positive count is decremented; -1 never is.
    for (Refusal& r : refusals_) {
        if (r.count == 0 || r.function != function || r.address != firstRegister ||
            (r.value >= 0 && r.value != firstValue)) {
            continue;
        }
        if (r.count > 0) {
            --r.count;
        }
        exception(r.code);
        return;
    }
    if (function == kReadInput) {
        const unsigned address = u16At(request, 2);
        const unsigned registers = u16At(request, 4);
        // More than 125 registers would not fit the one-byte byte count of a reply.
        if (registers < 1 || registers > 125) {
            exception(3);
            return;
        }
        // A read from 499 with count 4 needs registers 499 to 502. Any missing one replaces the
        // whole reply with exception 2.
        std::vector<std::uint8_t> reply{kSlave, kReadInput, std::uint8_t(2 * registers)};
        for (unsigned i = 0; i < registers; ++i) {
            auto found = inputRegisters_.find(int(address + i));
            if (found == inputRegisters_.end()) {
                exception(2);
                return;
            }
            putU16(reply, found->second);
        }
        putCrc(reply);
        queueReply(std::move(reply), nullptr);
        return;
    }
    // Any function other than read and write gets exception 1.
    if (function != kWriteMultiple) {
        exception(1);
        return;
    }
    const unsigned address = u16At(request, 2);
    const unsigned registers = u16At(request, 4);
    // The byte count must be exactly twice the register count.
    if (registers < 1 || request[6] != 2 * registers) {
        exception(3);
        return;
    }
    RegisterWrite logged{int(address), {}, now};
    for (unsigned i = 0; i < registers; ++i) {
        logged.values.push_back(std::uint16_t(u16At(request, 7 + 2 * i)));
    }
    // Each known register takes one value; what a value does happens after
    // the reply went out (a new baud rate, the stream, the bootloader).
    std::function<void()> effect;
    // Only single-register writes go on. A longer write gets exception 2 and is not logged.
    if (registers != 1) {
        exception(2);
        return;
    }
    const std::uint16_t value = logged.values[0];
    switch (address) {
    case 400:
        // The effect runs after the reply goes out, so the acknowledgement still leaves in the
        // current mode.
        if (value != 0x2A00 && value != 0x5600) {
            exception(3);
            return;
        }
        effect = [this, value] {
            bootloader_ = value == 0x2A00;
            streaming_ = false;
        };
        break;
    case 410:
        // Accepts 0, or any value whose high byte is 0x02. Starting the stream puts the first
        // frame one period after the reply.
        if (value != 0 && (value >> 8) != 0x02) {
            exception(3);
            return;
        }
        effect = [this, value] {
            streaming_ = value != 0;
            nextFrame_ = Clock::now() + streamPeriod_;
        };
        break;
    // Register 411 takes any value, is logged and has no effect.
    case 411:
        break;
    case 412:
        if (value != 0x0100 && value != 0x0200) {
            exception(3);
            return;
        }
        // The rate changes only after the reply, so the acknowledgement goes out at the old rate.
        effect = [this, value] {
            if (!ignoreBaudChange_) {
                sensorBaud_ = value == 0x0100 ? 19200 : 115200;
            }
        };
        break;
    default:
        exception(2);
        return;
    }
    // A write is logged only after it passes every check. Its index lets sendDue stamp `replied`.
    writes_.push_back(logged);
    // The reply echoes slave, function, address and count with a new CRC.
    std::vector<std::uint8_t> reply(request.begin(), request.begin() + 6);
    putCrc(reply);
    queueReply(std::move(reply), effect, long(writes_.size()) - 1);
}

void SensorSim::queueReply(std::vector<std::uint8_t> reply, std::function<void()> after, long write)
{
    // The last byte is flipped after the CRC was added. A one-byte bootloader ack has its ack byte
    // changed instead.
    if (badCrcCount_ != 0) {
        if (badCrcCount_ > 0) {
            --badCrcCount_;
        }
        reply.back() ^= 0x5A;
    }
    // Stray bytes are prepended, so they go out together with the reply in one write.
    if (strayCount_ != 0) {
        if (strayCount_ > 0) {
            --strayCount_;
        }
        reply.insert(reply.begin(), stray_.begin(), stray_.end());
    }
    // sendDue looks only at the front entry, so entries leave in queue order. With no delay the
    // reply is sent here at once.
    outbox_.push_back(
        {Clock::now() + replyDelay_, std::move(reply), std::move(after), write, writesEpoch_});
    sendDue(Clock::now());
}

void SensorSim::sendDue(Clock::time_point now)
{
    while (!outbox_.empty() && outbox_.front().due <= now) {
        Pending p = std::move(outbox_.front());
        outbox_.erase(outbox_.begin());
        int rate = 0;
        // If the line is unusable when a reply falls due, the reply is lost but its effect still
        // runs, so a baud change still takes place.
        if (lineUsable(&rate)) {
            sendRaw(p.bytes);
            // A write is stamped only if its epoch is current and its index still exists.
            if (p.write >= 0 && p.writesEpoch == writesEpoch_ &&
                std::size_t(p.write) < writes_.size()) {
                writes_[std::size_t(p.write)].replied = Clock::now();
            }
        }
        if (p.after) {
            p.after();
        }
    }
}

void SensorSim::sendFrame()
{
    if (silent_) {
        return;
    }
    // At 115200 the frame carries both value sets: 2 + 24 + 2 = 28 bytes. At any other rate it
    // carries one set: 2 + 12 + 2 = 16 bytes.
    const bool full = sensorBaud_ == 115200;
    const std::size_t length = full ? 28 : 16;
    int rate = 0;
    if (!lineUsable(&rate)) {
        // If the rate is unknown or the line is not raw, nothing goes out. A raw line at another
        // rate gets noise of the frame's length instead.
        if (rate == 0 || !lineRaw()) {
            return; // unknown, or not in raw mode: it would echo back
        }
        // At the other rate the stream arrives as noise: bytes that never
        // form a frame header or a request.
        static const std::uint8_t noise[] = {0x00, 0x80, 0xE0, 0xF8, 0xFE, 0x1C, 0x3F, 0x86};
        std::vector<std::uint8_t> garbage(length);
        for (auto& b : garbage) {
            // A linear congruential step updates the seed, and bits from 16 up pick an entry of
            // the table.
            garbageSeed_ = garbageSeed_ * 1103515245u + 12345u;
            b = noise[(garbageSeed_ >> 16) % sizeof noise];
        }
        sendRaw(garbage);
        garbageSent_ += (long long)length;
        return;
    }
    // Values go low byte first after the header, as does the CRC below.
    std::vector<std::uint8_t> frame{0x20, 0x4E};
    auto putValue = [&frame](std::int16_t v) {
        const auto u = std::uint16_t(v);
        frame.push_back(std::uint8_t(u & 0xFF));
        frame.push_back(std::uint8_t(u >> 8));
    };
    for (std::int16_t v : compensated_) {
        putValue(v);
    }
    if (full) {
        for (std::int16_t v : notCompensated_) {
            putValue(v);
        }
    }
    const std::uint16_t crc = crc16(frame.data(), frame.size());
    frame.push_back(std::uint8_t(crc & 0xFF));
    frame.push_back(std::uint8_t(crc >> 8));
    sendRaw(frame);
    ++framesSent_;
}

void SensorSim::sendRaw(std::vector<std::uint8_t> const& bytes)
{
    // Nothing is written while the master is closed or nobody holds the slave side.
    if (master_ < 0 || hungUp_ || bytes.empty()) {
        return;
    }
    // Non-blocking: what the line cannot take now is lost, like an overrun.
    (void)!::write(master_, bytes.data(), bytes.size());
}

} // namespace sensorsim
