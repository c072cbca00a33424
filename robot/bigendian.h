#pragma once

#include <QByteArray>
#include <cstdint>
#include <cstring>
#include <limits>

// Big-endian (network order) fields, the one reader and writer of wire
// integers and IEEE 754 numbers for every client of the controller and of the
// sensor. Bytes are assembled by shifts, so neither the host's byte order nor
// the alignment of the bytes matters; nothing here allocates, throws or logs.
//
// Free functions, for callers that have checked the bounds themselves: each
// reads or writes exactly the field's size at `p`.
//
//   readU8  readU16  readI16  readU32  readI32  readU64  readF32  readF64
//   writeU8 writeU16 writeI16 writeU32 writeI32 writeU64 writeF32 writeF64
//
// Floating point: a float or double is the bit pattern of the unsigned
// integer of its size. On 32-bit x86 a float or double returned by value
// passes through an x87 register, which turns a signalling NaN into a quiet
// one; where every bit must survive (values passed on unchanged), use the
// forms that write through a reference: readF64(p, out), readF32(p, out).
//
// Reader: a bounded cursor over a byte range. Each read takes the next field;
// a read that would run past the end reads nothing, returns 0 (or leaves the
// target unchanged), keeps the position and marks the reader failed (ok()
// false from then on). Check ok() once after a run of reads:
//
//   wire::Reader r(payload, size);
//   const quint32 major = r.u32();
//   ...
//   if (!r.ok()) { /* too short */ }
//
// Writer: appends fields to a QByteArray (which grows; reserve it for a
// path that must not allocate), or fills a fixed caller-owned buffer, where
// a field that does not fit is not written and marks the writer failed.
namespace wire {

static_assert(std::numeric_limits<double>::is_iec559 && sizeof(double) == 8,
              "wire doubles are IEEE 754 double precision");
static_assert(std::numeric_limits<float>::is_iec559 && sizeof(float) == 4,
              "wire floats are IEEE 754 single precision");

inline std::uint8_t readU8(const char* p)
{
    return static_cast<std::uint8_t>(*p);
}

inline std::uint16_t readU16(const char* p)
{
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return static_cast<std::uint16_t>((unsigned(b[0]) << 8) | unsigned(b[1]));
}

inline std::int16_t readI16(const char* p)
{
    return static_cast<std::int16_t>(readU16(p));
}

inline std::uint32_t readU32(const char* p)
{
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) |
           std::uint32_t(b[3]);
}

inline std::int32_t readI32(const char* p)
{
    return static_cast<std::int32_t>(readU32(p));
}

inline std::uint64_t readU64(const char* p)
{
    return (std::uint64_t(readU32(p)) << 32) | std::uint64_t(readU32(p + 4));
}

inline void readF64(const char* p, double& out)
{
    const std::uint64_t bits = readU64(p);
    std::memcpy(&out, &bits, sizeof out);
}

inline double readF64(const char* p)
{
    double v;
    readF64(p, v);
    return v;
}

inline void readF32(const char* p, float& out)
{
    const std::uint32_t bits = readU32(p);
    std::memcpy(&out, &bits, sizeof out);
}

inline float readF32(const char* p)
{
    float v;
    readF32(p, v);
    return v;
}

inline void writeU8(char* p, std::uint8_t v)
{
    *p = static_cast<char>(v);
}

inline void writeU16(char* p, std::uint16_t v)
{
    auto* b = reinterpret_cast<unsigned char*>(p);
    b[0] = static_cast<unsigned char>(v >> 8);
    b[1] = static_cast<unsigned char>(v);
}

inline void writeI16(char* p, std::int16_t v)
{
    writeU16(p, static_cast<std::uint16_t>(v));
}

inline void writeU32(char* p, std::uint32_t v)
{
    auto* b = reinterpret_cast<unsigned char*>(p);
    b[0] = static_cast<unsigned char>(v >> 24);
    b[1] = static_cast<unsigned char>(v >> 16);
    b[2] = static_cast<unsigned char>(v >> 8);
    b[3] = static_cast<unsigned char>(v);
}

inline void writeI32(char* p, std::int32_t v)
{
    writeU32(p, static_cast<std::uint32_t>(v));
}

inline void writeU64(char* p, std::uint64_t v)
{
    writeU32(p, static_cast<std::uint32_t>(v >> 32));
    writeU32(p + 4, static_cast<std::uint32_t>(v));
}

inline void writeF64(char* p, const double& v)
{
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    writeU64(p, bits);
}

inline void writeF32(char* p, const float& v)
{
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    writeU32(p, bits);
}

