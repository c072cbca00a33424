#include "bigendian.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace {

std::string hex(const QByteArray& b)
{
    return b.toHex(' ').toUpper().toStdString();
}

std::string hex(const char* p, int n)
{
    return hex(QByteArray(p, n));
}

// Every field type at an odd offset (so that no alignment is assumed), against
// bytes written out by hand.
TEST(BigEndianFields, EachTypeAtAnOddOffset)
{
    const QByteArray wire =
        QByteArray::fromHex("EE"               // filler: every field below starts at an odd offset
                            "81"               // u8 0x81
                            "8001"             // u16 0x8001 / i16 -32767
                            "FFFFFFFE"         // u32 0xFFFFFFFE / i32 -2
                            "0102030405060708" // u64
                            "BF800000"         // f32 -1.0
                            "400921FB54442D18"); // f64 pi
    const char* p = wire.constData() + 1;
    EXPECT_EQ(wire::readU8(p), 0x81u);
    EXPECT_EQ(wire::readU16(p + 1), 0x8001u);
    EXPECT_EQ(wire::readI16(p + 1), -32767);
    EXPECT_EQ(wire::readU32(p + 3), 0xFFFFFFFEu);
    EXPECT_EQ(wire::readI32(p + 3), -2);
    EXPECT_EQ(wire::readU64(p + 7), 0x0102030405060708ull);
    EXPECT_EQ(wire::readF32(p + 15), -1.0f);
    EXPECT_EQ(wire::readF64(p + 19), 3.141592653589793);

    // Written back the same way, field for field, they give the same bytes.
    QByteArray out(wire.size(), '\0');
    out[0] = wire[0];
    char* q = out.data() + 1;
    wire::writeU8(q, 0x81);
    wire::writeI16(q + 1, -32767);
    wire::writeI32(q + 3, -2);
    wire::writeU64(q + 7, 0x0102030405060708ull);
    wire::writeF32(q + 15, -1.0f);
    wire::writeF64(q + 19, 3.141592653589793);
    EXPECT_EQ(hex(out), hex(wire));

    // The reader takes the same fields in order and ends exactly at the end.
    wire::Reader r(wire);
    r.skip(1);
    EXPECT_EQ(r.u8(), 0x81u);
    EXPECT_EQ(r.i16(), -32767);
    EXPECT_EQ(r.i32(), -2);
    EXPECT_EQ(r.u64(), 0x0102030405060708ull);
    EXPECT_EQ(r.f32(), -1.0f);
    EXPECT_EQ(r.f64(), 3.141592653589793);
    EXPECT_TRUE(r.ok());
    EXPECT_TRUE(r.atEnd());
}

// The reference forms keep every bit, a signalling NaN's included (on 32-bit
// x86 a double returned by value passes an x87 register that quiets it).
TEST(BigEndianFields, ReferenceFormsKeepEveryBit)
{
    const QByteArray wire = QByteArray::fromHex("7FF0000000000001"
                                                "7F800001");
    double d = 0.0;
    float f = 0.0f;
    wire::readF64(wire.constData(), d);
    wire::readF32(wire.constData() + 8, f);
    char back[12];
    wire::writeF64(back, d);
    wire::writeF32(back + 8, f);
    EXPECT_EQ(hex(back, 12), hex(wire));

    wire::Reader r(wire);
    double d2 = 1.0;
    float f2 = 1.0f;
    r.f64(d2);
    r.f32(f2);
    std::uint64_t bits = 0;
    std::memcpy(&bits, &d2, 8);
    EXPECT_EQ(bits, 0x7FF0000000000001ull);
    std::uint32_t fbits = 0;
    std::memcpy(&fbits, &f2, 4);
    EXPECT_EQ(fbits, 0x7F800001u);
}

// A read past the end reads nothing, keeps the position, returns 0, leaves a
// reference target alone, and the reader stays failed.
TEST(BigEndianFields, ReaderReportsRunningPastTheEnd)
{
    const QByteArray wire = QByteArray::fromHex("000102");
    struct Case
    {
        const char* name;
        int before; // bytes read successfully first
        int (*read)(wire::Reader&);
    };
    const Case cases[] = {
        {"u32 of 3", 0, [](wire::Reader& r) { return int(r.u32()); }},
        {"u16 of 1", 2, [](wire::Reader& r) { return int(r.u16()); }},
        {"u8 of 0", 3, [](wire::Reader& r) { return int(r.u8()); }},
        {"bytes 4", 0, [](wire::Reader& r) { return r.bytes(4) == nullptr ? 0 : 1; }},
        {"bytes -1", 0, [](wire::Reader& r) { return r.bytes(-1) == nullptr ? 0 : 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wire::Reader r(wire);
        r.skip(c.before);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(c.read(r), 0);
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.position(), c.before);
        // Failed for good: a field that would fit is not read either.
        if (c.before == 0) {
            EXPECT_EQ(r.u8(), 0u);
            EXPECT_FALSE(r.ok());
        }
    }
    wire::Reader r(wire.constData(), 2);
    double d = 7.0;
    r.f64(d);
    EXPECT_EQ(d, 7.0);
    EXPECT_FALSE(r.ok());
}

TEST(BigEndianFields, WriterAppendsOrFillsAFixedBuffer)
{
    QByteArray grown = QByteArray::fromHex("AA");
    wire::Writer w(grown);
    w.u16(0x0102);
    w.i32(-1);
    w.bytes("xy", 2);
    EXPECT_TRUE(w.ok());
    EXPECT_EQ(w.size(), 8);
    EXPECT_EQ(hex(grown), hex(QByteArray::fromHex("AA0102FFFFFFFF7879")));

    // A fixed buffer takes what fits; the field that does not is not
    // written, and neither is anything after it.
    char buffer[6];
    std::memset(buffer, 0x55, sizeof buffer);
    wire::Writer f(buffer, 5);
    f.u32(0x01020304);
    f.u16(0xFFFF); // one byte short
    f.u8(0x09);    // would fit, but the writer has failed
    EXPECT_FALSE(f.ok());
    EXPECT_EQ(f.size(), 4);
    EXPECT_EQ(hex(buffer, 6), "01 02 03 04 55 55");
}

} // namespace
