// Wire form of the RTDE typed values, the one place where it is written.
//
// Every number is big-endian (most significant byte first); doubles are
// IEEE 754 double precision, sign and exponent first. Fields follow each
// other with no padding:
//
//   type            bytes  form
//   BOOL                1  0 or 1; read: any non-zero byte is true
//   UINT8               1  the byte
//   UINT32              4  unsigned
//   UINT64              8  unsigned
//   INT32               4  two's complement
//   DOUBLE              8  IEEE 754 double
//   VECTOR3D           24  x, y, z, each a DOUBLE
//   VECTOR6D           48  elements 0 to 5, each a DOUBLE
//   VECTOR6INT32       24  elements 0 to 5, each an INT32
//   VECTOR6UINT32      24  elements 0 to 5, each a UINT32
//   STRING         length  the Latin-1 bytes, no length field, no terminator;
//                          read: nothing (the value keeps its text)
//   INVALID             0  nothing, either way
//
// The fields are read and written by the big-endian codec (bigendian.h);
// doubles go through its reference forms, never by value, so that no bit
// pattern (a signalling NaN included) is changed on the way by the 32-bit
// x86 calling convention, which returns doubles in an x87 register.

#include "rtdevalue.h"

#include "bigendian.h"

#include <QDebug>
#include <cstring>
#include <limits>

