#include "primaryencoder.h"

#include <cstring>

// Wire form written here (every number big-endian, IEEE 754 for doubles and
// floats, one byte for bool and 8-bit fields):
//
// message:      int32 length (whole message), uint8 type, body
// robot state:  type 16; body = sub-packages back to back, each
//               int32 length (own header included), uint8 type, payload
// robot message: type 20; uint64 time stamp, uint8 source (9 bytes),
//               uint8 robot message type, body; type 1 program label:
//               int32 id, label text, NUL
//
// Payloads, field by field in the order written below:
//  0 robot mode (41): uint64 timestamp, 7 bools (real robot connected,
//    enabled, power on, emergency stopped, protective stopped, program
//    running, program paused), uint8 robot mode, uint8 control mode, double
//    target speed fraction, speed scaling, target speed fraction limit
//  1 joints (6 x 41): per joint double q actual, q target, qd actual, float
//    current, voltage, motor and micro temperature, uint8 joint mode
//  2 tool (32): int8 2 analog input ranges, 2 double analog inputs, float
//    48 V, uint8 output voltage, float current, float temperature, uint8 mode
//  3 masterboard (63): uint32 digital inputs, uint32 digital outputs, 2 int8
//    analog input ranges, 2 double analog inputs, 2 int8 analog output
//    domains, 2 double analog outputs, float temperature, 48 V, current, IO
//    current, uint8 safety mode, in reduced mode, euromap67 installed
//  4 Cartesian (96): 6 double TCP pose, 6 double TCP offset
//  5 kinematics (220): 6 uint32 checksums, 6 double each of theta, a, d,
//    alpha, uint32 calibration status
//  6 configuration (440): 6 x (double min, max position), 6 x (double max
//    speed, max acceleration), double v joint, a joint, v tool, a tool, eq
//    radius, 6 double each of a, d, alpha, theta, int32 masterboard version,
//    controller box type, robot type, robot sub-type
//  7 force mode (56): 6 double wrench, double dexterity
//  8 additional info (3): uint8 teach button pressed, enabled, IO free drive

namespace controllersim {
namespace primary {

namespace {

class Writer
{
public:
    explicit Writer(QByteArray& out) : out(out) {}

