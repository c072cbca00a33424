#pragma once

#include "digitalio.h"
#include "robottype.h"
#include "urprimaryclientbase.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace UR {

// The records of the robot-state sub-packages, one field per wire field in
// wire order, in host order. Their wire layout is described with the parser
// in urprimaryclient.cpp.

struct RobotModeData
{
    std::uint64_t timestamp = 0;
    bool isRealRobotConnected = false;
    bool isRealRobotEnabled = false;
    bool isRobotPowerOn = false;
    bool isEmergencyStopped = false;
    bool isProtectiveStopped = false;
    bool isProgramRunning = false;
    bool isProgramPaused = false;
    std::uint8_t robotMode = 255; // UR::RobotMode, 255 Undefined
    std::uint8_t controlMode = 255;
    double targetSpeedFraction = 0.0; // the speed slider
    double speedScaling = 0.0;
    double targetSpeedFractionLimit = 0.0;
};

struct JointData
{
    double q_actual = 0.0;  // rad
    double q_target = 0.0;  // rad
    double qd_actual = 0.0; // rad/s
    float i_actual = 0.0f;
    float v_actual = 0.0f;
    float t_motor = 0.0f;
    float t_micro = 0.0f;
    std::uint8_t jointMode = 0;
};

struct ToolData
{
    std::int8_t analogInputRange2 = 0;
    std::int8_t analogInputRange3 = 0;
    double analogInput2 = 0.0;
    double analogInput3 = 0.0;
    float toolVoltage48V = 0.0f;
    std::uint8_t toolOutputVoltage = 0;
    float toolCurrent = 0.0f;
    float toolTemperature = 0.0f;
    std::uint8_t toolMode = 0;
};

struct MasterboardData
{
    std::uint32_t digitalInputBits = 0;  // see DigitalIO
    std::uint32_t digitalOutputBits = 0; // see DigitalIO
    std::int8_t analogInputRange0 = 0;
    std::int8_t analogInputRange1 = 0;
    double analogInput0 = 0.0;
    double analogInput1 = 0.0;
    std::int8_t analogOutputDomain0 = 0;
    std::int8_t analogOutputDomain1 = 0;
    double analogOutput0 = 0.0;
    double analogOutput1 = 0.0;
    float masterBoardTemperature = 0.0f;
    float robotVoltage48V = 0.0f;
    float robotCurrent = 0.0f;
    float masterIOCurrent = 0.0f;
    std::uint8_t safetyMode = 11; // UR::SafetyMode, 11 Undefined, 2 reduced
    std::uint8_t inReducedMode = 0;
    std::uint8_t euromap67InterfaceInstalled = 0;
};

struct CartesianInfo
{
    // TCP pose: m, rotation vector in rad.
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    double rx = 0.0;
    double ry = 0.0;
    double rz = 0.0;
    // TCP offset from the flange, same units.
    double tcpOffsetX = 0.0;
    double tcpOffsetY = 0.0;
    double tcpOffsetZ = 0.0;
    double tcpOffsetRx = 0.0;
    double tcpOffsetRy = 0.0;
    double tcpOffsetRz = 0.0;
};

struct KinematicsData
{
    std::array<std::uint32_t, 6> checksum{};
    std::array<double, 6> dhTheta{};
    std::array<double, 6> dhA{};
    std::array<double, 6> dhD{};
    std::array<double, 6> dhAlpha{};
    std::uint32_t calibrationStatus = 3; // UR::CalibrationStatus, 3 Invalid
};

struct ConfigurationData
{
    std::array<double, 6> jointMinLimit{}; // rad
    std::array<double, 6> jointMaxLimit{}; // rad
    std::array<double, 6> jointMaxSpeed{};
    std::array<double, 6> jointMaxAcceleration{};
    double vJointDefault = 0.0;
    double aJointDefault = 0.0;
    double vToolDefault = 0.0;
    double aToolDefault = 0.0;
    double eqRadius = 0.0;
    std::array<double, 6> dhA{};
    std::array<double, 6> dhD{};
    std::array<double, 6> dhAlpha{};
    std::array<double, 6> dhTheta{};
    std::int32_t masterboardVersion = 0;
    std::int32_t controllerBoxType = 0;
    std::int32_t robotType = 0;     // UR::RobotType, 0 Invalid
    std::int32_t robotSubType = -1; // UR::RobotSubType (generation), -1 Invalid
};

