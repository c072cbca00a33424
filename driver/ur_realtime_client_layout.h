#pragma once

#include "ur_realtime_client_base.h"

#include <limits>

namespace UR {

// What the realtime clients of every layout share: the array of
// `SlotCount` slots, NaN until the first message, filled by the decoding
// steps of RealTimeClientBase::decodeMessages once `DecodeFrom` bytes are
// buffered. A concrete client adds its accessors and version.
template <int SlotCount, int DecodeFrom>
class RealTimeClientLayout : public RealTimeClientBase
{
public:
    static constexpr int __slotCount = SlotCount;
    static constexpr int __layoutLength = 4 + 8 * SlotCount;

    RealTimeClientLayout()
    {
        for (double& value : slot) {
            value = std::numeric_limits<double>::quiet_NaN();
        }
    }

    void updateData(QByteArray& buffer) override
    {
        decodeMessages(buffer, slot, SlotCount, DecodeFrom);
    }

protected:
    double slot[SlotCount];
};

} // namespace UR
