#pragma once

#include "fieldbytes.h"

#include <QString>
#include <QVector>

// The texts of the sensor's identity registers (register data as read, two
// bytes per register, high byte first). Bytes taken as characters are Latin-1.
namespace SensorIdentity {

// Register 499, low byte: 1 "KR-110", 2 "KR-220", 3 "KR-220+"; any other
// value, or fewer than two bytes, "UNKNOWN".
QString modelText(QVector<unsigned char> const& registerBytes);

// Registers 500-502: b0 b1 b2 as characters, "-", then b3.b4.b5 as unsigned
// decimals ("AB2-3.1.4"). An empty text for fewer than six bytes.
QString firmwareText(QVector<unsigned char> const& registerBytes);

// Registers 510-512: "F" b1 b2 when b0 is 'F', else b2 alone; "-"; then
// n = b4 * 256 + b5 in decimal with "00" in front up to 99 and "0" from 100
// to 999 ("FXY-005", "FXY-0042", "FXY-0100", "FXY-1234"). b3 is not used.
// An empty text for fewer than six bytes.
QString serialNumberText(QVector<unsigned char> const& registerBytes);

// Register 514: b0 * 256 + b1; -1 for fewer than two bytes.
int productionYear(QVector<unsigned char> const& registerBytes);

// The register value of two bytes, high byte first.
inline int registerValue(unsigned char high, unsigned char low)
{
    const unsigned char bytes[2] = {high, low};
    return fieldbytes::readU16BE(bytes);
}

} // namespace SensorIdentity