// A bounded cursor over `size` bytes at `data` (not owned; they must outlive
// the reader).
class Reader
{
public:
    Reader(const char* data, int size) : _data(data), _size(size < 0 ? 0 : size) {}
    explicit Reader(const QByteArray& bytes) : Reader(bytes.constData(), bytes.size()) {}

    // False once a read ran past the end.
    bool ok() const { return _ok; }
    int position() const { return _pos; }
    int remaining() const { return _size - _pos; }
    bool atEnd() const { return _pos == _size; }

    std::uint8_t u8() { return take(1) ? readU8(_data + _pos - 1) : 0; }
    std::int8_t i8() { return static_cast<std::int8_t>(u8()); }
    bool boolean() { return u8() != 0; }
    std::uint16_t u16() { return take(2) ? readU16(_data + _pos - 2) : 0; }
    std::int16_t i16() { return static_cast<std::int16_t>(u16()); }
    std::uint32_t u32() { return take(4) ? readU32(_data + _pos - 4) : 0; }
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    std::uint64_t u64() { return take(8) ? readU64(_data + _pos - 8) : 0; }
    float f32()
    {
        float v = 0.0f;
        f32(v);
        return v;
    }
    double f64()
    {
        double v = 0.0;
        f64(v);
        return v;
    }
    // Bit-exact forms: `out` is left unchanged when the field is not there.
    void f32(float& out)
    {
        if (take(4)) {
            readF32(_data + _pos - 4, out);
        }
    }
    void f64(double& out)
    {
        if (take(8)) {
            readF64(_data + _pos - 8, out);
        }
    }
    // Consecutive doubles into `out[0..n)`.
    void f64s(double* out, int n)
    {
        for (int i = 0; i < n; ++i) {
            f64(out[i]);
        }
    }
    template <typename Array>
    void f64s(Array& out)
    {
        for (auto& v : out) {
            f64(v);
        }
    }
    // The next `n` bytes, or nullptr (and failed) when fewer are left.
    const char* bytes(int n) { return take(n) ? _data + _pos - n : nullptr; }
    void skip(int n) { take(n); }

private:
    bool take(int n)
    {
        if (!_ok || n < 0 || n > _size - _pos) {
            _ok = false;
            return false;
        }
        _pos += n;
        return true;
    }

    const char* _data;
    int _size;
    int _pos = 0;
    bool _ok = true;
};

// Appends to a QByteArray, or fills `capacity` bytes at `buffer`.
class Writer
{
public:
    explicit Writer(QByteArray& out) : _array(&out) {}
    Writer(char* buffer, int capacity) : _buffer(buffer), _capacity(capacity < 0 ? 0 : capacity) {}

    // False once a field did not fit a fixed buffer.
    bool ok() const { return _ok; }
    // Bytes written by this writer.
    int size() const { return _written; }

    void u8(std::uint8_t v)
    {
        if (char* p = place(1)) {
            writeU8(p, v);
        }
    }
    void i8(std::int8_t v) { u8(static_cast<std::uint8_t>(v)); }
    void boolean(bool v) { u8(v ? 1 : 0); }
    void u16(std::uint16_t v)
    {
        if (char* p = place(2)) {
            writeU16(p, v);
        }
    }
    void i16(std::int16_t v) { u16(static_cast<std::uint16_t>(v)); }
    void u32(std::uint32_t v)
    {
        if (char* p = place(4)) {
            writeU32(p, v);
        }
    }
    void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
    void u64(std::uint64_t v)
    {
        if (char* p = place(8)) {
            writeU64(p, v);
        }
    }
    void f32(const float& v)
    {
        if (char* p = place(4)) {
            writeF32(p, v);
        }
    }
    void f64(const double& v)
    {
        if (char* p = place(8)) {
            writeF64(p, v);
        }
    }
    void bytes(const char* data, int n)
    {
        if (n <= 0) {
            return;
        }
        if (char* p = place(n)) {
            std::memcpy(p, data, static_cast<std::size_t>(n));
        }
    }
    // Room for `n` bytes the caller fills itself (zeroed in a QByteArray
    // only as far as resize does), or nullptr when they do not fit.
    char* place(int n)
    {
        if (!_ok || n < 0) {
            _ok = false;
            return nullptr;
        }
        char* p = nullptr;
        if (_array != nullptr) {
            const int at = _array->size();
            _array->resize(at + n);
            p = _array->data() + at;
        } else {
            if (n > _capacity - _written) {
                _ok = false;
                return nullptr;
            }
            p = _buffer + _written;
        }
        _written += n;
        return p;
    }

private:
    QByteArray* _array = nullptr;
    char* _buffer = nullptr;
    int _capacity = 0;
    int _written = 0;
    bool _ok = true;
};

} // namespace wire
