// Fuzz target: the receive framing of the driver's RTDE writer and the
// decoding of its data packages, no socket involved. The same bytes are
// delivered once joined and once cut into pieces; both deliveries must take
// the same packages and keep the same bytes waiting, and each decoded number
// has exactly the bits of its eight bytes.
//
// Input layout:
//   byte 0   output types: 0 VECTOR6D, 1 DOUBLE,VECTOR6D, 2 VECTOR6D,VECTOR6D,
//            3 none
//   byte 1   seed of the cut lengths (1 to 300 bytes each)
//   byte 2   bit 0: 0 takes data packages as the stream does, 1 takes the
//            answers of one type, one at a time, as a request does; bits 1-3
//            that type (v V I O S P U M)
//   then     the bytes from the controller
//
// Checked besides: what stays waiting is shorter than the longest package
// and, when it holds a header, that header is one that can start a package
// and declares more than is there.

#include "rtde.h"

#include <QCoreApplication>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

const char kTypes[8] = {'v', 'V', 'I', 'O', 'S', 'P', 'U', 'M'};

QList<QString> outputTypes(uint8_t which)
{
    switch (which % 4) {
    case 0:
        return {"VECTOR6D"};
    case 1:
        return {"DOUBLE", "VECTOR6D"};
    case 2:
        return {"VECTOR6D", "VECTOR6D"};
    default:
        return {};
    }
}

struct Delivery
{
    QByteArray buffer;
    QList<QByteArray> payloads;

    void take(bool oneAtATime, char type)
    {
        if (!oneAtATime) {
            RTDE::takePackages(buffer, type, payloads, INT_MAX);
            return;
        }
        while (RTDE::takePackages(buffer, type, payloads, 1) == 1) {
        }
    }
};

void checkWaiting(QByteArray const& buffer)
{
    if (buffer.size() >= 65535) {
        std::abort();
    }
    if (buffer.size() >= 3) {
        int const size = (uchar(buffer[0]) << 8) | uchar(buffer[1]);
        if (size < 3 || !RTDE::isPackageType(buffer[2]) || size <= buffer.size()) {
            std::abort(); // a complete package or an impossible header left behind
        }
    }
}

void checkDecoded(QByteArray const& payload, QList<QString> const& types)
{
    QList<RTDE::URDataObject> const values = RTDE::decodeDataPayload(payload, types);
    if (values.size() > types.count("VECTOR6D") || values.size() > payload.size() / 48) {
        std::abort();
    }
    for (int i = 0; i < values.size(); ++i) {
        if (values[i].values.size() != 6) {
            std::abort();
        }
        for (int k = 0; k < 6; ++k) {
            uint64_t bits = 0;
            std::memcpy(&bits, &values[i].values[k], sizeof bits);
            for (int b = 0; b < 8; ++b) {
                if (uchar(payload[48 * i + 8 * k + b]) != ((bits >> (56 - 8 * b)) & 0xFF)) {
                    std::abort();
                }
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3) {
        return 0;
    }
    QList<QString> const types = outputTypes(data[0]);
    uint32_t seed = data[1] + 1u;
    bool const oneAtATime = (data[2] & 1) != 0;
    char const type = oneAtATime ? kTypes[(data[2] >> 1) & 7] : 'U';
    QByteArray const stream(reinterpret_cast<const char*>(data + 3), static_cast<int>(size - 3));

    Delivery joined;
    joined.buffer = stream;
    joined.take(oneAtATime, type);
    checkWaiting(joined.buffer);

    Delivery split;
    for (int at = 0; at < stream.size();) {
        seed = seed * 1103515245u + 12345u;
        int const piece = 1 + static_cast<int>((seed >> 16) % 300);
        split.buffer += stream.mid(at, piece);
        at += piece;
        split.take(oneAtATime, type);
        checkWaiting(split.buffer);
    }

    if (split.payloads != joined.payloads || split.buffer != joined.buffer) {
        std::abort();
    }
    for (QByteArray const& payload : joined.payloads) {
        checkDecoded(payload, types);
    }
    return 0;
}
