/*
 * Turns the bytes of the sensor's identity registers, as SerialModbus reads them, into the model,
 * firmware and serial-number texts and the production year. Each function checks the byte count
 * first and falls back to "UNKNOWN", an empty text or -1, so a failed read that left the buffer
 * empty gives that fallback instead of an out-of-range index.
 */
#include "sensoridentity.h"

namespace SensorIdentity {

namespace {
QString latin1(unsigned char c)
{
    // A QChar built from the byte's value is its Latin-1 character, because Latin-1 fills the
    // first 256 code points.
    return QString(QChar(ushort(c)));
}
} // namespace

QString modelText(QVector<unsigned char> const& b)
{
    if (b.size() < 2) {
        return QStringLiteral("UNKNOWN");
    }
    switch (b[1]) {
    case 1:
        return QStringLiteral("KR-110");
    case 2:
        return QStringLiteral("KR-220");
    case 3:
        return QStringLiteral("KR-220+");
    default:
        return QStringLiteral("UNKNOWN");
    }
}

QString firmwareText(QVector<unsigned char> const& b)
{
    if (b.size() < 6) {
        return QString();
    }
    return latin1(b[0]) + latin1(b[1]) + latin1(b[2]) + QLatin1Char('-') + QString::number(b[3]) +
           QLatin1Char('.') + QString::number(b[4]) + QLatin1Char('.') + QString::number(b[5]);
}

QString serialNumberText(QVector<unsigned char> const& b)
{
    if (b.size() < 6) {
        return QString();
    }
    QString text = b[0] == 'F' ? QStringLiteral("F") + latin1(b[1]) + latin1(b[2]) : latin1(b[2]);
    const int n = registerValue(b[4], b[5]);
    text += QLatin1Char('-');
    if (n <= 99) {
        text += QStringLiteral("00");
    } else if (n <= 999) {
        text += QLatin1Char('0');
    }
    return text + QString::number(n);
}

int productionYear(QVector<unsigned char> const& b)
{
    return b.size() < 2 ? -1 : registerValue(b[0], b[1]);
}

} // namespace SensorIdentity
