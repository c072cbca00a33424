/*
 * Holds one recipe's values as owning pointers in recipe order, with a map from variable name to
 * position and a running byte total, which append grows together. The at() overloads by register
 * look a name up in a register table and then in the map, and throw when it is missing. position()
 * and read() give -1 or false instead, so a caller can resolve positions once and then read by
 * position without exceptions. readPayload and writePayload walk the values in order, each reading
 * or writing its own wire form at a running offset.
 */
#include "rtdedatapackage.h"

#include <QDebug>

namespace UR {

RTDEDataPackage::RTDEDataPackage() : id(0), byteSize(0) {}

RTDEDataPackage::RTDEDataPackage(RTDEDataPackage&& other) noexcept
    : id(other.id), byteSize(other.byteSize), _values(std::move(other._values)),
      _index(std::move(other._index))
{
    // std::vector and std::map are valid but unspecified after a move; clearing them makes the
    // source certainly empty, and id 0 marks it as having no recipe.
    other.id = 0;
    other.byteSize = 0;
    other._values.clear();
    other._index.clear();
}

RTDEDataPackage& RTDEDataPackage::operator=(RTDEDataPackage&& other) noexcept
{
    // Without this guard a self-move would run the clears on this package and empty it.
    if (this != &other) {
        id = other.id;
        byteSize = other.byteSize;
        _values = std::move(other._values);
        _index = std::move(other._index);
        other.id = 0;
        other.byteSize = 0;
        other._values.clear();
        other._index.clear();
    }
    return *this;
}

RTDEDataPackage::~RTDEDataPackage() = default;

std::unique_ptr<RTDEValue>& RTDEDataPackage::at(unsigned int index)
{
    return _values.at(index);
}

const std::unique_ptr<RTDEValue>& RTDEDataPackage::at(unsigned int index) const
{
    return _values.at(index);
}

std::unique_ptr<RTDEValue>& RTDEDataPackage::at(RTDEOutputRegisterType type)
{
    // There are two lookups: register to name in the register table, then name to position in
    // _index. _index.at throws std::out_of_range for a name not in this package.
    return _values.at(_index.at(RTDEOutputRegisterMap.at(type)));
}

const std::unique_ptr<RTDEValue>& RTDEDataPackage::at(RTDEOutputRegisterType type) const
{
    return _values.at(_index.at(RTDEOutputRegisterMap.at(type)));
}

std::unique_ptr<RTDEValue>& RTDEDataPackage::at(RTDEInputRegisterType type)
{
    return _values.at(_index.at(RTDEInputRegistersMap.at(type)));
}

const std::unique_ptr<RTDEValue>& RTDEDataPackage::at(RTDEInputRegisterType type) const
{
    return _values.at(_index.at(RTDEInputRegistersMap.at(type)));
}

int RTDEDataPackage::positionOfName(const QString& name) const noexcept
{
    const auto it = _index.find(name);
    return it == _index.end() ? -1 : static_cast<int>(it->second);
}

int RTDEDataPackage::position(RTDEOutputRegisterType type) const noexcept
{
    // find rather than at, so a register without a name gives -1 instead of throwing.
    const auto it = RTDEOutputRegisterMap.find(type);
    return it == RTDEOutputRegisterMap.end() ? -1 : positionOfName(it->second);
}

int RTDEDataPackage::position(RTDEInputRegisterType type) const noexcept
{
    const auto it = RTDEInputRegistersMap.find(type);
    return it == RTDEInputRegistersMap.end() ? -1 : positionOfName(it->second);
}

const RTDEValue* RTDEDataPackage::valueAt(int position) const noexcept
{
    // A negative position or one past the end gives null, which every read() turns into false.
    if (position < 0 || static_cast<std::size_t>(position) >= _values.size()) {
        return nullptr;
    }
    return _values[static_cast<std::size_t>(position)].get();
}

namespace {

// The value at `position` as its concrete class, or null when it is not one.
template <typename Value>
const Value* typed(const RTDEValue* value, bool (RTDEValue::*is)() const) noexcept
{
    // The member predicate decides the concrete class, and the static_cast happens only after it
    // said yes.
    return value != nullptr && (value->*is)() ? static_cast<const Value*>(value) : nullptr;
}

template <typename Value, typename Array>
bool readElements(const RTDEValue* value, bool (RTDEValue::*is)() const, Array& out) noexcept
{
    const Value* v = typed<Value>(value, is);
    if (v == nullptr) {
        return false;
    }
    // This copies out.size() elements, so each array overload is paired with the value class whose
    // predicate it passes: 6 elements for the VECTOR6 kinds, 3 for VECTOR3D.
    for (unsigned int k = 0; k < out.size(); ++k) {
        out[k] = v->value[k];
    }
    return true;
}

template <typename Value, typename Scalar>
bool readScalar(const RTDEValue* value, bool (RTDEValue::*is)() const, Scalar& out) noexcept
{
    const Value* v = typed<Value>(value, is);
    if (v == nullptr) {
        return false;
    }
    out = v->value;
    return true;
}

} // namespace

bool RTDEDataPackage::read(int position, std::array<double, 6>& out) const noexcept
{
    return readElements<RTDEValueVector6D>(valueAt(position), &RTDEValue::isVector6D, out);
}

bool RTDEDataPackage::read(int position, std::array<double, 3>& out) const noexcept
{
    return readElements<RTDEValueVector3D>(valueAt(position), &RTDEValue::isVector3D, out);
}

bool RTDEDataPackage::read(int position, std::array<qint32, 6>& out) const noexcept
{
    return readElements<RTDEValueVector6Int32>(valueAt(position), &RTDEValue::isVector6Int32, out);
}

bool RTDEDataPackage::read(int position, std::array<quint32, 6>& out) const noexcept
{
    return readElements<RTDEValueVector6UInt32>(valueAt(position), &RTDEValue::isVector6UInt32,
                                                out);
}

bool RTDEDataPackage::read(int position, double& out) const noexcept
{
    // A position holding a VECTOR6D value, read as a double, fails the isDouble test and leaves
    // `out` untouched.
    return readScalar<RTDEValueDouble>(valueAt(position), &RTDEValue::isDouble, out);
}

bool RTDEDataPackage::read(int position, quint64& out) const noexcept
{
    return readScalar<RTDEValueUInt64>(valueAt(position), &RTDEValue::isUInt64, out);
}

bool RTDEDataPackage::read(int position, quint32& out) const noexcept
{
    return readScalar<RTDEValueUInt32>(valueAt(position), &RTDEValue::isUInt32, out);
}

bool RTDEDataPackage::read(int position, qint32& out) const noexcept
{
    return readScalar<RTDEValueInt32>(valueAt(position), &RTDEValue::isInt32, out);
}

bool RTDEDataPackage::read(int position, quint8& out) const noexcept
{
    return readScalar<RTDEValueUInt8>(valueAt(position), &RTDEValue::isUInt8, out);
}

bool RTDEDataPackage::read(int position, bool& out) const noexcept
{
    return readScalar<RTDEValueBool>(valueAt(position), &RTDEValue::isBool, out);
}

bool RTDEDataPackage::append(std::unique_ptr<RTDEValue> value)
{
    if (!value) {
        qInfo() << "RTDEDataPackage: null value not appended";
        return false;
    }
    // byteSize adds each size at append time: values of network size 8 and 4 give 12, the only
    // payload length readPayload then accepts.
    byteSize += static_cast<quint32>(value->networkSize());
    // std::map::emplace leaves an existing key alone, so a second value with the same name is
    // stored and counted in byteSize but reachable only by position.
    _index.emplace(value->registerName(), static_cast<unsigned int>(_values.size()));
    _values.push_back(std::move(value));
    return true;
}

bool RTDEDataPackage::readPayload(const char* data, unsigned int size)
{
    if (size != byteSize) {
        return false;
    }
    // at() hands out the owning pointers, so a value may have been replaced
    // or removed since it was appended; only a package whose values still
    // fill the payload exactly is read.
    quint32 total = 0;
    // Null slots are skipped both here and in the read loop, so this sum is exactly what that loop
    // will consume.
    for (auto const& value : _values) {
        if (value) {
            total += static_cast<quint32>(value->networkSize());
        }
    }
    if (total != size) {
        return false;
    }
    for (auto const& value : _values) {
        if (value) {
            // Both size checks passed, so each value reads inside data + size before the pointer
            // moves on.
            value->readNetworkBytes(data);
            data += value->networkSize();
        }
    }
    return true;
}

void RTDEDataPackage::writePayload(QByteArray& out) const
{
    // Values go behind what `out` already holds, such as the recipe id byte sendPackage puts
    // first. With 1 byte there and values of size 8 and 4, out grows to 13 and they land at
    // offsets 1 and 9.
    int offset = out.size();
    int total = 0;
    for (auto const& value : _values) {
        if (value) {
            total += value->networkSize();
        }
    }
    // A single resize before writing lets each value write straight into the buffer with no
    // further growth.
    out.resize(offset + total);
    for (auto const& value : _values) {
        if (value) {
            value->writeNetworkBytes(out.data() + offset);
            offset += value->networkSize();
        }
    }
}

} // namespace UR
