// Feeds arbitrary bytes to the reader of the hand-guiding robot program's
// link frames (requests of 32 bytes: the count 7, the counter, six torques),
// through both of its entry points: feed (the bytes of one read) and readFrom
// (everything a device holds, as one read).
//
// Input layout:
//   byte 0   how reads are cut: 0 one read per request; otherwise pieces of
//            1 to 2 x that many bytes from a generator seeded with it
//   byte 1   bit 0: reads may run across request boundaries (the robot
//            program's lock-step never does that); bit 1: the first integer
//            of every request is made 7, so most requests are well formed
//   then     the stream, taken as requests of 32 bytes (the last shorter)
//
// Checked on every read: feed and readFrom agree (result, request, bytes
// kept); fewer than 32 bytes are ever kept and 4 or more only when they
// start with the count 7. Reads that keep to request boundaries must decode
// exactly the requests that start with 7, each when its last byte arrives,
// with the counter and torques of the same bytes in one read.

#include "fuzzsupport.h"
#include "robotprogramframecodec.h"

#include <QBuffer>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Codec = RobotProgramFrameCodec;
constexpr int kRequest = Codec::__requestSize;

std::int32_t bigEndian(char const* p)
{
    auto const* u = reinterpret_cast<unsigned char const*>(p);
    return static_cast<std::int32_t>(std::uint32_t(u[0]) << 24 | std::uint32_t(u[1]) << 16 |
                                     std::uint32_t(u[2]) << 8 | std::uint32_t(u[3]));
}

bool sameRequest(Codec::Request const& a, Codec::Request const& b)
{
    if (a.counter != b.counter) {
        return false;
    }
    for (unsigned int i = 0; i < 6u; ++i) {
        if (std::memcmp(&a.jointTorques[i], &b.jointTorques[i], sizeof(double)) != 0) {
            return false;
        }
    }
    return true;
}

// Two readers, one per entry point, fed the same reads.
struct Link
{
    Codec::RequestReader fed;
    Codec::RequestReader read;

    bool arrive(char const* data, int size)
    {
        bool const fromFeed = fed.feed(data, size);
        QByteArray bytes(data, size);
        QBuffer device(&bytes);
        device.open(QIODevice::ReadOnly);
        bool const fromDevice = read.readFrom(device);
        if (fromFeed != fromDevice || fed.bytesBuffered() != read.bytesBuffered() ||
            (fromFeed && !sameRequest(fed.request(), read.request())) ||
            device.bytesAvailable() != 0) {
            std::abort();
        }
        int const kept = fed.bytesBuffered();
        if (kept < 0 || kept >= kRequest) {
            std::abort();
        }
        return fromFeed;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    fuzzsupport::CutInput input;
    if (!input.take(data, size)) {
        return 0;
    }
    bool const acrossRequests = (input.flags & 1) != 0;
    bool const forceCount = (input.flags & 2) != 0;
    std::string& stream = input.stream;
    int const length = static_cast<int>(stream.size());
    if (forceCount) {
        for (int at = 0; at + 4 <= length; at += kRequest) {
            std::memcpy(&stream[static_cast<std::size_t>(at)], "\0\0\0\7", 4);
        }
    }

    fuzzsupport::Cutter cutter(input.cut);
    auto piece = [&cutter](int left) { return cutter.next(left); };

    if (acrossRequests) {
        // Any cut: only the bounds and the two entry points' agreement.
        Link link;
        for (int offset = 0; offset < length;) {
            int const n = piece(length - offset);
            link.arrive(stream.data() + offset, n);
            offset += n;
            int const kept = link.fed.bytesBuffered();
            if (kept >= 4 && kept <= offset &&
                bigEndian(stream.data() + offset - kept) != Codec::__dataSizeFromUrScript) {
                // the kept bytes are the last ones read; with 4 or more their
                // first integer is the count
                std::abort();
            }
        }
        return 0;
    }

    // Lock-step: each request comes in reads of its own, split or joined.
    Link split;
    Link joined;
    for (int at = 0; at < length; at += kRequest) {
        int const end = at + kRequest < length ? at + kRequest : length;
        char const* const request = stream.data() + at;
        bool const whole = end - at == kRequest;
        bool const wellFormed = whole && bigEndian(request) == Codec::__dataSizeFromUrScript;

        for (int offset = at; offset < end;) {
            int const n = piece(end - offset);
            bool const decoded = split.arrive(stream.data() + offset, n);
            offset += n;
            // Decoded exactly by the read that brings a well-formed
            // request's last byte.
            if (decoded != (wellFormed && offset == end)) {
                std::abort();
            }
        }
        bool const decodedJoined = joined.arrive(request, end - at);
        if (decodedJoined != wellFormed) {
            std::abort();
        }
        if (wellFormed) {
            if (!sameRequest(split.fed.request(), joined.fed.request()) ||
                joined.fed.request().counter != bigEndian(request + 4) ||
                split.fed.bytesBuffered() != 0 || joined.fed.bytesBuffered() != 0) {
                std::abort();
            }
        } else if (whole) {
            // Dropped in one read; split, the reader may have started again
            // inside it, which the robot program never makes it do: the link
            // ends there (its watchdog), a new one starts empty.
            if (joined.fed.bytesBuffered() != 0) {
                std::abort();
            }
            split.fed.clear();
            split.read.clear();
        } else if (end - at < 4 || bigEndian(request) == Codec::__dataSizeFromUrScript) {
            // A short last request that may still become one is kept whole,
            // split or joined.
            if (split.fed.bytesBuffered() != end - at || joined.fed.bytesBuffered() != end - at) {
                std::abort();
            }
        }
    }
    return 0;
}
