// Feeds arbitrary bytes to the server's reader of the sensor driver's wrench
// stream, through the same read path a socket's bytes take (tail joining,
// last complete frame of a read, the stored wrench and its announcement).
//
// Input layout:
//   byte 0   how the rest is cut into reads: 0 one read; otherwise pieces of
//            1 to 2 x that many bytes from a generator seeded with it
//   byte 1   bit 0: keep NUL bytes (a read ends at its first NUL, so split
//            and joined deliveries may then differ: only the bounds are
//            checked); otherwise NULs become blanks
//   then     the stream
//
// Checked: no crash; the kept tail never exceeds its bound; a read announces
// a reading exactly when it stored one. Without NULs, and when no complete
// frame of the stream is longer than the tail bound (the driver writes none),
// the stream cut into reads must leave the same wrench as the stream in one
// read, and at every read boundary (for the first 32 reads, within a byte
// budget) the same wrench as the stream so far in one read: a frame complete
// across reads is never lost, and an older frame never wins over a newer one.

#include "forcesensorinterface.h"
#include "fuzzsupport.h"

#include <QCoreApplication>
#include <QEvent>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

class StreamReader : public ForceSensorInterface
{
public:
    double forceDeadzone() const override { return 0.0; }
    double torqueDeadzone() const override { return 0.0; }

    // The values in stream order, as a model would map them.
    std::vector<double> readSensor() override
    {
        Frame frame;
        if (!takeLastFrame(pending, pendingSize, frame)) {
            return {};
        }
        return std::vector<double>(frame.begin(), frame.end());
    }

    // One read of the socket, as onReadyRead sees it.
    void arrive(char const* data, int size)
    {
        pending = data;
        pendingSize = size;
        int const before = announced;
        onReadyRead();
        if (tailSize() > __maxTailBytes) {
            std::abort();
        }
        bool const stored = hasNewReading();
        if (stored != (announced == before + 1) || announced > before + 1) {
            std::abort();
        }
        if (stored) {
            getWrench(); // clears the flag for the next read
            if (hasNewReading()) {
                std::abort();
            }
        }
    }

    std::string wrenchBits()
    {
        Eigen::Wrench const w = getWrench();
        std::string out;
        for (int i = 0; i < 6; ++i) {
            double const v = w[i];
            out.append(reinterpret_cast<char const*>(&v), sizeof v);
        }
        return out;
    }

    StreamReader()
    {
        QObject::connect(this, &ForceSensorInterface::newData, [this] { ++announced; });
    }

    int announced = 0;

private:
    char const* pending = nullptr;
    int pendingSize = 0;
};

// A complete frame of the stream longer than the kept tail may be cut and
// dropped when split; the driver never writes one.
bool hasOverlongFrame(std::string const& s)
{
    char const* const begin = s.data();
    char const* const end = begin + s.size();
    for (char const* p = begin; p != end; ++p) {
        std::array<double, 6> values;
        char const* frameEnd = nullptr;
        if (*p == '(' && parseForceSensorFrame(p, end, values, frameEnd) &&
            frameEnd - p > ForceSensorInterface::__maxTailBytes) {
            return true;
        }
    }
    return false;
}

std::string wholeRead(char const* data, int size)
{
    StreamReader r;
    r.arrive(data, size);
    return r.wrenchBits();
}

// The socket each reader owns is deleted later: run those deletions.
void collect()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    fuzzsupport::CutInput input;
    if (!input.take(data, size)) {
        return 0;
    }
    bool const keepNul = (input.flags & 1) != 0;
    std::string& stream = input.stream;
    if (!keepNul) {
        for (char& c : stream) {
            if (c == '\0') {
                c = ' ';
            }
        }
    }
    int const length = static_cast<int>(stream.size());
    bool const comparable = !keepNul && !hasOverlongFrame(stream);

    {
        std::string const whole = wholeRead(stream.data(), length);

        StreamReader pieces;
        fuzzsupport::Cutter cutter(input.cut);
        // The checks at read boundaries re-read the stream so far: bounded
        // in count and bytes.
        int checks = 32;
        long budget = 1 << 14;
        int offset = 0;
        while (offset < length) {
            int const n = cutter.next(length - offset);
            pieces.arrive(stream.data() + offset, n);
            offset += n;
            if (comparable && offset < length && checks > 0 && budget >= offset) {
                --checks;
                budget -= offset;
                if (pieces.wrenchBits() != wholeRead(stream.data(), offset)) {
                    std::abort();
                }
            }
        }
        if (comparable && pieces.wrenchBits() != whole) {
            std::abort();
        }
    }
    collect();
    return 0;
}
