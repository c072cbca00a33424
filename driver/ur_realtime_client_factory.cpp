/*
 * Keeps a process-wide map from controller version text to a static allocator. The constructor
 * registers "1.8" and "3.2". create looks for an exact match first, then falls back to the "3.2"
 * client for any version whose digits read above 31. The registry is made during static
 * initialisation through getInstance and never deleted.
 */
#include "ur_realtime_client_factory.h"

#include "ur_realtime_client_1_8.h"
#include "ur_realtime_client_3_2.h"

#include <QString>

namespace UR {

namespace {
// Version numbers (dots removed) above this one get the "3.2" client.
constexpr long long kLastVersionBelow32 = 31;
} // namespace

// Static pointers are zero-initialised before any dynamic initialisation. If another static object
// called getInstance earlier, this assignment gets back the same factory.
RealTimeClientFactory* RealTimeClientFactory::_ptrRealTimeClientFactory =
    RealTimeClientFactory::getInstance();

RealTimeClientFactory::RealTimeClientFactory()
{
    registerRealTimeClientAllocator(RealTimeClient18::versionString(),
                                    RealTimeClient18::allocator());
    registerRealTimeClientAllocator(RealTimeClient32::versionString(),
                                    RealTimeClient32::allocator());
}

RealTimeClientFactory* RealTimeClientFactory::getInstance()
{
    // Also right when another static object asks first.
    if (_ptrRealTimeClientFactory == nullptr) {
        // The factory is never deleted, so allocators stay registered until the process ends.
        _ptrRealTimeClientFactory = new RealTimeClientFactory();
    }
    return _ptrRealTimeClientFactory;
}

void RealTimeClientFactory::registerRealTimeClientAllocator(
    const char* version, const RealTimeClientAllocatorInterface* allocator)
{
    if (version != nullptr && allocator != nullptr) {
        // map::emplace leaves an existing key untouched, so the first allocator for a version
        // wins.
        allocators.emplace(version, allocator);
    }
}

std::unique_ptr<RealTimeClientInterface> RealTimeClientFactory::create(const char* version) const
{
    if (version == nullptr) {
        return nullptr;
    }
    // An exact text match, such as "1.8", takes precedence over the numeric fallback.
    auto const found = allocators.find(version);
    if (found != allocators.end()) {
        return found->second->create();
    }
    // For example, " 3.10 " becomes "310", which reads as 310, above 31, and gives the "3.2"
    // client. "3.1" gives 31 and "2.0" gives 20, so both get none, as does text that is not a
    // number.
    QString digits = QString::fromUtf8(version).trimmed();
    digits.remove(QLatin1Char('.'));
    bool ok = false;
    long long const number = digits.toLongLong(&ok, 10);
    if (!ok || number <= kLastVersionBelow32) {
        return nullptr;
    }
    auto const newer = allocators.find(RealTimeClient32::versionString());
    // If "3.2" were never registered, the fallback yields none.
    return newer == allocators.end() ? nullptr : newer->second->create();
}

} // namespace UR
