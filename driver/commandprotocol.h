#pragma once

#include <QByteArray>
#include <QLatin1String>
#include <QString>

#include <array>

// The text side of the driver's command protocol on port 63350, the one
// place that parses it. Clients send short keywords with no framing; the
// driver keeps the text of each client in a buffer (upper case, line feeds
// removed, carriage returns kept) and, on every read, finds and runs every
// keyword in it, in the order of the table below (not in the order sent),
// each occurrence once, removing it from the buffer. Replies are raw text
// with no terminator. What is left after a pass is cut to its last
// __maxBufferLength characters: text that matches no keyword is dropped in
// time, and the start of a keyword whose rest has not arrived yet stays.
//
//   order  keyword              reply
//    1     "GET SNU"            serial-number text
//    2     "GET FWV"            firmware text
//    3     "GET PYE"            production year in decimal
//    4     "GET VER"            "NXE-1.2.1"
//    5     "GET TOOL MASS"      the four tool-mass values as vector text
//    6     "SET ZRO"            "ACK"
//    7     "CLEAR ZRO"          "ACK"
//    8     "STREAM ON"          "ACK"
//    9     "STREAM OFF"         "ACK"
//   10     "CALIB NEXT TOOL"    "ACK"
//   11     "READ DATA"          the latest stream line
//   12     "CURRENT STATE"      the state's name, "VK_STATE_RUN"
//   13     "RTDE ON"            result code in decimal
//   14     "RTDE OFF"           result code in decimal
//   15     "GET RTDE"           "STARTED", "PAUSED" or "DISCONNECTED"
//   16     "UPGRADE FIRMWARE"   result code in decimal
namespace commandprotocol {

enum class Command
{
    GetSerialNumber,
    GetFirmwareVersion,
    GetProductionYear,
    GetVersion,
    GetToolMass,
    SetZero,
    ClearZero,
    StreamOn,
    StreamOff,
    CalibrateNextTool,
    ReadData,
    CurrentState,
    RtdeOn,
    RtdeOff,
    GetRtde,
    UpgradeFirmware,
};

struct Keyword
{
    Command command;
    QLatin1String text;
};

extern std::array<Keyword, 16> const __keywords;

constexpr int __maxBufferLength = 20;
constexpr char const* __versionReply = "NXE-1.2.1";
constexpr char const* __ackReply = "ACK";

// Received bytes as buffer text: UTF-8 up to the first zero byte, upper
// case, every line feed removed.
QString normaliseReceived(QByteArray const& bytes);

// Removes the first occurrence of `keyword` from `buffer`; true when there
// was one.
bool takeKeyword(QString& buffer, QLatin1String keyword);

// One step of a read's pass: from table position `index` on, takes the first
// keyword that `buffer` holds, with `index` left at it (the same keyword may
// occur again); false when none is left. A pass starts at index 0 and may
// look the buffer up afresh before every step.
bool nextCommand(QString& buffer, int& index, Command& command);

// Keeps only the last __maxBufferLength characters.
void trimBuffer(QString& buffer);

} // namespace commandprotocol
