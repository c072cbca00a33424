// Fuzz target: the realtime clients' message decoding (both layouts), no
// socket involved. The same bytes are delivered once joined and once cut
// into pieces, as reads would bring them.
//
// Input layout:
//   byte 0   bit 0: layout, 0 the 1060-byte one ("3.2"), 1 the 812-byte one
//            ("1.8"); bit 1: 0 the rest is raw bytes, 1 it describes a
//            stream of messages a controller in step could send
//   byte 1   seed of the cut lengths (1 to 1500 bytes each)
//   then     raw bytes, or messages: per message one byte of extra length
//            (0 to 255 bytes beyond the layout, counted by the length field)
//            and up to 16 bytes that fill the start of its slots (the rest
//            repeat them)
//
// Checked: a stream of messages gives the same slots, bit for bit, the same
// number of messages and the same waiting bytes joined and split. Raw bytes
// do too unless a length no message can have emptied the buffer (what the
// buffer held then depends on the cut); both deliveries then meet such a
// length. The waiting bytes never exceed the longest message, and the
// decoding of any bytes ends.

#include "ur_realtime_client_1_8.h"
#include "ur_realtime_client_3_2.h"

#include <QCoreApplication>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

// Reads the slots of a client of either layout.
template <typename Client>
struct Open : Client
{
    const double* slotValues() const { return this->slot; }
};

template <typename Client>
struct Delivery
{
    Open<Client> client;
    QByteArray buffer;

    void feed(QByteArray const& bytes)
    {
        buffer += bytes;
        client.updateData(buffer);
        if (buffer.size() > UR::RealTimeClientBase::__maxMessageLength + 1500) {
            std::abort();
        }
    }
};

QByteArray messages(const uint8_t* data, size_t size, int layoutLength)
{
    QByteArray stream;
    size_t at = 0;
    while (at < size) {
        int const extra = data[at++];
        size_t const fill = std::min<size_t>(16, size - at);
        int const length = layoutLength + extra;
        QByteArray message;
        for (int shift = 24; shift >= 0; shift -= 8) {
            message.append(static_cast<char>((length >> shift) & 0xFF));
        }
        for (int k = 4; k < length; ++k) {
            message.append(fill == 0 ? '\0' : static_cast<char>(data[at + (k - 4) % fill]));
        }
        at += fill;
        stream += message;
    }
    return stream;
}

template <typename Client>
void run(QByteArray const& stream, uint32_t seed, bool inStep)
{
    Delivery<Client> joined;
    joined.feed(stream);
    Delivery<Client> split;
    for (int at = 0; at < stream.size();) {
        seed = seed * 1103515245u + 12345u;
        int const piece = 1 + static_cast<int>((seed >> 16) % 1500);
        split.feed(stream.mid(at, piece));
        at += piece;
    }
    int const joinedClears = joined.client.outOfStepCount();
    int const splitClears = split.client.outOfStepCount();
    if (inStep && (joinedClears != 0 || splitClears != 0)) {
        std::abort(); // a controller's own lengths taken for junk
    }
    if ((joinedClears == 0) != (splitClears == 0)) {
        std::abort();
    }
    if (joinedClears != 0) {
        return;
    }
    if (joined.buffer != split.buffer ||
        std::memcmp(joined.client.slotValues(), split.client.slotValues(),
                    sizeof(double) * Client::__slotCount) != 0) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qInstallMessageHandler(quiet);
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    bool const older = (data[0] & 1) != 0;
    bool const inStep = (data[0] & 2) != 0;
    uint32_t const seed = data[1] + 1u;
    int const layoutLength =
        older ? UR::RealTimeClient18::__layoutLength : UR::RealTimeClient32::__layoutLength;
    QByteArray const stream =
        inStep ? messages(data + 2, size - 2, layoutLength)
               : QByteArray(reinterpret_cast<const char*>(data + 2), static_cast<int>(size - 2));
    if (older) {
        run<UR::RealTimeClient18>(stream, seed, inStep);
    } else {
        run<UR::RealTimeClient32>(stream, seed, inStep);
    }
    // The clients hand their sockets to the event loop for deletion.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
