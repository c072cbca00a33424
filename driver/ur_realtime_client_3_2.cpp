/*
 * The "3.2" client starts with safety mode "Undefined" and has its own static allocator.
 */
#include "ur_realtime_client_3_2.h"

namespace UR {

namespace {
const RealTimeClientAllocator<RealTimeClient32> kAllocator32;
} // namespace

RealTimeClient32::RealTimeClient32()
{
    slot[101] = __undefinedSafetyMode;
}

const RealTimeClientAllocatorInterface* RealTimeClient32::allocator()
{
    return &kAllocator32;
}

} // namespace UR