namespace UR {

namespace {

// A host whose double is not 8-byte IEEE 754 stops compiling here, since the table above gives
// DOUBLE as exactly those 8 bytes and the value fields hold plain doubles.
static_assert(sizeof(double) == 8 && std::numeric_limits<double>::is_iec559,
              "RTDE doubles are IEEE 754 double precision");

using wire::readF64;
using wire::readI32;
using wire::readU32;
using wire::readU64;
using wire::writeF64;
using wire::writeI32;
using wire::writeU32;
using wire::writeU64;

} // namespace

// ---- RTDEValue ----

RTDEValue::RTDEValue(QString name) : _registerName(std::move(name)) {}

// Defined out of line and virtual, so a value deleted through RTDEValue* runs the concrete class's
// destructor. This covers clone() results and the allocator's unique_ptr<RTDEValue>.
RTDEValue::~RTDEValue() = default;

// The type tests all answer false here. Each concrete class shown overrides only its own test to
// true, so for any of them exactly one test is true.
bool RTDEValue::isInvalid() const
{
    return false;
}
bool RTDEValue::isBool() const
{
    return false;
}
bool RTDEValue::isUInt8() const
{
    return false;
}
bool RTDEValue::isUInt32() const
{
    return false;
}
bool RTDEValue::isUInt64() const
{
    return false;
}
bool RTDEValue::isInt32() const
{
    return false;
}
bool RTDEValue::isDouble() const
{
    return false;
}
bool RTDEValue::isVector3D() const
{
    return false;
}
bool RTDEValue::isVector6D() const
{
    return false;
}
bool RTDEValue::isVector6Int32() const
{
    return false;
}
bool RTDEValue::isVector6UInt32() const
{
    return false;
}
bool RTDEValue::isString() const
{
    return false;
}

// The wrong-typed views: one instance per view for the whole process, distinct
// from the classes' own empty().
#define MOVIRA_RTDE_WRONG_VIEW(Class, view)                                                        \
    Class& RTDEValue::view()                                                                       \
    {                                                                                              \
        static Class empty{QString()};                                                             \
        return empty;                                                                              \
    }
MOVIRA_RTDE_WRONG_VIEW(RTDEValueBool, toBool)
MOVIRA_RTDE_WRONG_VIEW(RTDEValueUInt8, toUInt8)
MOVIRA_RTDE_WRONG_VIEW(RTDEValueUInt32, toUInt32)
MOVIRA_RTDE_WRONG_VIEW(RTDEValueUInt64, toUInt64)
MOVIRA_RTDE_WRONG_VIEW(RTDEValueInt32, toInt32)
MOVIRA_RTDE_WRONG_VIEW(RTDEValueDouble, toDouble)
MOVIRA_RTDE_WRONG_VIEW(RTDEValueVector3D, toVector3D)
MOVIRA_RTDE_WRONG_VIEW(RTDEValueVector6D, toVector6D)
MOVIRA_RTDE_WRONG_VIEW(RTDEValueVector6Int32, toVector6Int32)
MOVIRA_RTDE_WRONG_VIEW(RTDEValueVector6UInt32, toVector6UInt32)
MOVIRA_RTDE_WRONG_VIEW(RTDEValueString, toString)
#undef MOVIRA_RTDE_WRONG_VIEW

const QString& RTDEValue::typeString() const
{
    // Every concrete class shown overrides this. The base form returns the shared empty string, a
    // static, so the reference stays valid after return.
    return emptyString();
}

// UINT8, the 32- and 64-bit integers, the vectors and STRING also return the empty string below,
// and RTDEValueInvalid inherits this one. An empty result therefore does not mean a zero value.
QString RTDEValue::valueString() const
{
    return emptyString();
}

// A copy of the name given at construction. The invalid value and the view and empty() instances
// all have an empty name.
QString RTDEValue::registerName() const
{
    return _registerName;
}

bool RTDEValue::setValueFromNetworkEndianness(const QByteArray& bytes)
{
    // Asked through the virtual call, so a STRING's size is its current length. An invalid value's
    // size is 0, which any array, even an empty one, satisfies.
    int const size = networkSize();
    // Checking before reading keeps readNetworkBytes within the array. A DOUBLE given 5 bytes logs
    // "needs 8 bytes, got 5" and returns false with its value untouched. Bytes past networkSize()
    // are ignored, so a longer array is accepted.
    if (bytes.size() < size) {
        // noquote() prints the register name and type string without the quotes QDebug would
        // otherwise add.
        qInfo().noquote() << "RTDEValue:" << _registerName << typeString() << "needs" << size
                          << "bytes, got" << bytes.size();
        return false;
    }
    // constData() points at the first byte, so the value is always taken from offset 0 of the
    // array.
    readNetworkBytes(bytes.constData());
    return true;
}

QByteArray RTDEValue::toNetworkEndianness() const
{
    // No zero fill is done. Each writeNetworkBytes shown fills exactly networkSize() bytes, so
    // none stay unset, and an invalid value gives an empty array.
    QByteArray bytes(networkSize(), Qt::Uninitialized);
    writeNetworkBytes(bytes.data());
    return bytes;
}

// Built on first call and kept for the process, so the typeString() forms can hand out a reference
// to it.
const QString& RTDEValue::emptyString()
{
    static const QString empty;
    return empty;
}

// ---- the concrete types ----

// What every concrete type has alike: copy, type string, allocator, zero
// instance. `typeName` is the controller's type string.
#define MOVIRA_RTDE_VALUE_COMMON(Class, typeName)                                                  \
    Class* Class::clone() const                                                                    \
    {                                                                                              \
        return new Class(*this);                                                                   \
    }                                                                                              \
    const QString& Class::staticTypeString()                                                       \
    {                                                                                              \
        static const QString typeString = QStringLiteral(typeName);                                \
        return typeString;                                                                         \
    }                                                                                              \
    const QString& Class::typeString() const                                                       \
    {                                                                                              \
        return staticTypeString();                                                                 \
    }                                                                                              \
    const RTDEValueAllocatorInterface* Class::allocator()                                          \
    {                                                                                              \
        static constexpr RTDEValueAllocator<Class> theAllocator;                                   \
        return &theAllocator;                                                                      \
    }                                                                                              \
    Class& Class::empty()                                                                          \
    {                                                                                              \
        static Class theEmpty{QString()};                                                          \
        return theEmpty;                                                                           \
    }

// Expands the shared members for each type string. The allocator is a constexpr static, so it is
// constant-initialised and its pointer stays valid for the whole process. clone() copies through
// the protected RTDEValue copy constructor, so the copy keeps the register name.
MOVIRA_RTDE_VALUE_COMMON(RTDEValueBool, "BOOL")
MOVIRA_RTDE_VALUE_COMMON(RTDEValueUInt8, "UINT8")
MOVIRA_RTDE_VALUE_COMMON(RTDEValueUInt32, "UINT32")
MOVIRA_RTDE_VALUE_COMMON(RTDEValueUInt64, "UINT64")
MOVIRA_RTDE_VALUE_COMMON(RTDEValueInt32, "INT32")
MOVIRA_RTDE_VALUE_COMMON(RTDEValueDouble, "DOUBLE")
MOVIRA_RTDE_VALUE_COMMON(RTDEValueVector3D, "VECTOR3D")
MOVIRA_RTDE_VALUE_COMMON(RTDEValueVector6D, "VECTOR6D")
MOVIRA_RTDE_VALUE_COMMON(RTDEValueVector6Int32, "VECTOR6INT32")
MOVIRA_RTDE_VALUE_COMMON(RTDEValueVector6UInt32, "VECTOR6UINT32")
MOVIRA_RTDE_VALUE_COMMON(RTDEValueString, "STRING")
#undef MOVIRA_RTDE_VALUE_COMMON

// BOOL
QString RTDEValueBool::valueString() const
{
    // "1" and "0" match the byte that writeNetworkBytes sends.
    return value ? QStringLiteral("1") : QStringLiteral("0");
}
int RTDEValueBool::networkSize() const
{
    return 1;
}
void RTDEValueBool::readNetworkBytes(const char* bytes)
{
    // A received 0x02 becomes true and is sent back as 0x01.
    value = bytes[0] != 0;
}
void RTDEValueBool::writeNetworkBytes(char* bytes) const
{
    bytes[0] = value ? 1 : 0;
}

// UINT8
QString RTDEValueUInt8::valueString() const
{
    // Only BOOL and DOUBLE render their value as text; this type and the other integer, vector and
    // STRING types return the empty string.
    return emptyString();
}
int RTDEValueUInt8::networkSize() const
{
    return 1;
}
void RTDEValueUInt8::readNetworkBytes(const char* bytes)
{
    // The byte is taken as unsigned char, so 0xFF gives 255.
    value = static_cast<quint8>(static_cast<unsigned char>(bytes[0]));
}
void RTDEValueUInt8::writeNetworkBytes(char* bytes) const
{
    *reinterpret_cast<unsigned char*>(bytes) = value;
}

// UINT32
QString RTDEValueUInt32::valueString() const
{
    return emptyString();
}
int RTDEValueUInt32::networkSize() const
{
    return 4;
}
void RTDEValueUInt32::readNetworkBytes(const char* bytes)
{
    // Most significant byte first: 00 00 01 02 reads as 258.
    value = readU32(bytes);
}
void RTDEValueUInt32::writeNetworkBytes(char* bytes) const
{
    writeU32(bytes, value);
}

// UINT64
QString RTDEValueUInt64::valueString() const
{
    return emptyString();
}
int RTDEValueUInt64::networkSize() const
{
    return 8;
}
void RTDEValueUInt64::readNetworkBytes(const char* bytes)
{
    // Eight bytes, most significant first: 00 00 00 00 00 00 01 00 reads as 256.
    value = readU64(bytes);
}
void RTDEValueUInt64::writeNetworkBytes(char* bytes) const
{
    writeU64(bytes, value);
}

// INT32
QString RTDEValueInt32::valueString() const
{
    return emptyString();
}
int RTDEValueInt32::networkSize() const
{
    return 4;
}
void RTDEValueInt32::readNetworkBytes(const char* bytes)
{
    // Two's complement: FF FF FF FE reads as -2.
    value = readI32(bytes);
}
void RTDEValueInt32::writeNetworkBytes(char* bytes) const
{
    writeI32(bytes, value);
}

// DOUBLE
QString RTDEValueDouble::valueString() const
{
    // Six significant digits in %g style: 3.14159265 shows as "3.14159" and 1234567.0 as
    // "1.23457e+06". Only this text is rounded; the wire keeps all 64 bits.
    return QString::number(value, 'g', 6);
}
int RTDEValueDouble::networkSize() const
{
    return 8;
}
void RTDEValueDouble::readNetworkBytes(const char* bytes)
{
    readF64(bytes, value);
}
void RTDEValueDouble::writeNetworkBytes(char* bytes) const
{
    writeF64(bytes, value);
}

// VECTOR3D
QString RTDEValueVector3D::valueString() const
{
    return emptyString();
}
int RTDEValueVector3D::networkSize() const
{
    // 3 × 8 = 24 bytes. VECTOR6INT32 and VECTOR6UINT32 also take 24, so size alone does not tell
    // these types apart.
    return 3 * 8;
}
void RTDEValueVector3D::readNetworkBytes(const char* bytes)
{
    for (unsigned int k = 0; k < 3; ++k) {
        // Element k starts at byte 8k: x at 0, y at 8, z at 16 to 23.
        readF64(bytes + 8 * k, value[k]);
    }
}
void RTDEValueVector3D::writeNetworkBytes(char* bytes) const
{
    for (unsigned int k = 0; k < 3; ++k) {
        writeF64(bytes + 8 * k, value[k]);
    }
}

// VECTOR6D
QString RTDEValueVector6D::valueString() const
{
    return emptyString();
}
int RTDEValueVector6D::networkSize() const
{
    return 6 * 8;
}
void RTDEValueVector6D::readNetworkBytes(const char* bytes)
{
    for (unsigned int k = 0; k < 6; ++k) {
        // Element k starts at byte 8k, so element 5 occupies bytes 40 to 47 of the 48.
        readF64(bytes + 8 * k, value[k]);
    }
}
void RTDEValueVector6D::writeNetworkBytes(char* bytes) const
{
    for (unsigned int k = 0; k < 6; ++k) {
        writeF64(bytes + 8 * k, value[k]);
    }
}

// VECTOR6INT32
QString RTDEValueVector6Int32::valueString() const
{
    return emptyString();
}
int RTDEValueVector6Int32::networkSize() const
{
    return 6 * 4;
}
void RTDEValueVector6Int32::readNetworkBytes(const char* bytes)
{
    for (unsigned int k = 0; k < 6; ++k) {
        // Element k starts at byte 4k, so element 5 occupies bytes 20 to 23.
        value[k] = readI32(bytes + 4 * k);
    }
}
void RTDEValueVector6Int32::writeNetworkBytes(char* bytes) const
{
    for (unsigned int k = 0; k < 6; ++k) {
        writeI32(bytes + 4 * k, value[k]);
    }
}

// VECTOR6UINT32
QString RTDEValueVector6UInt32::valueString() const
{
    return emptyString();
}
int RTDEValueVector6UInt32::networkSize() const
{
    return 6 * 4;
}
void RTDEValueVector6UInt32::readNetworkBytes(const char* bytes)
{
    for (unsigned int k = 0; k < 6; ++k) {
        // Same offsets as VECTOR6INT32, but each four bytes are read unsigned, so FF FF FF FE is
        // 4294967294 rather than -2.
        value[k] = readU32(bytes + 4 * k);
    }
}
void RTDEValueVector6UInt32::writeNetworkBytes(char* bytes) const
{
    for (unsigned int k = 0; k < 6; ++k) {
        writeU32(bytes + 4 * k, value[k]);
    }
}

// STRING
QString RTDEValueString::valueString() const
{
    return emptyString();
}
int RTDEValueString::networkSize() const
{
    // QString::size() counts UTF-16 units and toLatin1() gives one byte per unit, so this equals
    // the byte count written below. "hello" takes 5 bytes, and an empty text takes none.
    return value.size();
}
void RTDEValueString::readNetworkBytes(const char*) {}
void RTDEValueString::writeNetworkBytes(char* bytes) const
{
    QByteArray const latin1 = value.toLatin1();
    // Copies exactly the Latin-1 bytes, without the terminator that QByteArray keeps after them.
    std::memcpy(bytes, latin1.constData(), static_cast<std::size_t>(latin1.size()));
}

// INVALID
RTDEValueInvalid* RTDEValueInvalid::clone() const
{
    // Written out rather than through the shared macro, because the invalid type has no value, no
    // valueString() of its own, no allocator and no empty() instance.
    return new RTDEValueInvalid(*this);
}
const QString& RTDEValueInvalid::staticTypeString()
{
    static const QString typeString = QStringLiteral("INVALID");
    return typeString;
}
const QString& RTDEValueInvalid::typeString() const
{
    return staticTypeString();
}
// With networkSize() 0, setValueFromNetworkEndianness accepts any array and changes nothing, and
// toNetworkEndianness gives an empty array.
void RTDEValueInvalid::readNetworkBytes(const char*) {}
void RTDEValueInvalid::writeNetworkBytes(char*) const {}

} // namespace UR
