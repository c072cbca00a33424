#pragma once

#include "ur_realtime_client_factory.h"
#include "ur_realtime_client_layout.h"

namespace UR {

// The realtime client of controller version "1.8": the frame of the "3.2"
// layout (ur_realtime_client_3_2.h) with 101 slots, 812 bytes. It decodes
// time (slot 0) and qActual (slots 31-36); every other accessor answers the
// default. A message is decoded once more than 812 bytes are buffered (so
// the latest one waits for the first byte of the next) and the whole
// declared message has arrived. Slots are NaN before the first message.
class RealTimeClient18 : public RealTimeClientLayout<101, 4 + 8 * 101 + 1>
{
public:
    static const char* versionString() { return "1.8"; }
    static const RealTimeClientAllocatorInterface* allocator();
    std::string version() const override { return versionString(); }

    double time() const override { return slot[0]; }
    Vector6 qActual() const override { return sixSlots(slot, 31); }
};

} // namespace UR