struct ForceModeData
{
    double fx = 0.0;
    double fy = 0.0;
    double fz = 0.0;
    double frx = 0.0;
    double fry = 0.0;
    double frz = 0.0;
    double robotDexterity = 0.0;
};

struct AdditionalInfo
{
    std::uint8_t teachButtonPressed = 0; // the free-drive button
    std::uint8_t teachButtonEnabled = 0;
    std::uint8_t ioEnabledFreedrive = 0;
};

// The primary-interface client both programs use: parses the controller's
// stream into a copy of the robot state. Each record holds the last
// sub-package of its kind, whatever its age; records survive a loss of the
// link unchanged.
//
// The parser never trusts a length from the stream: a message length below
// the header or above kMaxMessageLength drops bytes until a plausible header
// is found again; a sub-package whose length does not fit its message ends
// that message's walk; a payload shorter than its record, and a robot
// message shorter than what is read from it, are skipped.
class PrimaryClient : public PrimaryClientBase
{
    Q_OBJECT
public:
    PrimaryClient();
    ~PrimaryClient() override;

    void updateData(QByteArray& buffer) override;

    virtual std::uint64_t timestamp();
    virtual std::vector<double> q_actual();
    virtual std::vector<double> TCP();
    virtual RobotType robotType();
    virtual RobotSubType robotSubType();

    std::vector<double> q_target() const;
    std::vector<double> qd_actual() const;
    std::vector<double> i_actual() const;
    std::vector<double> v_actual() const;
    std::vector<double> t_motor() const;
    std::vector<double> t_micro() const;
    std::vector<std::uint8_t> jointMode() const;
    std::vector<double> jointMinLimit() const;
    std::vector<double> jointMaxLimit() const;
    std::vector<double> jointMaxSpeed() const;
    std::vector<double> jointMaxAcceleration() const;
    std::vector<double> TCPOffset() const;
    void setTCPOffset(double x, double y, double z, double rx, double ry, double rz);

    // The same values written into arrays the caller owns, for the servo
    // path (read every cycle): no allocation, no throw. Pose and offset as
    // x, y, z, rx, ry, rz; joints 1 to 6.
    void readTCP(std::array<double, 6>& out) const noexcept;
    void readTCPOffset(std::array<double, 6>& out) const noexcept;
    void readQActual(std::array<double, 6>& out) const noexcept;
    DigitalIO dedicatedDigitalIO() const;
    DigitalIO configurableDigitalIO() const;
    DigitalIO toolDigitalIO() const;

    // Largest message length taken as real; anything longer is a framing
    // error (the controller's messages are a few kilobytes at most).
    static constexpr std::int32_t kMaxMessageLength = 1 << 20;

    RobotModeData robotModeData;
    std::array<JointData, 6> jointData{};
    ToolData toolData;
    KinematicsData kinematicsData;
    ConfigurationData configurationData;
    ForceModeData forceModeData;
    CartesianInfo cartesianInfo;
    AdditionalInfo additionalInfo;
    MasterboardData masterboardData;
    std::int32_t programLabelId = 0;
    std::string programLabel;

private:
    // Each is false when the message was malformed.
    bool handleMessage(QByteArray const& message);
    bool handleRobotState(QByteArray const& message);
    bool handleRobotMessage(QByteArray const& message);
    bool handleSubPackage(std::uint8_t type, char const* payload, int size);
    // Logs a malformed message once until a sound one arrives.
    void reportMalformed(char const* what, std::int32_t length);

    // After a framing error, until a plausible header is found.
    bool resynchronising = false;
    bool malformedReported = false;
};

} // namespace UR
