#pragma once

#include <QByteArray>
#include <array>
#include <cstdint>
#include <initializer_list>

// The controller stand-in's robot state as its primary interface (port
// 30001) sends it, and the encoder of that stream. This is the stand-in's
// own writer of the format, independent of the client's parser, so that a
// test compares two separate codings of the same layout (described in
// primaryencoder.cpp).
namespace controllersim {

struct PrimaryState
{
    struct RobotMode
    {
        std::uint64_t timestamp = 0;
        bool realRobotConnected = true;
        bool realRobotEnabled = true;
        bool robotPowerOn = true;
        bool emergencyStopped = false;
        bool protectiveStopped = false;
        bool programRunning = false;
        bool programPaused = false;
        std::uint8_t robotMode = 7; // running
        std::uint8_t controlMode = 0;
        double targetSpeedFraction = 1.0;
        double speedScaling = 1.0;
        double targetSpeedFractionLimit = 1.0;
    } robotMode;

    struct Joint
    {
        double qActual = 0.0;
        double qTarget = 0.0;
        double qdActual = 0.0;
        float iActual = 0.0f;
        float vActual = 48.0f;
        float tMotor = 30.0f;
        float tMicro = 35.0f;
        std::uint8_t jointMode = 253; // running
    };
    std::array<Joint, 6> joints{};

    struct Tool
    {
        std::int8_t analogInputRange2 = 0;
        std::int8_t analogInputRange3 = 0;
        double analogInput2 = 0.0;
        double analogInput3 = 0.0;
        float toolVoltage48V = 48.0f;
        std::uint8_t toolOutputVoltage = 0;
        float toolCurrent = 0.0f;
        float toolTemperature = 30.0f;
        std::uint8_t toolMode = 253;
    } tool;

    struct Masterboard
    {
        std::uint32_t digitalInputBits = 0;
        std::uint32_t digitalOutputBits = 0;
        std::int8_t analogInputRange0 = 0;
        std::int8_t analogInputRange1 = 0;
        double analogInput0 = 0.0;
        double analogInput1 = 0.0;
        std::int8_t analogOutputDomain0 = 0;
        std::int8_t analogOutputDomain1 = 0;
        double analogOutput0 = 0.0;
        double analogOutput1 = 0.0;
        float masterBoardTemperature = 35.0f;
        float robotVoltage48V = 48.0f;
        float robotCurrent = 1.0f;
        float masterIOCurrent = 0.1f;
        std::uint8_t safetyMode = 1; // normal
        std::uint8_t inReducedMode = 0;
        std::uint8_t euromap67InterfaceInstalled = 0;
    } masterboard;

    struct Cartesian
    {
        std::array<double, 6> tcp{};       // x, y, z, rx, ry, rz
        std::array<double, 6> tcpOffset{}; // same order
    } cartesian;

    struct Kinematics
    {
        std::array<std::uint32_t, 6> checksum{};
        std::array<double, 6> dhTheta{};
        std::array<double, 6> dhA{};
        std::array<double, 6> dhD{};
        std::array<double, 6> dhAlpha{};
        std::uint32_t calibrationStatus = 2; // linearised
    } kinematics;

    struct Configuration
    {
        std::array<double, 6> jointMinLimit{};
        std::array<double, 6> jointMaxLimit{};
        std::array<double, 6> jointMaxSpeed{};
        std::array<double, 6> jointMaxAcceleration{};
        double vJointDefault = 1.4;
        double aJointDefault = 1.4;
        double vToolDefault = 0.25;
        double aToolDefault = 1.2;
        double eqRadius = 0.02;
        std::array<double, 6> dhA{};
        std::array<double, 6> dhD{};
        std::array<double, 6> dhAlpha{};
        std::array<double, 6> dhTheta{};
        std::int32_t masterboardVersion = 3;
        std::int32_t controllerBoxType = 1;
        std::int32_t robotType = 1;    // UR5
        std::int32_t robotSubType = 2; // G3
    } configuration;

    struct ForceMode
    {
        std::array<double, 6> wrench{}; // fx, fy, fz, frx, fry, frz
        double robotDexterity = 0.0;
    } forceMode;

    struct Additional
    {
        std::uint8_t teachButtonPressed = 0;
        std::uint8_t teachButtonEnabled = 1;
        std::uint8_t ioEnabledFreedrive = 0;
    } additional;
};

// Sub-package types of the robot-state message.
enum class PrimarySubPackage : std::uint8_t
{
    RobotMode = 0,
    Joints = 1,
    Tool = 2,
    Masterboard = 3,
    Cartesian = 4,
    Kinematics = 5,
    Configuration = 6,
    ForceMode = 7,
    Additional = 8,
};

// The encoder. Each function returns whole wire bytes.
namespace primary {

constexpr std::uint8_t kRobotStateMessage = 16;
constexpr std::uint8_t kRobotMessage = 20;
constexpr std::uint8_t kProgramLabel = 1;

// One sub-package of `state`, header included.
QByteArray subPackage(PrimaryState const& state, PrimarySubPackage type);
// A sub-package of any type around the given payload. The WithLength forms
// write `length` into the header as given, sound or not; the others write
// the true length, 5 + payload size.
QByteArray subPackage(std::uint8_t type, QByteArray const& payload);
QByteArray subPackageWithLength(std::int32_t length, std::uint8_t type, QByteArray const& payload);
// A message of any type around the given body.
QByteArray message(std::uint8_t type, QByteArray const& body);
QByteArray messageWithLength(std::int32_t length, std::uint8_t type, QByteArray const& body);

// The robot state: every sub-package the client reads, in type order.
QByteArray robotState(PrimaryState const& state);
// A robot state made of the given sub-packages, in the given order.
QByteArray robotStateOf(PrimaryState const& state,
                        std::initializer_list<PrimarySubPackage> subPackages);
// A robot message with its 15-byte header; `robotMessageType` 1 is a
// program label message, whose body is `programLabel(id, text)`.
QByteArray robotMessage(std::uint8_t robotMessageType, QByteArray const& body,
                        std::uint64_t timestamp = 0);
QByteArray programLabel(std::int32_t id, QByteArray const& text);

} // namespace primary
} // namespace controllersim
