#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <cstring>

// Big-endian fields of the driver's controller links (RTDE writer, realtime
// messages): the only place where the driver turns wire bytes into numbers
// and back. Each read takes the bytes at `p`, which the caller has checked
// to be there.
namespace driverwire {

inline quint16 readU16(char const* p)
{
    auto const* u = reinterpret_cast<uchar const*>(p);
    return static_cast<quint16>((quint16(u[0]) << 8) | quint16(u[1]));
}

inline quint32 readU32(char const* p)
{
    auto const* u = reinterpret_cast<uchar const*>(p);
    return (quint32(u[0]) << 24) | (quint32(u[1]) << 16) | (quint32(u[2]) << 8) | quint32(u[3]);
}

inline qint32 readI32(char const* p)
{
    return static_cast<qint32>(readU32(p));
}

inline double readDouble(char const* p)
{
    auto const* u = reinterpret_cast<uchar const*>(p);
    quint64 bits = 0;
    for (int i = 0; i < 8; ++i) {
        bits = (bits << 8) | quint64(u[i]);
    }
    double value = 0.0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

inline void appendU16(QByteArray& out, quint16 value)
{
    out.append(static_cast<char>(value >> 8));
    out.append(static_cast<char>(value & 0xFF));
}

inline void appendDouble(QByteArray& out, double value)
{
    quint64 bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    for (int shift = 56; shift >= 0; shift -= 8) {
        out.append(static_cast<char>((bits >> shift) & 0xFF));
    }
}

} // namespace driverwire
