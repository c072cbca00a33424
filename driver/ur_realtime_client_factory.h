#pragma once

#include "ur_realtime_client_interface.h"

#include <map>
#include <memory>
#include <string>

namespace UR {

// Makes one kind of realtime client. Objects of it are static and never
// deleted through this interface.
class RealTimeClientAllocatorInterface
{
public:
    virtual std::unique_ptr<RealTimeClientInterface> create() const = 0;

protected:
    ~RealTimeClientAllocatorInterface() = default;
};

template <typename T>
class RealTimeClientAllocator final : public RealTimeClientAllocatorInterface
{
public:
    constexpr RealTimeClientAllocator() = default;
    std::unique_ptr<RealTimeClientInterface> create() const override
    {
        return std::make_unique<T>();
    }
};

// The process-wide registry of realtime clients by controller version. It
// is made while the program's static objects are initialised and never
// destroyed; it registers "1.8" and "3.2".
class RealTimeClientFactory
{
public:
    static RealTimeClientFactory* getInstance();

    // A version that is registered already keeps its first allocator.
    void registerRealTimeClientAllocator(const char* version,
                                         const RealTimeClientAllocatorInterface* allocator);
    // The client registered for `version`; otherwise, when the text without
    // blanks at its ends and without its dots reads as a decimal number
    // above 31, the "3.2" client (3.3, 3.10, 5.4 ...); otherwise none.
    std::unique_ptr<RealTimeClientInterface> create(const char* version) const;

    static RealTimeClientFactory* _ptrRealTimeClientFactory;

private:
    RealTimeClientFactory();

    std::map<std::string, const RealTimeClientAllocatorInterface*> allocators;
};

} // namespace UR
