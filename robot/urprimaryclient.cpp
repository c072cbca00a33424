#include "urprimaryclient.h"

#include "bigendian.h"

#include <QtGlobal>
#include <cstring>

// The primary interface's stream, as read here. Every number is big-endian
// (read by bigendian.h); doubles and floats are IEEE 754; bool and 8-bit
// fields are one byte.
//
// Message:
//   0  int32  length of the whole message, these 5 header bytes included
//   4  uint8  type: 16 robot state, 20 robot message; others are skipped whole
//   5  ...    body, length - 5 bytes
//
// Robot state (16): sub-packages back to back up to the message's end, each
//   0  int32  length, its own 5 header bytes included
//   4  uint8  sub-package type
//   5  ...    payload, length - 5 bytes; a payload longer than its record
//             is read from its start, the rest ignored
//
// Robot message (20):
//   5  9 bytes not read (time stamp, source)
//   14 uint8  robot message type; 1 is a program label message:
//   15 int32  label id
//   19 text   label, up to the first NUL byte or the message's end
//
// Sub-package payloads (offsets within the payload):
//   0 robot mode data, 41 bytes: 0 uint64 timestamp; 8-14 bool
//     isRealRobotConnected, isRealRobotEnabled, isRobotPowerOn,
//     isEmergencyStopped, isProtectiveStopped, isProgramRunning,
//     isProgramPaused; 15 uint8 robotMode; 16 uint8 controlMode; 17 double
//     targetSpeedFraction; 25 double speedScaling; 33 double
//     targetSpeedFractionLimit
//   1 joint data, 6 x 41 bytes, joint 1 first, each: 0 double q_actual;
//     8 double q_target; 16 double qd_actual; 24 float i_actual; 28 float
//     v_actual; 32 float t_motor; 36 float t_micro; 40 uint8 jointMode
//   2 tool data, 32 bytes: 0 int8 analogInputRange2; 1 int8
//     analogInputRange3; 2 double analogInput2; 10 double analogInput3;
//     18 float toolVoltage48V; 22 uint8 toolOutputVoltage; 23 float
//     toolCurrent; 27 float toolTemperature; 31 uint8 toolMode
//   3 masterboard data, 63 bytes: 0 uint32 digitalInputBits; 4 uint32
//     digitalOutputBits; 8 int8 analogInputRange0; 9 int8 analogInputRange1;
//     10 double analogInput0; 18 double analogInput1; 26 int8
//     analogOutputDomain0; 27 int8 analogOutputDomain1; 28 double
//     analogOutput0; 36 double analogOutput1; 44 float
//     masterBoardTemperature; 48 float robotVoltage48V; 52 float
//     robotCurrent; 56 float masterIOCurrent; 60 uint8 safetyMode; 61 uint8
//     inReducedMode; 62 uint8 euromap67InterfaceInstalled
//   4 Cartesian info, 96 bytes: 12 doubles x, y, z, rx, ry, rz, tcpOffsetX,
//     tcpOffsetY, tcpOffsetZ, tcpOffsetRx, tcpOffsetRy, tcpOffsetRz
//   5 kinematics data, 220 bytes: 0 6 x uint32 checksum; 24 6 x double
//     dhTheta; 72 6 x double dhA; 120 6 x double dhD; 168 6 x double dhAlpha;
//     216 uint32 calibrationStatus
//   6 configuration data, 440 bytes: 0 6 x (double jointMinLimit, double
//     jointMaxLimit); 96 6 x (double jointMaxSpeed, double
//     jointMaxAcceleration); 192 double vJointDefault; 200 double
//     aJointDefault; 208 double vToolDefault; 216 double aToolDefault; 224
//     double eqRadius; 232 6 x double dhA; 280 6 x double dhD; 328 6 x
//     double dhAlpha; 376 6 x double dhTheta; 424 int32 masterboardVersion;
//     428 int32 controllerBoxType; 432 int32 robotType; 436 int32
//     robotSubType
//   7 force mode data, 56 bytes: 7 doubles fx, fy, fz, frx, fry, frz,
//     robotDexterity
//   8 additional info, 3 bytes: teachButtonPressed, teachButtonEnabled,
//     ioEnabledFreedrive
//   9 and above: skipped

