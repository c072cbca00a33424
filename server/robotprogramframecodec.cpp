/*
 * Turns the robot program's link bytes into requests and builds answer frames, with wire:: doing
 * the big-endian reads and writes. feed() and readFrom() both append to the one fixed buffer and
 * call examine(), which checks the count integer first and then decodes a full request. Each call
 * first zeroes the dropped and discarded tallies, so they describe only that call. encodeAnswer()
 * converts every real before it writes anything, so a failed conversion leaves the frame
 * untouched.
 */
#include "robotprogramframecodec.h"

#include "bigendian.h"

#include <QIODevice>

#include <algorithm>
#include <cmath>

namespace {

// Both bounds are exact doubles; NaN fails both comparisons.
bool fitsInt32(double truncated)
{
    return truncated >= -2147483648.0 && truncated <= 2147483647.0;
}

bool truncateToInt32(double value, std::int32_t& out)
{
    // Truncation comes before the range test, so 2147483647.9 becomes 2147483647 and still fits;
    // infinities and NaN stay out of range.
    double const t = std::trunc(value);
    if (!fitsInt32(t)) {
        return false;
    }
    out = static_cast<std::int32_t>(t);
    return true;
}

} // namespace

bool RobotProgramFrameCodec::RequestReader::feed(char const* data, int size)
{
    dropped = 0;
    discarded = 0;
    if (size <= 0) {
        return false;
    }
    // At most what completes a request; the rest of this read goes with the
    // buffer once it is decoded or dropped.
    int const n = std::min(size, __requestSize - buffered);
    std::copy(data, data + n, buffer.begin() + buffered);
    buffered += n;
    // Nothing of this read is left over when examine() reports Incomplete, because a short request
    // means all size bytes were copied.
    Outcome const outcome = examine();
    if (outcome == Outcome::Decoded) {
        discarded = size - n;
    } else if (outcome == Outcome::Dropped) {
        // examine() has already set dropped to the buffered bytes it threw away; the uncopied tail
        // of this read is added to it.
        dropped += size - n;
    }
    return outcome == Outcome::Decoded;
}

bool RobotProgramFrameCodec::RequestReader::readFrom(QIODevice& device)
{
    dropped = 0;
    discarded = 0;
    Outcome outcome = Outcome::Incomplete;
    while (outcome == Outcome::Incomplete) {
        qint64 const n = device.read(buffer.data() + buffered, __requestSize - buffered);
        // A read of nothing, or an error, ends the call with the partial request kept in the
        // buffer for the next call.
        if (n <= 0) {
            return false;
        }
        buffered += static_cast<int>(n);
        outcome = examine();
    }
    // Discard what else this read brought.
    qint64 rest = 0;
    char scratch[256];
    for (qint64 n = device.read(scratch, sizeof scratch); n > 0;
         n = device.read(scratch, sizeof scratch)) {
        rest += n;
    }
    if (outcome == Outcome::Decoded) {
        discarded = rest;
    } else {
        dropped += rest;
    }
    return outcome == Outcome::Decoded;
}

RobotProgramFrameCodec::RequestReader::Outcome RobotProgramFrameCodec::RequestReader::examine()
{
    // The count is tested as soon as its 4 bytes are in, so a bad frame is dropped without waiting
    // for all 32 bytes.
    if (buffered >= __bytesPerValue && wire::readI32(buffer.data()) != __dataSizeFromUrScript) {
        badCount = wire::readI32(buffer.data());
        dropped = buffered;
        buffered = 0;
        return Outcome::Dropped;
    }
    if (buffered < __requestSize) {
        return Outcome::Incomplete;
    }
    wire::Reader r(buffer.data(), __requestSize);
    r.skip(__bytesPerValue);
    last.counter = r.i32();
    for (unsigned int i = 0; i < 6u; ++i) {
        // Torques come back from the wire scale; for example 1500000 gives 1.5 N m.
        last.jointTorques[i] = static_cast<double>(r.i32()) * __serverDataMultiplierInverse;
    }
    buffered = 0;
    return Outcome::Decoded;
}

bool RobotProgramFrameCodec::toWireInteger(double value, std::int32_t& out)
{
    // For example 0.1234567 rad scales to 123456.7 and goes on the wire as 123456, and -0.0000009
    // becomes 0.
    return truncateToInt32(value * __serverDataMultiplier, out);
}

bool RobotProgramFrameCodec::gainToWireInteger(double servojGain, std::int32_t& out)
{
    return truncateToInt32(servojGain, out);
}

bool RobotProgramFrameCodec::encodeAnswer(std::int32_t counter, double const* jointTargets,
                                          double servojGain, Answer& out)
{
    std::int32_t values[__dataSizeToUrScript];
    values[0] = counter;
    for (int i = 0; i < 6; ++i) {
        if (!toWireInteger(jointTargets[i], values[1 + i])) {
            return false;
        }
    }
    if (!gainToWireInteger(servojGain, values[7])) {
        return false;
    }
    wire::Writer w(out.data(), __answerSize);
    for (std::int32_t v : values) {
        w.i32(v);
    }
    return w.ok();
}
