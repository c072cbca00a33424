#pragma once

#include "forcesensorinterface.h"

// Sensor model 1: the stream's x-y plane is turned by -90 degrees about z,
// for force and torque alike. With g1 to g6 the numbers in stream order the
// wrench is (g2, -g1, g3, g5, -g4, g6).
class ForceSensorKR110 : public ForceSensorInterface
{
    Q_OBJECT

public:
    static constexpr unsigned char __factoryKey = 1;
    static const double __forceDeadzone;  // N
    static const double __torqueDeadzone; // Nm

    double forceDeadzone() const override { return __forceDeadzone; }
    double torqueDeadzone() const override { return __torqueDeadzone; }
    std::vector<double> readSensor() override;
};