namespace UR {

namespace {

constexpr int kHeaderSize = 5;
constexpr int kRobotMessageHeaderSize = 15;
constexpr std::uint8_t kRobotStateMessage = 16;
constexpr std::uint8_t kRobotMessage = 20;
constexpr std::uint8_t kProgramLabelMessage = 1;

constexpr int kRobotModeDataSize = 41;
constexpr int kJointSize = 41;
constexpr int kJointDataSize = 6 * kJointSize;
constexpr int kToolDataSize = 32;
constexpr int kMasterboardDataSize = 63;
constexpr int kCartesianInfoSize = 96;
constexpr int kKinematicsDataSize = 220;
constexpr int kConfigurationDataSize = 440;
constexpr int kForceModeDataSize = 56;
constexpr int kAdditionalInfoSize = 3;

std::int32_t lengthAt(char const* data)
{
    return wire::readI32(data);
}

bool plausibleLength(std::int32_t length)
{
    return length >= kHeaderSize && length <= PrimaryClient::kMaxMessageLength;
}

// After a framing error only the two message types read here are taken as
// the start of a message, so that a sub-package header (which frames like a
// message) is not mistaken for one.
bool plausibleHeaderAt(QByteArray const& buffer, int offset)
{
    char const* const p = buffer.constData() + offset;
    auto const type = static_cast<std::uint8_t>(p[4]);
    return plausibleLength(lengthAt(p)) && (type == kRobotStateMessage || type == kRobotMessage);
}

std::vector<double> widen(std::array<JointData, 6> const& joints, float JointData::*field)
{
    std::vector<double> out;
    out.reserve(6);
    for (auto const& joint : joints)
        out.push_back(static_cast<double>(joint.*field));
    return out;
}

std::vector<double> joints(std::array<JointData, 6> const& joints, double JointData::*field)
{
    std::vector<double> out;
    out.reserve(6);
    for (auto const& joint : joints)
        out.push_back(joint.*field);
    return out;
}

std::vector<double> toVector(std::array<double, 6> const& values)
{
    return std::vector<double>(values.begin(), values.end());
}

} // namespace

PrimaryClient::PrimaryClient()
{
    // A new link starts a new stream, in step with the base's buffer.
    auto const restart = [this] {
        resynchronising = false;
        malformedReported = false;
    };
    connect(&connection, &QAbstractSocket::connected, this, restart);
    connect(&connection, &QAbstractSocket::disconnected, this, restart);
}

// The base cuts the link's connections to this object before it closes it.
PrimaryClient::~PrimaryClient() = default;

void PrimaryClient::updateData(QByteArray& buffer)
{
    for (;;) {
        if (resynchronising) {
            int const size = buffer.size();
            int offset = 0;
            while (offset + kHeaderSize <= size && !plausibleHeaderAt(buffer, offset))
                ++offset;
            buffer.remove(0, offset);
            if (buffer.size() < kHeaderSize)
                return;
            resynchronising = false;
        }
        if (buffer.size() < 4)
            return;
        std::int32_t const length = lengthAt(buffer.constData());
        if (!plausibleLength(length)) {
            reportMalformed("message length", length);
            resynchronising = true;
            buffer.remove(0, 1);
            continue;
        }
        if (length > buffer.size())
            return;
        // Out of the buffer before any signal runs: a receiver may re-enter
        // the event loop, and new bytes, or a new link, may change `buffer`.
        QByteArray const message = buffer.left(length);
        buffer.remove(0, length);
        if (handleMessage(message))
            malformedReported = false;
    }
}

bool PrimaryClient::handleMessage(QByteArray const& message)
{
    switch (static_cast<std::uint8_t>(message.at(4))) {
    case kRobotStateMessage:
        return handleRobotState(message);
    case kRobotMessage:
        return handleRobotMessage(message);
    default:
        return true;
    }
}

bool PrimaryClient::handleRobotState(QByteArray const& message)
{
    int const end = message.size();
    int offset = kHeaderSize;
    bool sound = true;
    while (offset < end) {
        if (end - offset < kHeaderSize) {
            reportMalformed("sub-package header cut off, bytes", end - offset);
            return false;
        }
        char const* const header = message.constData() + offset;
        std::int32_t const length = lengthAt(header);
        if (length < kHeaderSize || length > end - offset) {
            reportMalformed("sub-package length", length);
            return false;
        }
        auto const type = static_cast<std::uint8_t>(header[4]);
        int const payloadSize = length - kHeaderSize;
        if (!handleSubPackage(type, header + kHeaderSize, payloadSize)) {
            reportMalformed("short sub-package payload", payloadSize);
            sound = false;
        }
        offset += length;
    }
    return sound;
}

bool PrimaryClient::handleRobotMessage(QByteArray const& message)
{
    int const size = message.size();
    if (size < kRobotMessageHeaderSize) {
        reportMalformed("robot message length", size);
        return false;
    }
    if (static_cast<std::uint8_t>(message.at(14)) != kProgramLabelMessage)
        return true;
    if (size < kRobotMessageHeaderSize + 4) {
        reportMalformed("program label message length", size);
        return false;
    }
    char const* const body = message.constData() + kRobotMessageHeaderSize;
    programLabelId = wire::readI32(body);
    char const* const text = body + 4;
    int const available = size - kRobotMessageHeaderSize - 4;
    auto const* const nul = static_cast<char const*>(std::memchr(text, 0, std::size_t(available)));
    programLabel.assign(text, nul ? std::size_t(nul - text) : std::size_t(available));
    return true;
}

bool PrimaryClient::handleSubPackage(std::uint8_t type, char const* payload, int size)
{
    switch (type) {
    case 0: {
        if (size < kRobotModeDataSize)
            return false;
        wire::Reader r(payload, size);
        RobotModeData& d = robotModeData;
        d.timestamp = r.u64();
        d.isRealRobotConnected = r.boolean();
        d.isRealRobotEnabled = r.boolean();
        d.isRobotPowerOn = r.boolean();
        d.isEmergencyStopped = r.boolean();
        d.isProtectiveStopped = r.boolean();
        d.isProgramRunning = r.boolean();
        d.isProgramPaused = r.boolean();
        d.robotMode = r.u8();
        d.controlMode = r.u8();
        d.targetSpeedFraction = r.f64();
        d.speedScaling = r.f64();
        d.targetSpeedFractionLimit = r.f64();
        emit robotModeDataUpdated();
        return true;
    }
    case 1: {
        if (size < kJointDataSize)
            return false;
        wire::Reader r(payload, size);
        for (JointData& j : jointData) {
            j.q_actual = r.f64();
            j.q_target = r.f64();
            j.qd_actual = r.f64();
            j.i_actual = r.f32();
            j.v_actual = r.f32();
            j.t_motor = r.f32();
            j.t_micro = r.f32();
            j.jointMode = r.u8();
        }
        return true;
    }
    case 2: {
        if (size < kToolDataSize)
            return false;
        wire::Reader r(payload, size);
        ToolData& d = toolData;
        d.analogInputRange2 = r.i8();
        d.analogInputRange3 = r.i8();
        d.analogInput2 = r.f64();
        d.analogInput3 = r.f64();
        d.toolVoltage48V = r.f32();
        d.toolOutputVoltage = r.u8();
        d.toolCurrent = r.f32();
        d.toolTemperature = r.f32();
        d.toolMode = r.u8();
        return true;
    }
    case 3: {
        if (size < kMasterboardDataSize)
            return false;
        wire::Reader r(payload, size);
        MasterboardData& d = masterboardData;
        d.digitalInputBits = r.u32();
        d.digitalOutputBits = r.u32();
        d.analogInputRange0 = r.i8();
        d.analogInputRange1 = r.i8();
        d.analogInput0 = r.f64();
        d.analogInput1 = r.f64();
        d.analogOutputDomain0 = r.i8();
        d.analogOutputDomain1 = r.i8();
        d.analogOutput0 = r.f64();
        d.analogOutput1 = r.f64();
        d.masterBoardTemperature = r.f32();
        d.robotVoltage48V = r.f32();
        d.robotCurrent = r.f32();
        d.masterIOCurrent = r.f32();
        d.safetyMode = r.u8();
        d.inReducedMode = r.u8();
        d.euromap67InterfaceInstalled = r.u8();
        emit masterboardDataUpdated();
        return true;
    }
    case 4: {
        if (size < kCartesianInfoSize)
            return false;
        wire::Reader r(payload, size);
        CartesianInfo& d = cartesianInfo;
        d.x = r.f64();
        d.y = r.f64();
        d.z = r.f64();
        d.rx = r.f64();
        d.ry = r.f64();
        d.rz = r.f64();
        double const ox = r.f64();
        double const oy = r.f64();
        double const oz = r.f64();
        double const orx = r.f64();
        double const ory = r.f64();
        double const orz = r.f64();
        setTCPOffset(ox, oy, oz, orx, ory, orz);
        return true;
    }
    case 5: {
        if (size < kKinematicsDataSize)
            return false;
        wire::Reader r(payload, size);
        KinematicsData& d = kinematicsData;
        for (auto& c : d.checksum)
            c = r.u32();
        r.f64s(d.dhTheta);
        r.f64s(d.dhA);
        r.f64s(d.dhD);
        r.f64s(d.dhAlpha);
        d.calibrationStatus = r.u32();
        return true;
    }
    case 6: {
        if (size < kConfigurationDataSize)
            return false;
        wire::Reader r(payload, size);
        ConfigurationData& d = configurationData;
        for (int i = 0; i < 6; ++i) {
            d.jointMinLimit[i] = r.f64();
            d.jointMaxLimit[i] = r.f64();
        }
        for (int i = 0; i < 6; ++i) {
            d.jointMaxSpeed[i] = r.f64();
            d.jointMaxAcceleration[i] = r.f64();
        }
        d.vJointDefault = r.f64();
        d.aJointDefault = r.f64();
        d.vToolDefault = r.f64();
        d.aToolDefault = r.f64();
        d.eqRadius = r.f64();
        r.f64s(d.dhA);
        r.f64s(d.dhD);
        r.f64s(d.dhAlpha);
        r.f64s(d.dhTheta);
        d.masterboardVersion = r.i32();
        d.controllerBoxType = r.i32();
        d.robotType = r.i32();
        d.robotSubType = r.i32();
        emit configurationDataUpdated();
        return true;
    }
    case 7: {
        if (size < kForceModeDataSize)
            return false;
        wire::Reader r(payload, size);
        ForceModeData& d = forceModeData;
        d.fx = r.f64();
        d.fy = r.f64();
        d.fz = r.f64();
        d.frx = r.f64();
        d.fry = r.f64();
        d.frz = r.f64();
        d.robotDexterity = r.f64();
        return true;
    }
    case 8: {
        if (size < kAdditionalInfoSize)
            return false;
        wire::Reader r(payload, size);
        additionalInfo.teachButtonPressed = r.u8();
        additionalInfo.teachButtonEnabled = r.u8();
        additionalInfo.ioEnabledFreedrive = r.u8();
        return true;
    }
    default:
        return true;
    }
}

void PrimaryClient::reportMalformed(char const* what, std::int32_t value)
{
    if (malformedReported)
        return;
    malformedReported = true;
    qInfo() << "Primary interface: skipping malformed data," << what << value;
}

std::uint64_t PrimaryClient::timestamp()
{
    return robotModeData.timestamp;
}

std::vector<double> PrimaryClient::q_actual()
{
    return joints(jointData, &JointData::q_actual);
}

std::vector<double> PrimaryClient::TCP()
{
    std::array<double, 6> pose;
    readTCP(pose);
    return toVector(pose);
}

RobotType PrimaryClient::robotType()
{
    return static_cast<RobotType>(configurationData.robotType);
}

RobotSubType PrimaryClient::robotSubType()
{
    return static_cast<RobotSubType>(configurationData.robotSubType);
}

std::vector<double> PrimaryClient::q_target() const
{
    return joints(jointData, &JointData::q_target);
}

std::vector<double> PrimaryClient::qd_actual() const
{
    return joints(jointData, &JointData::qd_actual);
}

std::vector<double> PrimaryClient::i_actual() const
{
    return widen(jointData, &JointData::i_actual);
}

std::vector<double> PrimaryClient::v_actual() const
{
    return widen(jointData, &JointData::v_actual);
}

std::vector<double> PrimaryClient::t_motor() const
{
    return widen(jointData, &JointData::t_motor);
}

std::vector<double> PrimaryClient::t_micro() const
{
    return widen(jointData, &JointData::t_micro);
}

std::vector<std::uint8_t> PrimaryClient::jointMode() const
{
    std::vector<std::uint8_t> out;
    out.reserve(6);
    for (auto const& joint : jointData)
        out.push_back(joint.jointMode);
    return out;
}

std::vector<double> PrimaryClient::jointMinLimit() const
{
    return toVector(configurationData.jointMinLimit);
}

std::vector<double> PrimaryClient::jointMaxLimit() const
{
    return toVector(configurationData.jointMaxLimit);
}

std::vector<double> PrimaryClient::jointMaxSpeed() const
{
    return toVector(configurationData.jointMaxSpeed);
}

std::vector<double> PrimaryClient::jointMaxAcceleration() const
{
    return toVector(configurationData.jointMaxAcceleration);
}

std::vector<double> PrimaryClient::TCPOffset() const
{
    std::array<double, 6> offset;
    readTCPOffset(offset);
    return toVector(offset);
}

void PrimaryClient::setTCPOffset(double x, double y, double z, double rx, double ry, double rz)
{
    CartesianInfo& c = cartesianInfo;
    c.tcpOffsetX = x;
    c.tcpOffsetY = y;
    c.tcpOffsetZ = z;
    c.tcpOffsetRx = rx;
    c.tcpOffsetRy = ry;
    c.tcpOffsetRz = rz;
}

void PrimaryClient::readTCP(std::array<double, 6>& out) const noexcept
{
    CartesianInfo const& c = cartesianInfo;
    out = {c.x, c.y, c.z, c.rx, c.ry, c.rz};
}

void PrimaryClient::readTCPOffset(std::array<double, 6>& out) const noexcept
{
    CartesianInfo const& c = cartesianInfo;
    out = {c.tcpOffsetX, c.tcpOffsetY, c.tcpOffsetZ, c.tcpOffsetRx, c.tcpOffsetRy, c.tcpOffsetRz};
}

void PrimaryClient::readQActual(std::array<double, 6>& out) const noexcept
{
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = jointData[i].q_actual;
}

DigitalIO PrimaryClient::dedicatedDigitalIO() const
{
    return DedicatedDigitalIO(masterboardData.digitalInputBits, masterboardData.digitalOutputBits);
}

DigitalIO PrimaryClient::configurableDigitalIO() const
{
    return ConfigurableDigitalIO(masterboardData.digitalInputBits,
                                 masterboardData.digitalOutputBits);
}

DigitalIO PrimaryClient::toolDigitalIO() const
{
    return ToolDigitalIO(masterboardData.digitalInputBits, masterboardData.digitalOutputBits);
}

} // namespace UR
