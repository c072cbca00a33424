#pragma once

#include "rtdevalue.h"

#include <QString>
#include <map>
#include <memory>

namespace UR {

// Makes RTDE values from the type strings that the controller answers to a
// recipe setup. One instance for the process, made on first use and never
// destroyed, so it may be used from other files' static initialisers and
// destructors alike.
class RTDEValueFactory
{
public:
    static RTDEValueFactory* getInstance();

    // Enters the allocator for `type` unless that type has one already: the
    // first registration stays. A null allocator is refused with a log line.
    void registerRTDEValueAllocator(QString type, const RTDEValueAllocatorInterface* allocator);

    // A new value of the registered type named `name`, or a
    // RTDEValueInvalid (empty register name) for a type string that has no
    // allocator; the comparison is exact and case-sensitive.
    std::unique_ptr<RTDEValue> create(QString type, QString name) const;

    RTDEValueFactory(const RTDEValueFactory&) = delete;
    RTDEValueFactory& operator=(const RTDEValueFactory&) = delete;

private:
    RTDEValueFactory();
    ~RTDEValueFactory() = default;

    std::map<QString, const RTDEValueAllocatorInterface*> _allocators;
};

} // namespace UR
