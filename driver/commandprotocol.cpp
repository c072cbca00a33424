/*
 * Holds the keyword table that fixes the order of a read's pass, and the helpers that turn
 * received bytes into buffer text, take one keyword out and cap the buffer's length. Matching in
 * takeKeyword is case-sensitive, which works because normaliseReceived has already upper-cased the
 * text.
 */
#include "commandprotocol.h"

namespace commandprotocol {

// A keyword's place in this array is its place in the pass, with one entry per Command value.
std::array<Keyword, 16> const __keywords = {{
    {Command::GetSerialNumber, QLatin1String("GET SNU")},
    {Command::GetFirmwareVersion, QLatin1String("GET FWV")},
    {Command::GetProductionYear, QLatin1String("GET PYE")},
    {Command::GetVersion, QLatin1String("GET VER")},
    {Command::GetToolMass, QLatin1String("GET TOOL MASS")},
    {Command::SetZero, QLatin1String("SET ZRO")},
    {Command::ClearZero, QLatin1String("CLEAR ZRO")},
    {Command::StreamOn, QLatin1String("STREAM ON")},
    {Command::StreamOff, QLatin1String("STREAM OFF")},
    {Command::CalibrateNextTool, QLatin1String("CALIB NEXT TOOL")},
    {Command::ReadData, QLatin1String("READ DATA")},
    {Command::CurrentState, QLatin1String("CURRENT STATE")},
    {Command::RtdeOn, QLatin1String("RTDE ON")},
    {Command::RtdeOff, QLatin1String("RTDE OFF")},
    {Command::GetRtde, QLatin1String("GET RTDE")},
    {Command::UpgradeFirmware, QLatin1String("UPGRADE FIRMWARE")},
}};

QString normaliseReceived(QByteArray const& bytes)
{
    // Everything from the first zero byte on is dropped. With no zero byte, the whole array is
    // used.
    int const zero = bytes.indexOf('\0');
    QString text = QString::fromUtf8(bytes.constData(), zero < 0 ? bytes.size() : zero).toUpper();
    text.remove(QLatin1Char('\n'));
    return text;
}

bool takeKeyword(QString& buffer, QLatin1String keyword)
{
    int const at = buffer.indexOf(keyword, 0, Qt::CaseSensitive);
    if (at < 0) {
        return false;
    }
    // Only the first occurrence goes; a later copy of the same keyword stays for the next step of
    // the pass.
    buffer.remove(at, keyword.size());
    return true;
}

void trimBuffer(QString& buffer)
{
    // Example: a 25-character buffer keeps characters 5 to 24, so unmatched text falls off the
    // front while a partial keyword at the end survives.
    if (buffer.size() > __maxBufferLength) {
        buffer = buffer.right(__maxBufferLength);
    }
}

} // namespace commandprotocol
