#pragma once

#include "ur_realtime_client_factory.h"
#include "ur_realtime_client_layout.h"

namespace UR {

// The realtime client of controller version "3.2".
//
// Message layout (the "1.8" layout is the same frame with 101 slots):
//   offset 0  int32 big-endian   message length in bytes, this field included
//   offset 4  8 x 132 bytes      slots 0-131, IEEE-754 doubles, big-endian
// Layout length 1060 bytes; a message that declares more gives the same
// slots and its extra bytes are skipped with it. Byte offset of slot s:
// 4 + 8 s.
//   0 time              1-6 qTarget           7-12 qdTarget
//   13-18 qddTarget     19-24 currentsTarget  25-30 momentsTarget
//   31-36 qActual       37-42 qdActual        43-48 currentsActual
//   49-54 currentsControl  55-60 toolVectorActual  61-66 tcpSpeedActual
//   67-72 tcpForce      73-78 toolVectorTarget  79-84 tcpSpeedTarget
//   85 digitalInputBits 86-91 motorTemperatures  92 controllerTimer
//   93 (no accessor)    94 robotMode          95-100 jointModes
//   101 safetyMode      102-107 (none)        108-110 toolAccelerometerValues
//   111-116 (none)      117 speedScaling      118 linearMomentumNorm
//   119-120 (none)      121 masterboardMainVoltage  122 masterboardRobotVoltage
//   123 masterboardRobotCurrents  124-129 actualJointVoltages
//   130 digitalOutputs  131 programState
// Messages are decoded once 1060 bytes are buffered and the whole declared
// message has arrived. Before the first message every slot is NaN except
// safetyMode, 11 ("Undefined").
class RealTimeClient32 : public RealTimeClientLayout<132, 4 + 8 * 132>
{
public:
    static constexpr double __undefinedSafetyMode = 11.0;

    RealTimeClient32();

    static const char* versionString() { return "3.2"; }
    static const RealTimeClientAllocatorInterface* allocator();
    std::string version() const override { return versionString(); }

    double time() const override { return slot[0]; }
    Vector6 qTarget() const override { return sixSlots(slot, 1); }
    Vector6 qdTarget() const override { return sixSlots(slot, 7); }
    Vector6 qddTarget() const override { return sixSlots(slot, 13); }
    Vector6 currentsTarget() const override { return sixSlots(slot, 19); }
    Vector6 momentsTarget() const override { return sixSlots(slot, 25); }
    Vector6 qActual() const override { return sixSlots(slot, 31); }
    Vector6 qdActual() const override { return sixSlots(slot, 37); }
    Vector6 currentsActual() const override { return sixSlots(slot, 43); }
    Vector6 currentsControl() const override { return sixSlots(slot, 49); }
    Vector6 toolVectorActual() const override { return sixSlots(slot, 55); }
    Vector6 tcpSpeedActual() const override { return sixSlots(slot, 61); }
    Vector6 tcpForce() const override { return sixSlots(slot, 67); }
    Vector6 toolVectorTarget() const override { return sixSlots(slot, 73); }
    Vector6 tcpSpeedTarget() const override { return sixSlots(slot, 79); }
    double digitalInputBits() const override { return slot[85]; }
    Vector6 motorTemperatures() const override { return sixSlots(slot, 86); }
    double controllerTimer() const override { return slot[92]; }
    double robotMode() const override { return slot[94]; }
    Vector6 jointModes() const override { return sixSlots(slot, 95); }
    double safetyMode() const override { return slot[101]; }
    Vector3 toolAccelerometerValues() const override
    {
        return Vector3(slot[108], slot[109], slot[110]);
    }
    double speedScaling() const override { return slot[117]; }
    double linearMomentumNorm() const override { return slot[118]; }
    double masterboardMainVoltage() const override { return slot[121]; }
    double masterboardRobotVoltage() const override { return slot[122]; }
    double masterboardRobotCurrents() const override { return slot[123]; }
    Vector6 actualJointVoltages() const override { return sixSlots(slot, 124); }
    double digitalOutputs() const override { return slot[130]; }
    double programState() const override { return slot[131]; }
};

} // namespace UR
