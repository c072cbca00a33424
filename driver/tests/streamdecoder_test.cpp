// The sensor's byte layouts: identity texts, tool-mass floats and stream
// frames.
#include "sensor.h"
#include "sensoridentity.h"
#include "streamdecoder.h"

#include <gtest/gtest.h>

#include <QByteArray>

namespace {

using Bytes = QVector<unsigned char>;

// Builds a byte array from int literals; char(b) keeps the low eight bits, so hex values such as
// 0xE8 above 0x7F go in without sign trouble.
QByteArray raw(std::initializer_list<int> bytes)
{
    QByteArray a;
    for (int b : bytes) {
        a.append(char(b));
    }
    return a;
}

// The frame of the compensated wrench 10, -10, 0 N and 1, 0, -0.5 N m.
const QByteArray kFrame = raw({0x20, 0x4E, 0xE8, 0x03, 0x18, 0xFC, 0x00, 0x00, 0xE8, 0x03, 0x00,
                               0x00, 0x0C, 0xFE, 0x08, 0x19});
// The frame above carries six little-endian int16 values after the two header bytes and before two
// CRC bytes. Forces are scaled by 1/100 and torques by 1/1000: for example 0xE8, 0x03 is 1000,
// which gives 10 N as a force or 1 N m as a torque.
const QVector<float> kWrench{10.0f, -10.0f, 0.0f, 1.0f, 0.0f, -0.5f};

TEST(SensorIdentity, SerialNumberTexts)
{
    struct Case
    {
        Bytes bytes;
        const char* text;
    };
    const Case cases[] = {
        {{'F', 'X', 'Y', 7, 0x00, 0x2A}, "FXY-0042"}, {{'F', 'X', 'Y', 7, 0x00, 0x05}, "FXY-005"},
        {{'F', 'X', 'Y', 7, 0x00, 0x63}, "FXY-0099"}, {{'F', 'X', 'Y', 7, 0x00, 0x64}, "FXY-0100"},
        {{'F', 'X', 'Y', 7, 0x03, 0xE7}, "FXY-0999"}, {{'F', 'X', 'Y', 7, 0x03, 0xE8}, "FXY-1000"},
        {{'F', 'X', 'Y', 7, 0x04, 0xD2}, "FXY-1234"}, {{'F', 'X', 'Y', 7, 0xFF, 0xFF}, "FXY-65535"},
        {{'S', 'X', 'Y', 7, 0x00, 0x2A}, "Y-0042"},   {{'F', 0xE9, 'Y', 0, 0, 0}, "F\u00e9Y-000"},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(SensorIdentity::serialNumberText(c.bytes), QString::fromUtf8(c.text));
    }
    EXPECT_EQ(SensorIdentity::serialNumberText({'F', 'X'}), QString());
}

TEST(SensorIdentity, FirmwareModelAndYear)
{
    EXPECT_EQ(SensorIdentity::firmwareText({'A', 'B', '2', 3, 1, 4}), "AB2-3.1.4");
    EXPECT_EQ(SensorIdentity::firmwareText({'K', 'R', '1', 255, 0, 10}), "KR1-255.0.10");
    EXPECT_EQ(SensorIdentity::firmwareText({'A', 'B'}), QString());
    const std::pair<int, const char*> models[] = {
        {1, "KR-110"}, {2, "KR-220"}, {3, "KR-220+"}, {4, "UNKNOWN"}, {0, "UNKNOWN"}};
    for (auto const& m : models) {
        EXPECT_EQ(SensorIdentity::modelText({0x00, static_cast<unsigned char>(m.first)}), m.second);
    }
    EXPECT_EQ(SensorIdentity::modelText({0x01, 0x02}), "KR-220") << "only the low byte counts";
    EXPECT_EQ(SensorIdentity::modelText({}), "UNKNOWN");
    // The two bytes are read big-endian: 0x07E2 is 2018. One byte is too few, and the result is
    // -1.
    EXPECT_EQ(SensorIdentity::productionYear({0x07, 0xE2}), 2018);
    EXPECT_EQ(SensorIdentity::productionYear({0x07}), -1);
}

TEST(ToolMassBytes, BigEndianFloats)
{
    Bytes bytes{0x3F, 0x80, 0x00, 0x00};
    // Sixteen bytes give four floats; 0x3F800000 is 1.0f in IEEE 754 single precision.
    bytes += Bytes(12, 0x00);
    EXPECT_EQ(quint8ToFloat(bytes), (QVector<float>{1.0f, 0.0f, 0.0f, 0.0f}));
    EXPECT_EQ(quint8ToFloat({0xC0, 0x49, 0x0F, 0xDB, 0x01, 0x02, 0x03}),
              (QVector<float>{-3.14159274f}))
        << "a rest of fewer than four bytes is ignored";
    const QVector<float> values{1.5f, -0.25f, 1e-30f, 65504.0f};
    // The round trip must give back the exact values, including a tiny value and a large one.
    EXPECT_EQ(quint8ToFloat(floatToQuint8(values)), values);
    EXPECT_EQ(floatToQuint8({1.0f}), (Bytes{0x3F, 0x80, 0x00, 0x00}));
}

// Bundles a fresh decoder with the two wrench vectors that feed fills. The default length of 16 is
// the short frame: 2 header, 12 data and 2 CRC bytes.
struct DecoderRun
{
    StreamDecoder decoder;
    QVector<float> compensated;
    QVector<float> notCompensated;
    StreamDecoder::Result feed(QByteArray const& bytes, int length = 16)
    {
        return decoder.feed(bytes, length, compensated, notCompensated);
    }
};

TEST(StreamDecoder, TheExampleFrame)
{
    DecoderRun run;
    // Seeds the second wrench with a value, so the test shows that feed empties it when the frame
    // holds only one wrench.
    run.notCompensated = {9.0f};
    const StreamDecoder::Result r = run.feed(kFrame);
    EXPECT_TRUE(r.decoded);
    EXPECT_EQ(r.passes, 1);
    EXPECT_EQ(run.compensated, kWrench);
    EXPECT_TRUE(run.notCompensated.isEmpty()) << "a 16-byte frame leaves the second wrench empty";
    EXPECT_EQ(run.decoder.buffered(), 0);
}

TEST(StreamDecoder, SplitJoinedAndGarbageLedInput)
{
    struct Case
    {
        const char* what;
        std::vector<QByteArray> calls;
        bool decoded; // after the last call
        int left;     // bytes kept for the next call
    };
    QByteArray badCrc = kFrame;
    // Byte 15 is the last CRC byte, so this frame no longer passes its check.
    badCrc[15] = char(0x18);
    const std::vector<Case> cases = {
        {"split in two", {kFrame.left(7), kFrame.mid(7)}, true, 0},
        {"a frame and a half", {kFrame + kFrame.left(5)}, true, 5},
        {"garbage first", {raw({0x00, 0x4E, 0xFF, 0x13, 0x37}) + kFrame}, true, 0},
        // A stray 0x20 just before a header costs no frame.
        {"a stray 0x20 first", {raw({0x20}) + kFrame}, true, 0},
        {"two stray 0x20 first", {raw({0x20, 0x20}) + kFrame}, true, 0},
        {"a false header first", {raw({0x20, 0x4E, 0x01}) + kFrame}, true, 0},
        {"a wrong CRC", {badCrc}, false, 14},
        {"a wrong CRC, then a frame", {badCrc + kFrame}, true, 0},
    };
    // Each case starts with a new decoder, and only the result of the last call is checked. The
    // bytes it keeps show what the next call would resume from.
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        DecoderRun run;
        StreamDecoder::Result r;
        for (QByteArray const& bytes : c.calls) {
            r = run.feed(bytes);
        }
        EXPECT_EQ(r.decoded, c.decoded);
        EXPECT_EQ(run.decoder.buffered(), c.left);
        if (c.decoded) {
            EXPECT_EQ(run.compensated, kWrench);
        }
    }
}

