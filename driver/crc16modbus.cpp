/*
 * Computes the reflected Modbus CRC-16 bit by bit, without a lookup table. Bytes are read as
 * unsigned, so values above 0x7F are not sign-extended.
 */
#include "crc16modbus.h"

namespace fundamentals {

int computeCrc16Modbus(const char* data, unsigned int length)
{
    unsigned int crc = 0xFFFF;
    for (unsigned int i = 0; i < length; ++i) {
        crc ^= static_cast<unsigned char>(data[i]);
        for (int bit = 0; bit < 8; ++bit) {
            const bool out = (crc & 1u) != 0;
            crc >>= 1;
            if (out) {
                crc ^= 0xA001u;
            }
        }
    }
    // The value never exceeds 0xFFFF, so the int is non-negative.
    return static_cast<int>(crc);
}

} // namespace fundamentals
