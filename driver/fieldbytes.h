#pragma once

#include <cstdint>
#include <cstring>

// The few fixed-size fields the driver reads from and writes to the sensor's
// bytes, assembled by shifts (no host byte order, no alignment): register
// values and tool-mass floats are big-endian, stream values little-endian.
namespace fieldbytes {

inline std::uint16_t readU16BE(const unsigned char* p)
{
    return std::uint16_t((unsigned(p[0]) << 8) | unsigned(p[1]));
}

inline std::int16_t readI16LE(const unsigned char* p)
{
    return std::int16_t(std::uint16_t(unsigned(p[0]) | (unsigned(p[1]) << 8)));
}

inline float readF32BE(const unsigned char* p)
{
    const std::uint32_t bits = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
                               (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

inline void writeF32BE(float value, unsigned char* p)
{
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    p[0] = static_cast<unsigned char>(bits >> 24);
    p[1] = static_cast<unsigned char>(bits >> 16);
    p[2] = static_cast<unsigned char>(bits >> 8);
    p[3] = static_cast<unsigned char>(bits);
}

} // namespace fieldbytes
