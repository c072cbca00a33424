#pragma once

#include "vectorxd.h"

#include <QtGlobal>

#include <array>
#include <cstdint>

class QIODevice;

// The frames of the hand-guiding robot program's link (TCP 63354), the one
// place they are encoded and decoded. Every value is a signed 32-bit
// integer, big-endian, no padding, no terminator; reals travel as value x
// 1e6.
//
// Request, robot program to server, 32 bytes:
//   int 0     bytes 0-3    7, the number of integers that follow
//   int 1     bytes 4-7    stream counter (servoj calls made when sent)
//   int 2-7   bytes 8-31   joint torques of joints 1 to 6, N m x 1e6
// Answer, server to robot program, 32 bytes:
//   int 0     bytes 0-3    the counter of the request answered, unchanged
//   int 1-6   bytes 4-27   joint targets of joints 1 to 6, rad x 1e6,
//                          truncated toward zero
//   int 7     bytes 28-31  servoj gain, truncated toward zero
//
// Receiving follows the robot program's lock-step (one request, then it
// waits for the answer): a request must start at the start of the buffer; as
// soon as 4 bytes are buffered and the first integer is not 7 the buffer is
// dropped; once 32 bytes are buffered the request is decoded and the buffer
// cleared, and the rest of that read is discarded (a second request in the
// same read is not answered).
class RobotProgramFrameCodec
{
public:
    static constexpr int __bytesPerValue = 4;
    static constexpr int __dataSizeFromUrScript = 7; // integers after the count
    static constexpr int __dataSizeToUrScript = 8;   // integers of an answer
    static constexpr int __requestSize = __bytesPerValue * (1 + __dataSizeFromUrScript);
    static constexpr int __answerSize = __bytesPerValue * __dataSizeToUrScript;
    static constexpr double __serverDataMultiplier = 1e6;
    static constexpr double __serverDataMultiplierInverse = 1e-6;

    using Vector6dDbl = fundamentals::VectorXd<double, 6u>;
    using Answer = std::array<char, __answerSize>;

    struct Request
    {
        std::int32_t counter = 0;
        Vector6dDbl jointTorques; // N m
    };

    // The receive buffer of one link: at most one request's bytes, no
    // allocation.
    class RequestReader
    {
    public:
        // The bytes of one read; true when they completed a request, which
        // request() then holds.
        bool feed(char const* data, int size);
        // Everything readable on device, as one read.
        bool readFrom(QIODevice& device);
        // Drops a partial request (a new link starts empty).
        void clear() { buffered = 0; }

        Request const& request() const { return last; }
        int bytesBuffered() const { return buffered; }
        // What the last read threw away: bytes of a buffer that did not
        // start with the count 7 (droppedCount() the integer they started
        // with), and the bytes after the request it completed (a second
        // request in the same read).
        qint64 droppedBytes() const { return dropped; }
        std::int32_t droppedCount() const { return badCount; }
        qint64 discardedBytes() const { return discarded; }

    private:
        // After bytes were added: the count test, then the decode.
        enum class Outcome
        {
            Incomplete,
            Decoded,
            Dropped
        };
        Outcome examine();

        std::array<char, __requestSize> buffer{};
        int buffered = 0;
        Request last;
        qint64 dropped = 0;
        std::int32_t badCount = 0;
        qint64 discarded = 0;
    };

    // A real times 1e6 truncated toward zero, when that is a finite int32;
    // false (out untouched) otherwise.
    static bool toWireInteger(double value, std::int32_t& out);
    // The answer frame. False, and no frame, when a target or the gain is
    // not finite or does not fit an int32 on the wire: the arm must get no
    // target rather than a wrong one.
    static bool encodeAnswer(std::int32_t counter, double const* jointTargets, double servojGain,
                             Answer& out);
    // Unscaled gain, truncated toward zero, when it is a finite int32.
    static bool gainToWireInteger(double servojGain, std::int32_t& out);
};
