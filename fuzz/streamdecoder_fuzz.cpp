// Feeds arbitrary bytes to the driver's decoder of the sensor's stream
// frames (0x20 0x4E, six or twelve int16, CRC), cut into arbitrary reads.
//
// Input layout:
//   byte 0   how the rest is cut into reads: 0 one read; otherwise pieces of
//            1 to 2 x that many bytes from a generator seeded with it
//   byte 1   bit 0: 28-byte frames (115200 baud), else 16-byte frames
//            (19200 baud); bit 1: make every 16th byte on a 0x20 0x4E frame
//            start, and correct its CRC, so that most inputs hold frames
//   then     the stream
//
// The decoder looks at each frame-length window once, whenever its bytes
// come: split and joined reads must look at as many windows, decode (some
// frame or none) alike, leave the same wrench and keep the same bytes. Fewer
// bytes than a frame are ever kept, and every value stays within the int16
// range of its unit.

#include "fuzzsupport.h"
#include "serialmodbus.h"
#include "streamdecoder.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

struct Decoding
{
    StreamDecoder decoder;
    QVector<float> compensated;
    QVector<float> notCompensated;
    int passes = 0;
    bool decoded = false;

    void arrive(char const* data, int size, int frameLength)
    {
        StreamDecoder::Result const r =
            decoder.feed(QByteArray(data, size), frameLength, compensated, notCompensated);
        if (r.passes < 0 || decoder.buffered() >= frameLength) {
            std::abort();
        }
        passes += r.passes;
        decoded = decoded || r.decoded;
        if (r.decoded) {
            int const expectedRest = frameLength == 28 ? 6 : 0;
            if (compensated.size() != 6 || notCompensated.size() != expectedRest) {
                std::abort();
            }
            for (int i = 0; i < compensated.size(); ++i) {
                float const bound = i < 3 ? 327.68f : 32.768f;
                if (!(std::fabs(compensated[i]) <= bound)) {
                    std::abort();
                }
            }
        }
    }
};

bool sameValues(QVector<float> const& a, QVector<float> const& b)
{
    return a.size() == b.size() &&
           (a.isEmpty() ||
            std::memcmp(a.constData(), b.constData(), sizeof(float) * std::size_t(a.size())) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    fuzzsupport::CutInput input;
    if (!input.take(data, size)) {
        return 0;
    }
    int const frameLength = (input.flags & 1) != 0 ? 28 : 16;
    std::string& stream = input.stream;
    int const length = static_cast<int>(stream.size());
    if ((input.flags & 2) != 0) {
        for (int at = 0; at + frameLength <= length; at += frameLength + 16) {
            stream[std::size_t(at)] = 0x20;
            stream[std::size_t(at) + 1] = 0x4E;
            QByteArray frame(stream.data() + at, frameLength - 2);
            SerialModbus::addCRC(&frame);
            std::memcpy(&stream[std::size_t(at)], frame.constData(), std::size_t(frameLength));
        }
    }

    Decoding joined;
    joined.arrive(stream.data(), length, frameLength);

    Decoding split;
    fuzzsupport::Cutter cutter(input.cut);
    for (int offset = 0; offset < length;) {
        int const n = cutter.next(length - offset);
        split.arrive(stream.data() + offset, n, frameLength);
        offset += n;
    }
    if (split.passes != joined.passes || split.decoded != joined.decoded ||
        split.decoder.buffered() != joined.decoder.buffered() ||
        !sameValues(split.compensated, joined.compensated) ||
        !sameValues(split.notCompensated, joined.notCompensated)) {
        std::abort();
    }
    return 0;
}
