#pragma once

#include "repeatedlinelimiter.h"

#include <QByteArray>
#include <QtGlobal>

#include <chrono>
#include <optional>

namespace UR {

// The receive scan of the RTDE client (RTDEClientBase): takes packages out
// of the received bytes, hands every complete data package to its sink and
// returns the awaited answer. It holds no Qt object and no socket, so that
// the client, the fuzz target and the benchmark run the same scan; the rules
// it follows are described in rtdeframescanner.cpp.
class RTDEFrameScanner
{
public:
    // The one decoding of a package header: uint16 size, header included,
    // then uint8 type.
    struct Header
    {
        quint16 size;
        quint8 type;
    };
    static constexpr int kHeaderSize = 3;
    static constexpr int kMaxPackageSize = 65535;

    // What the scan needs of its owner.
    class Sink
    {
    public:
        virtual ~Sink() = default;
        // One complete data package; it may start another scan (a receiver
        // of the announcement may make a request), which finds the buffer up
        // to date.
        virtual void takeDataPackage(const QByteArray& payload) = 0;
        // The size of a data package of the standing recipe, header
        // included; -1 while none stands.
        virtual int dataPackageSize() const = 0;
    };

    explicit RTDEFrameScanner(Sink& sink);
    RTDEFrameScanner(const RTDEFrameScanner&) = delete;
    RTDEFrameScanner& operator=(const RTDEFrameScanner&) = delete;

    // `p` holds at least kHeaderSize bytes.
    static Header headerAt(const char* p);
    // One of the eight package types of the protocol.
    static bool isKnownType(quint8 type);

    // The received bytes not yet taken out, reserved for two packages of the
    // largest size: the stream never allocates.
    QByteArray& buffer() { return receiveBuffer; }
    const QByteArray& buffer() const { return receiveBuffer; }

    // Scans the buffer; true with the payload in `answer` when a package of
    // the awaited type was taken out (the bytes behind it stay unscanned).
    bool scan(quint8 awaited, QByteArray& answer);
    // Empties the buffer, keeping its reserve, and starts in step.
    void clear();

    // The line of a package of an unknown type is written the first time
    // for each type, then at most once this interval (10 s unless set) with
    // the count of those left out: a stream of junk does not decide how much
    // the client logs.
    void setRepeatedLineInterval(std::chrono::milliseconds interval);

private:
    // Whether a header met out of step with the stream (after a dropped
    // byte) is taken as the start of a package.
    bool plausibleHeader(const Header& header, quint8 awaited) const;

    Sink& sink;
    QByteArray receiveBuffer;
    // Payload of the data package being decoded, reused from package to
    // package.
    QByteArray dataPayload;
    // Out of step with the stream since a byte was dropped, until a package
    // is taken out.
    bool resynchronising = false;
    // One key per type code: at most 256.
    std::optional<RepeatedLineLimiter> unknownTypeLines{std::in_place, 10000, 256};
};

} // namespace UR
