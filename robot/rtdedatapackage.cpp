#include "rtdedatapackage.h"

#include <QDebug>

namespace UR {

RTDEDataPackage::RTDEDataPackage() : id(0), byteSize(0) {}

RTDEDataPackage::RTDEDataPackage(RTDEDataPackage&& other) noexcept
    : id(other.id), byteSize(other.byteSize), _values(std::move(other._values)),
      _index(std::move(other._index))
{
    other.id = 0;
    other.byteSize = 0;
    other._values.clear();
    other._index.clear();
}

RTDEDataPackage& RTDEDataPackage::operator=(RTDEDataPackage&& other) noexcept
{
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

bool RTDEDataPackage::append(std::unique_ptr<RTDEValue> value)
{
    if (!value) {
        qInfo() << "RTDEDataPackage: null value not appended";
        return false;
    }
    byteSize += static_cast<quint32>(value->networkSize());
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
            value->readNetworkBytes(data);
            data += value->networkSize();
        }
    }
    return true;
}

void RTDEDataPackage::writePayload(QByteArray& out) const
{
    int offset = out.size();
    int total = 0;
    for (auto const& value : _values) {
        if (value) {
            total += value->networkSize();
        }
    }
    out.resize(offset + total);
    for (auto const& value : _values) {
        if (value) {
            value->writeNetworkBytes(out.data() + offset);
            offset += value->networkSize();
        }
    }
}

} // namespace UR
