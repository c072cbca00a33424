#pragma once

#include "vectorxd.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <memory>

// Typed RTDE values: one named controller variable each, with its type string,
// its size on the wire and its conversion to and from the big-endian wire
// bytes. The wire form of every type is written in rtdevalue.cpp, and only
// there.
namespace UR {

class RTDEValueBool;
class RTDEValueUInt8;
class RTDEValueUInt32;
class RTDEValueUInt64;
class RTDEValueInt32;
class RTDEValueDouble;
class RTDEValueVector3D;
class RTDEValueVector6D;
class RTDEValueVector6Int32;
class RTDEValueVector6UInt32;
class RTDEValueString;

class RTDEValueAllocatorInterface;

class RTDEValue
{
public:
    explicit RTDEValue(QString name);
    virtual ~RTDEValue();

    // A new heap copy, owned by the caller.
    virtual RTDEValue* clone() const = 0;

    virtual bool isInvalid() const;
    virtual bool isBool() const;
    virtual bool isUInt8() const;
    virtual bool isUInt32() const;
    virtual bool isUInt64() const;
    virtual bool isInt32() const;
    virtual bool isDouble() const;
    virtual bool isVector3D() const;
    virtual bool isVector6D() const;
    virtual bool isVector6Int32() const;
    virtual bool isVector6UInt32() const;
    virtual bool isString() const;

    // The value as its concrete type. Asked of a value of another type, each
    // view returns one process-wide instance of the requested class (empty
    // register name, zero value); ask the matching is...() first where the
    // type is not known.
    virtual RTDEValueBool& toBool();
    virtual RTDEValueUInt8& toUInt8();
    virtual RTDEValueUInt32& toUInt32();
    virtual RTDEValueUInt64& toUInt64();
    virtual RTDEValueInt32& toInt32();
    virtual RTDEValueDouble& toDouble();
    virtual RTDEValueVector3D& toVector3D();
    virtual RTDEValueVector6D& toVector6D();
    virtual RTDEValueVector6Int32& toVector6Int32();
    virtual RTDEValueVector6UInt32& toVector6UInt32();
    virtual RTDEValueString& toString();

    virtual const QString& typeString() const;
    virtual QString valueString() const;
    QString registerName() const;

    // Reads the value from the first networkSize() bytes of `bytes`. A shorter
    // array changes nothing, is logged, and gives false.
    bool setValueFromNetworkEndianness(const QByteArray& bytes);
    // The value's wire bytes, exactly networkSize() of them.
    QByteArray toNetworkEndianness() const;
    // The number of bytes the value takes on the wire.
    virtual int networkSize() const = 0;

    // The wire conversions themselves, for callers that hold a buffer already
    // (the data package): they read or write exactly networkSize() bytes at
    // `bytes`, and the caller guarantees that many are there.
    virtual void readNetworkBytes(const char* bytes) = 0;
    virtual void writeNetworkBytes(char* bytes) const = 0;

