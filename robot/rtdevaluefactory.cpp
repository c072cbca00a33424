/*
 * Keeps one process-wide map from RTDE type strings to allocators and turns a type string and a
 * register name into a new value. The constructor enters the eleven built-in types, so
 * `getInstance` hands out a factory that can already make them. `create` looks the type up and
 * passes the name on to the stored allocator.
 */
#include "rtdevaluefactory.h"

#include <QDebug>

namespace UR {

RTDEValueFactory* RTDEValueFactory::getInstance()
{
    // A function-local static: built on the first call, whichever file's
    // static initialiser makes it, and deliberately never deleted.
    static RTDEValueFactory* const _ptrRTDEValueFactory = new RTDEValueFactory();
    return _ptrRTDEValueFactory;
}

RTDEValueFactory::RTDEValueFactory()
{
    // Registered first, so a later registration of one of these type strings from elsewhere is
    // ignored.
    registerRTDEValueAllocator(RTDEValueBool::staticTypeString(), RTDEValueBool::allocator());
    registerRTDEValueAllocator(RTDEValueUInt8::staticTypeString(), RTDEValueUInt8::allocator());
    registerRTDEValueAllocator(RTDEValueUInt32::staticTypeString(), RTDEValueUInt32::allocator());
    registerRTDEValueAllocator(RTDEValueUInt64::staticTypeString(), RTDEValueUInt64::allocator());
    registerRTDEValueAllocator(RTDEValueInt32::staticTypeString(), RTDEValueInt32::allocator());
    registerRTDEValueAllocator(RTDEValueDouble::staticTypeString(), RTDEValueDouble::allocator());
    registerRTDEValueAllocator(RTDEValueVector3D::staticTypeString(),
                               RTDEValueVector3D::allocator());
    registerRTDEValueAllocator(RTDEValueVector6D::staticTypeString(),
                               RTDEValueVector6D::allocator());
    registerRTDEValueAllocator(RTDEValueVector6Int32::staticTypeString(),
                               RTDEValueVector6Int32::allocator());
    registerRTDEValueAllocator(RTDEValueVector6UInt32::staticTypeString(),
                               RTDEValueVector6UInt32::allocator());
    registerRTDEValueAllocator(RTDEValueString::staticTypeString(), RTDEValueString::allocator());
}

void RTDEValueFactory::registerRTDEValueAllocator(QString type,
                                                  const RTDEValueAllocatorInterface* allocator)
{
    if (allocator == nullptr) {
        qInfo().noquote() << "RTDEValueFactory: no allocator given for type" << type;
        return;
    }
    // `emplace` leaves an existing entry untouched, which is why the first registration wins. The
    // factory keeps the raw pointer and never deletes it, so the allocator must outlive every call
    // to `create`.
    _allocators.emplace(std::move(type), allocator);
}

std::unique_ptr<RTDEValue> RTDEValueFactory::create(QString type, QString name) const
{
    auto const it = _allocators.find(type);
    if (it == _allocators.end()) {
        // A new invalid value is made on each call, so the caller always gets a value it owns and
        // never a null pointer.
        return std::make_unique<RTDEValueInvalid>();
    }
    // The allocator's result is returned as it is.
    return it->second->create(std::move(name));
}

} // namespace UR
