#include "rtdeframescanner.h"

#include "bigendian.h"
#include "rtdeclientbase.h"

#include <cstring>

// Receive scan of the RTDE client: bytes are read into `receiveBuffer` (reserved once, for two
// packages of the largest size, so that the stream never allocates) and
// taken out package by package from its front. In step with the stream:
//   - a header of a known type declaring at least the 3 header bytes starts
//     a package; one that declares more bytes than have arrived waits for
//     the rest (TCP splits packages anywhere);
//   - a header of an unknown type whose declared size is buffered is a
//     package of a kind this client does not read: it is logged and skipped
//     whole, so that nothing in its payload is taken for a header;
//   - anything else (a size below 3, an unknown type declaring more than is
//     buffered) cannot start a package: its first byte is dropped and the
//     scan is out of step.
// Out of step, a header starts a package only when its size is plausible
// for its type: a data package exactly its recipe's size, a text message at
// most two 255-byte texts and three bytes, an answer only of the awaited
// type with its answer's size. Until then bytes are dropped one at a time;
// an unknown type is logged when the size it declares fits the buffered
// bytes. A complete data package is decoded at once, wherever it is found;
// the awaited answer ends the scan; every other package is dropped whole.

namespace UR {

RTDEFrameScanner::RTDEFrameScanner(Sink& sink) : sink(sink)
{
    receiveBuffer.reserve(2 * (kMaxPackageSize + 1));
    dataPayload.reserve(kMaxPackageSize);
}

RTDEFrameScanner::Header RTDEFrameScanner::headerAt(const char* p)
{
    return Header{wire::readU16(p), wire::readU8(p + 2)};
}

bool RTDEFrameScanner::isKnownType(quint8 type)
{
    switch (type) {
    case RTDEClientBase::VersionPackage:
    case RTDEClientBase::ControllerVersionPackage:
    case RTDEClientBase::MessagePackage:
    case RTDEClientBase::DataPackage:
    case RTDEClientBase::OutputSetupPackage:
    case RTDEClientBase::InputSetupPackage:
    case RTDEClientBase::StartPackage:
    case RTDEClientBase::PausePackage:
        return true;
    default:
        return false;
    }
}

void RTDEFrameScanner::clear()
{
    // Not clear(): that would give the reserve back.
    receiveBuffer.resize(0);
    resynchronising = false;
}

bool RTDEFrameScanner::plausibleHeader(const Header& header, quint8 awaited) const
{
    const int size = header.size;
    switch (header.type) {
    case RTDEClientBase::DataPackage:
        return size == sink.dataPackageSize();
    case RTDEClientBase::MessagePackage:
        // Message and source of at most 255 bytes each, their two length
        // bytes and the level.
        return size >= kHeaderSize + 3 && size <= kHeaderSize + 3 + 2 * 255;
    case RTDEClientBase::VersionPackage:
    case RTDEClientBase::StartPackage:
    case RTDEClientBase::PausePackage:
        return header.type == awaited && size == kHeaderSize + 1;
    case RTDEClientBase::ControllerVersionPackage:
        return header.type == awaited && size == kHeaderSize + 16;
    case RTDEClientBase::OutputSetupPackage:
        return header.type == awaited && size > kHeaderSize;
    case RTDEClientBase::InputSetupPackage:
        return header.type == awaited && size > kHeaderSize + 1;
    default:
        return false;
    }
}

void RTDEFrameScanner::setRepeatedLineInterval(std::chrono::milliseconds interval)
{
    unknownTypeLines.emplace(interval.count(), 256);
}

bool RTDEFrameScanner::scan(quint8 awaited, QByteArray& answer)
{
    // `skip` counts the bytes at the front found not to start a package;
    // they leave the buffer in one go. Before a data package is announced
    // the buffer is brought up to date, since a receiver of newData may make
    // a request that scans it again.
    int skip = 0;
    while (receiveBuffer.size() - skip >= kHeaderSize) {
        const Header header = headerAt(receiveBuffer.constData() + skip);
        const int size = header.size;
        const quint8 type = header.type;
        const bool fits = size <= receiveBuffer.size() - skip;
        const bool known = isKnownType(type);
        if (!known && fits) {
            // Reported only when its declared size fits the buffered bytes;
            // one that declares more is dropped without a line.
            RTDEClientBase::isValidPackageType(type, &*unknownTypeLines);
        }
        if (!resynchronising && !known && fits && size >= kHeaderSize) {
            // In step with the stream: a package of a type this client does
            // not know, skipped whole, so that nothing in its payload is
            // taken for a header.
            skip += size;
            continue;
        }
        const bool takeable = resynchronising ? known && plausibleHeader(header, awaited)
                                              : known && size >= kHeaderSize;
        if (!takeable) {
            // Out of step: from here on only a header whose size is
            // plausible for its type starts a package.
            resynchronising = true;
            ++skip;
            continue;
        }
        if (!fits) {
            break; // the rest has not arrived yet
        }
        resynchronising = false;
        const char* payload = receiveBuffer.constData() + skip + kHeaderSize;
        const int payloadSize = size - kHeaderSize;
        if (type == RTDEClientBase::DataPackage) {
            dataPayload.resize(payloadSize);
            if (payloadSize > 0) {
                std::memcpy(dataPayload.data(), payload, static_cast<size_t>(payloadSize));
            }
            receiveBuffer.remove(0, skip + size);
            skip = 0;
            sink.takeDataPackage(dataPayload);
            continue;
        }
        if (type == awaited) {
            answer = QByteArray(payload, payloadSize);
            receiveBuffer.remove(0, skip + size);
            return true;
        }
        skip += size; // a package nobody waits for
    }
    receiveBuffer.remove(0, skip);
    return false;
}

} // namespace UR
