#include "commandprotocol.h"

#include <QString>

#include <vector>

#include <gtest/gtest.h>

namespace {

using commandprotocol::__keywords;
using commandprotocol::Command;

TEST(CommandProtocol, TheTableHoldsTheSixteenKeywordsInOrder)
{
    char const* const expected[] = {
        "GET SNU",   "GET FWV",   "GET PYE",    "GET VER",         "GET TOOL MASS", "SET ZRO",
        "CLEAR ZRO", "STREAM ON", "STREAM OFF", "CALIB NEXT TOOL", "READ DATA",     "CURRENT STATE",
        "RTDE ON",   "RTDE OFF",  "GET RTDE",   "UPGRADE FIRMWARE"};
    ASSERT_EQ(__keywords.size(), 16u);
    for (std::size_t i = 0; i < __keywords.size(); ++i) {
        EXPECT_EQ(QString(__keywords[i].text), QString::fromLatin1(expected[i]));
        EXPECT_EQ(int(__keywords[i].command), int(i));
    }
    // The longest keyword fits in what a pass keeps for the next read.
    for (auto const& k : __keywords) {
        EXPECT_LE(k.text.size(), commandprotocol::__maxBufferLength);
    }
}

TEST(CommandProtocol, ReceivedTextIsUpperCasedCutAtZeroAndLosesLineFeedsOnly)
{
    struct Case
    {
        QByteArray bytes;
        QString text;
    };
    Case const cases[] = {
        {"get fwv\n", "GET FWV"},
        {"Set Zro\r\n", "SET ZRO\r"},
        {QByteArray("GET\0 SNU", 8), "GET"},
        {"\n\n", ""},
        {"stre\nam on", "STREAM ON"}, // a line feed inside a keyword is removed too
    };
    for (Case const& c : cases) {
        EXPECT_EQ(commandprotocol::normaliseReceived(c.bytes), c.text) << c.bytes.toStdString();
    }
}

TEST(CommandProtocol, TakingAKeywordRemovesItsFirstOccurrence)
{
    QString buffer = QStringLiteral("XGET FWVYGET FWV");
    EXPECT_TRUE(commandprotocol::takeKeyword(buffer, QLatin1String("GET FWV")));
    EXPECT_EQ(buffer, QStringLiteral("XYGET FWV"));
    EXPECT_TRUE(commandprotocol::takeKeyword(buffer, QLatin1String("GET FWV")));
    EXPECT_EQ(buffer, QStringLiteral("XY"));
    EXPECT_FALSE(commandprotocol::takeKeyword(buffer, QLatin1String("GET FWV")));
    // Removing one keyword can join the text around it into another.
    buffer = QStringLiteral("GET GET SNUFWV");
    EXPECT_TRUE(commandprotocol::takeKeyword(buffer, QLatin1String("GET SNU")));
    EXPECT_EQ(buffer, QStringLiteral("GET FWV"));
}

TEST(CommandProtocol, APassTakesEveryKeywordInTableOrderEachOccurrenceOnce)
{
    // Sent: STREAM ON, GET SNU, junk, READ DATA and "GET GET SNUFWV", whose
    // GET FWV appears once its inner GET SNU is taken: the pass comes to it
    // at GET FWV, after GET SNU.
    QString buffer = QStringLiteral("STREAM ONGET SNU#1READ DATAGET GET SNUFWV");
    std::vector<Command> taken;
    int index = 0;
    Command command;
    while (commandprotocol::nextCommand(buffer, index, command)) {
        taken.push_back(command);
    }
    std::vector<Command> const expected = {Command::GetSerialNumber, Command::GetSerialNumber,
                                           Command::GetFirmwareVersion, Command::StreamOn,
                                           Command::ReadData};
    EXPECT_EQ(taken, expected);
    EXPECT_EQ(buffer, QStringLiteral("#1"));
    EXPECT_EQ(index, int(__keywords.size()));
    // A finished pass stays finished; a new one starts at 0.
    buffer += QStringLiteral("GET SNU");
    EXPECT_FALSE(commandprotocol::nextCommand(buffer, index, command));
    index = 0;
    EXPECT_TRUE(commandprotocol::nextCommand(buffer, index, command));
    EXPECT_EQ(command, Command::GetSerialNumber);
}

TEST(CommandProtocol, TrimmingKeepsTheLastTwentyCharacters)
{
    QString buffer = QStringLiteral("abcdefghij0123456789ABCDEFGHIJ"); // 30
    commandprotocol::trimBuffer(buffer);
    EXPECT_EQ(buffer, QStringLiteral("0123456789ABCDEFGHIJ"));
    QString shorter = QStringLiteral("UPGRADE FIRMWAR");
    commandprotocol::trimBuffer(shorter);
    EXPECT_EQ(shorter, QStringLiteral("UPGRADE FIRMWAR"));
}

} // namespace
