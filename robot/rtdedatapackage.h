#pragma once

#include "rtdeinputregistertype.h"
#include "rtdeoutputregistertype.h"
#include "rtdevalue.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <array>
#include <map>
#include <memory>
#include <vector>

namespace UR {

// The typed values of one RTDE recipe, in recipe order, with an index from
// variable name to position.
//
// The RTDE client sets `id` once the recipe stands (0 means no recipe) and
// compares the size of every received payload with `byteSize`. The payload
// of a data package is the values' wire forms (rtdevalue.cpp) back to back,
// in package order; readPayload and writePayload convert a whole payload in
// place, with no copy of the values.
//
// A package owns its values: it moves but does not copy. A moved-from
// package is empty (id 0, byte size 0, no values).
class RTDEDataPackage
{
public:
    RTDEDataPackage();
    RTDEDataPackage(RTDEDataPackage&& other) noexcept;
    RTDEDataPackage& operator=(RTDEDataPackage&& other) noexcept;
    RTDEDataPackage(const RTDEDataPackage&) = delete;
    RTDEDataPackage& operator=(const RTDEDataPackage&) = delete;
    ~RTDEDataPackage();

    quint8 recipeId() const { return id; }
    bool isValid() const { return id != 0; }
    const std::vector<std::unique_ptr<RTDEValue>>& values() const { return _values; }

    // The value at a position; a position past the end raises
    // std::out_of_range.
    std::unique_ptr<RTDEValue>& at(unsigned int index);
    const std::unique_ptr<RTDEValue>& at(unsigned int index) const;

    // The first value named after the variable. A variable without a row in
    // its name table, or not in this package, raises std::out_of_range
    // ("map::at"): ask only for variables of the recipe the package was
    // built from.
    std::unique_ptr<RTDEValue>& at(RTDEOutputRegisterType type);
    const std::unique_ptr<RTDEValue>& at(RTDEOutputRegisterType type) const;
    std::unique_ptr<RTDEValue>& at(RTDEInputRegisterType type);
    const std::unique_ptr<RTDEValue>& at(RTDEInputRegisterType type) const;

    // Reads for the servo path, which must neither throw nor allocate:
    // resolve each variable's position once, when the recipe stands, and
    // read the values into arrays the caller owns every cycle. position is
    // -1 for a variable not in the package (or without a name); a read
    // gives false, leaving `out` unchanged, for a position outside the
    // package or a value of another type.
    int position(RTDEOutputRegisterType type) const noexcept;
    int position(RTDEInputRegisterType type) const noexcept;
    const RTDEValue* valueAt(int position) const noexcept;
    bool read(int position, std::array<double, 6>& out) const noexcept;  // VECTOR6D
    bool read(int position, std::array<double, 3>& out) const noexcept;  // VECTOR3D
    bool read(int position, std::array<qint32, 6>& out) const noexcept;  // VECTOR6INT32
    bool read(int position, std::array<quint32, 6>& out) const noexcept; // VECTOR6UINT32
    bool read(int position, double& out) const noexcept;                 // DOUBLE
    bool read(int position, quint64& out) const noexcept;                // UINT64
    bool read(int position, quint32& out) const noexcept;                // UINT32
    bool read(int position, qint32& out) const noexcept;                 // INT32
    bool read(int position, quint8& out) const noexcept;                 // UINT8
    bool read(int position, bool& out) const noexcept;                   // BOOL

    // Adds the value at the end and its network size to byteSize. A name
    // already present keeps pointing at its first value. A null value is
    // refused with a log line (false).
    bool append(std::unique_ptr<RTDEValue> value);

    // Reads every value, in order, from a payload of exactly byteSize bytes.
    // A payload of another size (or values whose sizes no longer add up to
    // it) changes nothing and gives false; nothing is logged, as a stream of
    // wrong packages would flood the log.
    bool readPayload(const char* data, unsigned int size);
    bool readPayload(const QByteArray& payload)
    {
        return readPayload(payload.constData(), static_cast<unsigned int>(payload.size()));
    }

    // Appends every value's wire form, in order, to `out`.
    void writePayload(QByteArray& out) const;

    // The recipe id; written by the RTDE client.
    quint8 id;
    // Sum of networkSize() of the values as each was when appended.
    quint32 byteSize;

private:
    int positionOfName(const QString& name) const noexcept;

    std::vector<std::unique_ptr<RTDEValue>> _values;
    std::map<QString, unsigned int> _index;
};

} // namespace UR
