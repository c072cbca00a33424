#pragma once

namespace fundamentals {

// The 16-bit CRC of Modbus over serial line: start 0xFFFF, each byte XORed
// into the low byte, eight right shifts per byte with 0xA001 XORed in when a
// 1 is shifted out, no final XOR. No bytes give 0xFFFF. Frames carry it after
// the covered bytes, low byte first.
int computeCrc16Modbus(const char* data, unsigned int length);

} // namespace fundamentals