    static const QString& emptyString();

protected:
    RTDEValue(const RTDEValue&) = default;
    RTDEValue& operator=(const RTDEValue&) = delete;

private:
    QString _registerName;
};

// Makes values of one type; a static object that nobody deletes.
class RTDEValueAllocatorInterface
{
public:
    virtual std::unique_ptr<RTDEValue> create(QString name) const = 0;

protected:
    constexpr RTDEValueAllocatorInterface() = default;
    ~RTDEValueAllocatorInterface() = default;
};

template <typename T>
class RTDEValueAllocator final : public RTDEValueAllocatorInterface
{
public:
    constexpr RTDEValueAllocator() = default;
    std::unique_ptr<RTDEValue> create(QString name) const override
    {
        return std::make_unique<T>(std::move(name));
    }
};

// Members shared by every concrete value type (besides its own type test and
// view, declared in each class): copy, type string, wire form, allocator,
// zero instance and assignment of a `ValueType`.
#define MOVIRA_RTDE_VALUE_MEMBERS(Class)                                                           \
    Class* clone() const override;                                                                 \
    const QString& typeString() const override;                                                    \
    QString valueString() const override;                                                          \
    int networkSize() const override;                                                              \
    void readNetworkBytes(const char* bytes) override;                                             \
    void writeNetworkBytes(char* bytes) const override;                                            \
    static const QString& staticTypeString();                                                      \
    static const RTDEValueAllocatorInterface* allocator();                                         \
    static Class& empty();                                                                         \
    Class& operator=(ValueType v)                                                                  \
    {                                                                                              \
        value = std::move(v);                                                                      \
        return *this;                                                                              \
    }

class RTDEValueBool : public RTDEValue
{
public:
    using ValueType = bool;
    MOVIRA_RTDE_VALUE_MEMBERS(RTDEValueBool)
    explicit RTDEValueBool(QString name, bool v = false) : RTDEValue(std::move(name)), value(v) {}
    bool isBool() const override { return true; }
    RTDEValueBool& toBool() override { return *this; }
    ValueType value;
};

class RTDEValueUInt8 : public RTDEValue
{
public:
    using ValueType = quint8;
    MOVIRA_RTDE_VALUE_MEMBERS(RTDEValueUInt8)
    explicit RTDEValueUInt8(QString name) : RTDEValue(std::move(name)), value(0) {}
    bool isUInt8() const override { return true; }
    RTDEValueUInt8& toUInt8() override { return *this; }
    ValueType value;
};

class RTDEValueUInt32 : public RTDEValue
{
public:
    using ValueType = quint32;
    MOVIRA_RTDE_VALUE_MEMBERS(RTDEValueUInt32)
    explicit RTDEValueUInt32(QString name) : RTDEValue(std::move(name)), value(0) {}
    bool isUInt32() const override { return true; }
    RTDEValueUInt32& toUInt32() override { return *this; }
    ValueType value;
};

class RTDEValueUInt64 : public RTDEValue
{
public:
    using ValueType = quint64;
    MOVIRA_RTDE_VALUE_MEMBERS(RTDEValueUInt64)
    explicit RTDEValueUInt64(QString name) : RTDEValue(std::move(name)), value(0) {}
    bool isUInt64() const override { return true; }
    RTDEValueUInt64& toUInt64() override { return *this; }
    ValueType value;
};

class RTDEValueInt32 : public RTDEValue
{
public:
    using ValueType = qint32;
    MOVIRA_RTDE_VALUE_MEMBERS(RTDEValueInt32)
    explicit RTDEValueInt32(QString name) : RTDEValue(std::move(name)), value(0) {}
    bool isInt32() const override { return true; }
    RTDEValueInt32& toInt32() override { return *this; }
    ValueType value;
};

class RTDEValueDouble : public RTDEValue
{
public:
    using ValueType = double;
    MOVIRA_RTDE_VALUE_MEMBERS(RTDEValueDouble)
    explicit RTDEValueDouble(QString name, double v = 0.0) : RTDEValue(std::move(name)), value(v) {}
    bool isDouble() const override { return true; }
    RTDEValueDouble& toDouble() override { return *this; }
    ValueType value;
};

class RTDEValueVector3D : public RTDEValue
{
public:
    using ValueType = fundamentals::Vector3d<double>;
    MOVIRA_RTDE_VALUE_MEMBERS(RTDEValueVector3D)
    explicit RTDEValueVector3D(QString name) : RTDEValue(std::move(name)) {}
    bool isVector3D() const override { return true; }
    RTDEValueVector3D& toVector3D() override { return *this; }
    ValueType value;
};

class RTDEValueVector6D : public RTDEValue
{
public:
    using ValueType = fundamentals::VectorXd<double, 6u>;
    MOVIRA_RTDE_VALUE_MEMBERS(RTDEValueVector6D)
    explicit RTDEValueVector6D(QString name) : RTDEValue(std::move(name)) {}
    bool isVector6D() const override { return true; }
    RTDEValueVector6D& toVector6D() override { return *this; }
    ValueType value;
};

class RTDEValueVector6Int32 : public RTDEValue
{
public:
    using ValueType = fundamentals::VectorXd<int, 6u>;
    MOVIRA_RTDE_VALUE_MEMBERS(RTDEValueVector6Int32)
    explicit RTDEValueVector6Int32(QString name) : RTDEValue(std::move(name)) {}
    bool isVector6Int32() const override { return true; }
    RTDEValueVector6Int32& toVector6Int32() override { return *this; }
    ValueType value;
};

class RTDEValueVector6UInt32 : public RTDEValue
{
public:
    using ValueType = fundamentals::VectorXd<unsigned int, 6u>;
    MOVIRA_RTDE_VALUE_MEMBERS(RTDEValueVector6UInt32)
    explicit RTDEValueVector6UInt32(QString name) : RTDEValue(std::move(name)) {}
    bool isVector6UInt32() const override { return true; }
    RTDEValueVector6UInt32& toVector6UInt32() override { return *this; }
    ValueType value;
};

// Written as its Latin-1 bytes with no length and no terminator, so its size
// on the wire is its current length. Reading changes nothing: the system
// never receives a STRING, and a fresh one takes no bytes of a package.
class RTDEValueString : public RTDEValue
{
public:
    using ValueType = QString;
    MOVIRA_RTDE_VALUE_MEMBERS(RTDEValueString)
    explicit RTDEValueString(QString name) : RTDEValue(std::move(name)) {}
    bool isString() const override { return true; }
    RTDEValueString& toString() override { return *this; }
    ValueType value;
};

#undef MOVIRA_RTDE_VALUE_MEMBERS

// What the factory makes for a type string it does not know: no value, no
// bytes on the wire, an empty register name.
class RTDEValueInvalid : public RTDEValue
{
public:
    RTDEValueInvalid() : RTDEValue(QString()) {}
    RTDEValueInvalid* clone() const override;
    bool isInvalid() const override { return true; }
    const QString& typeString() const override;
    int networkSize() const override { return 0; }
    void readNetworkBytes(const char* bytes) override;
    void writeNetworkBytes(char* bytes) const override;
    static const QString& staticTypeString();
};

} // namespace UR