    Writer& u8(std::uint8_t v)
    {
        out.append(static_cast<char>(v));
        return *this;
    }
    Writer& i8(std::int8_t v) { return u8(static_cast<std::uint8_t>(v)); }
    Writer& b(bool v) { return u8(v ? 1 : 0); }
    Writer& u32(std::uint32_t v)
    {
        for (int shift = 24; shift >= 0; shift -= 8)
            u8(static_cast<std::uint8_t>(v >> shift));
        return *this;
    }
    Writer& i32(std::int32_t v) { return u32(static_cast<std::uint32_t>(v)); }
    Writer& u64(std::uint64_t v)
    {
        for (int shift = 56; shift >= 0; shift -= 8)
            u8(static_cast<std::uint8_t>(v >> shift));
        return *this;
    }
    Writer& f64(double v)
    {
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        return u64(bits);
    }
    Writer& f32(float v)
    {
        std::uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        return u32(bits);
    }
    template <std::size_t N>
    Writer& f64s(std::array<double, N> const& values)
    {
        for (double v : values)
            f64(v);
        return *this;
    }

private:
    QByteArray& out;
};

QByteArray payloadOf(PrimaryState const& s, PrimarySubPackage type)
{
    QByteArray p;
    Writer w(p);
    switch (type) {
    case PrimarySubPackage::RobotMode: {
        auto const& m = s.robotMode;
        w.u64(m.timestamp)
            .b(m.realRobotConnected)
            .b(m.realRobotEnabled)
            .b(m.robotPowerOn)
            .b(m.emergencyStopped)
            .b(m.protectiveStopped)
            .b(m.programRunning)
            .b(m.programPaused)
            .u8(m.robotMode)
            .u8(m.controlMode)
            .f64(m.targetSpeedFraction)
            .f64(m.speedScaling)
            .f64(m.targetSpeedFractionLimit);
        break;
    }
    case PrimarySubPackage::Joints:
        for (auto const& j : s.joints) {
            w.f64(j.qActual)
                .f64(j.qTarget)
                .f64(j.qdActual)
                .f32(j.iActual)
                .f32(j.vActual)
                .f32(j.tMotor)
                .f32(j.tMicro)
                .u8(j.jointMode);
        }
        break;
    case PrimarySubPackage::Tool: {
        auto const& t = s.tool;
        w.i8(t.analogInputRange2)
            .i8(t.analogInputRange3)
            .f64(t.analogInput2)
            .f64(t.analogInput3)
            .f32(t.toolVoltage48V)
            .u8(t.toolOutputVoltage)
            .f32(t.toolCurrent)
            .f32(t.toolTemperature)
            .u8(t.toolMode);
        break;
    }
    case PrimarySubPackage::Masterboard: {
        auto const& m = s.masterboard;
        w.u32(m.digitalInputBits)
            .u32(m.digitalOutputBits)
            .i8(m.analogInputRange0)
            .i8(m.analogInputRange1)
            .f64(m.analogInput0)
            .f64(m.analogInput1)
            .i8(m.analogOutputDomain0)
            .i8(m.analogOutputDomain1)
            .f64(m.analogOutput0)
            .f64(m.analogOutput1)
            .f32(m.masterBoardTemperature)
            .f32(m.robotVoltage48V)
            .f32(m.robotCurrent)
            .f32(m.masterIOCurrent)
            .u8(m.safetyMode)
            .u8(m.inReducedMode)
            .u8(m.euromap67InterfaceInstalled);
        break;
    }
    case PrimarySubPackage::Cartesian:
        w.f64s(s.cartesian.tcp).f64s(s.cartesian.tcpOffset);
        break;
    case PrimarySubPackage::Kinematics: {
        auto const& k = s.kinematics;
        for (std::uint32_t c : k.checksum)
            w.u32(c);
        w.f64s(k.dhTheta).f64s(k.dhA).f64s(k.dhD).f64s(k.dhAlpha).u32(k.calibrationStatus);
        break;
    }
    case PrimarySubPackage::Configuration: {
        auto const& c = s.configuration;
        for (std::size_t i = 0; i < 6; ++i)
            w.f64(c.jointMinLimit[i]).f64(c.jointMaxLimit[i]);
        for (std::size_t i = 0; i < 6; ++i)
            w.f64(c.jointMaxSpeed[i]).f64(c.jointMaxAcceleration[i]);
        w.f64(c.vJointDefault)
            .f64(c.aJointDefault)
            .f64(c.vToolDefault)
            .f64(c.aToolDefault)
            .f64(c.eqRadius)
            .f64s(c.dhA)
            .f64s(c.dhD)
            .f64s(c.dhAlpha)
            .f64s(c.dhTheta)
            .i32(c.masterboardVersion)
            .i32(c.controllerBoxType)
            .i32(c.robotType)
            .i32(c.robotSubType);
        break;
    }
    case PrimarySubPackage::ForceMode:
        w.f64s(s.forceMode.wrench).f64(s.forceMode.robotDexterity);
        break;
    case PrimarySubPackage::Additional:
        w.u8(s.additional.teachButtonPressed)
            .u8(s.additional.teachButtonEnabled)
            .u8(s.additional.ioEnabledFreedrive);
        break;
    }
    return p;
}

} // namespace

QByteArray subPackageWithLength(std::int32_t length, std::uint8_t type, QByteArray const& payload)
{
    QByteArray out;
    Writer(out).i32(length).u8(type);
    out.append(payload);
    return out;
}

QByteArray subPackage(std::uint8_t type, QByteArray const& payload)
{
    return subPackageWithLength(5 + payload.size(), type, payload);
}

QByteArray subPackage(PrimaryState const& state, PrimarySubPackage type)
{
    return subPackage(static_cast<std::uint8_t>(type), payloadOf(state, type));
}

QByteArray messageWithLength(std::int32_t length, std::uint8_t type, QByteArray const& body)
{
    QByteArray out;
    Writer(out).i32(length).u8(type);
    out.append(body);
    return out;
}

QByteArray message(std::uint8_t type, QByteArray const& body)
{
    return messageWithLength(5 + body.size(), type, body);
}

QByteArray robotStateOf(PrimaryState const& state,
                        std::initializer_list<PrimarySubPackage> subPackages)
{
    QByteArray body;
    for (PrimarySubPackage type : subPackages)
        body.append(subPackage(state, type));
    return message(kRobotStateMessage, body);
}

QByteArray robotState(PrimaryState const& state)
{
    using P = PrimarySubPackage;
    return robotStateOf(state, {P::RobotMode, P::Joints, P::Tool, P::Masterboard, P::Cartesian,
                                P::Kinematics, P::Configuration, P::ForceMode, P::Additional});
}

QByteArray robotMessage(std::uint8_t robotMessageType, QByteArray const& body,
                        std::uint64_t timestamp)
{
    QByteArray header;
    Writer(header).u64(timestamp).u8(0xFE).u8(robotMessageType);
    return message(kRobotMessage, header + body);
}

QByteArray programLabel(std::int32_t id, QByteArray const& text)
{
    QByteArray body;
    Writer(body).i32(id);
    body.append(text);
    body.append('\0');
    return body;
}

} // namespace primary
} // namespace controllersim
