/*
 * Gives the "1.8" client the static allocator that the factory registers.
 */
#include "ur_realtime_client_1_8.h"

namespace UR {

namespace {
const RealTimeClientAllocator<RealTimeClient18> kAllocator18;
} // namespace

const RealTimeClientAllocatorInterface* RealTimeClient18::allocator()
{
    return &kAllocator18;
}

} // namespace UR