TEST(StreamDecoder, SeveralFramesInOneCallLeaveTheLast)
{
    // A frame of 0.01 N on the first force, built like the sensor's.
    QByteArray other = raw({0x20, 0x4E, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    // addCRC appends the two CRC bytes to the 14 bytes above, making a 16-byte frame like kFrame.
    SerialModbus::addCRC(&other);
    DecoderRun run;
    const StreamDecoder::Result r = run.feed(kFrame + other);
    // Both frames pass, and the wrench holds only the last one: the value 1 divided by 100 gives
    // 0.01 N.
    EXPECT_EQ(r.passes, 2);
    ASSERT_EQ(run.compensated.size(), 6);
    EXPECT_FLOAT_EQ(run.compensated[0], 0.01f);
    EXPECT_EQ(run.compensated[5], 0.0f);
}

TEST(StreamDecoder, TheLongFrameCarriesBothWrenches)
{
    QByteArray frame = raw({0x20, 0x4E});
    const int values[12] = {1000, -1000, 0, 1000, 0, -500, -32768, 32767, 1, -1, 250, 7};
    for (int v : values) {
        frame.append(char(v & 0xFF));
        frame.append(char((v >> 8) & 0xFF));
    }
    SerialModbus::addCRC(&frame);
    // 2 header bytes plus 12 values of 2 bytes each plus 2 CRC bytes give 28.
    ASSERT_EQ(frame.size(), 28);
    DecoderRun run;
    // Garbage before it is looked at once per frame length of bytes.
    const StreamDecoder::Result r = run.feed(raw({1, 2, 3}) + frame, 28);
    EXPECT_EQ(r.passes, 4);
    // The first six values fill the compensated wrench; the last six fill the second wrench with
    // the same scales.
    EXPECT_EQ(run.compensated, kWrench);
    ASSERT_EQ(run.notCompensated.size(), 6);
    // -32768 / 100 = -327.68; the torque -1 / 1000 = -0.001 below.
    EXPECT_FLOAT_EQ(run.notCompensated[0], -327.68f);
    EXPECT_FLOAT_EQ(run.notCompensated[1], 327.67f);
    EXPECT_FLOAT_EQ(run.notCompensated[3], -0.001f);
    EXPECT_FLOAT_EQ(run.notCompensated[4], 0.25f);
    EXPECT_FLOAT_EQ(run.notCompensated[5], 0.007f);
}

TEST(StreamDecoder, FewerBytesThanAFrameAreNoPass)
{
    DecoderRun run;
    // Fifteen bytes are one short of a frame, so the decoder only buffers them.
    const StreamDecoder::Result r = run.feed(kFrame.left(15));
    EXPECT_EQ(r.passes, 0);
    EXPECT_FALSE(r.decoded);
    // clear() drops whatever the decoder still holds.
    run.decoder.clear();
    EXPECT_EQ(run.decoder.buffered(), 0);
}

} // namespace
