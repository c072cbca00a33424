#pragma once

#include "forcesensorinterface.h"

// Sensor model 2: the wrench is taken as streamed, (g1, g2, g3, g4, g5, g6).
class ForceSensorKR220 : public ForceSensorInterface
{
    Q_OBJECT

public:
    static constexpr unsigned char __factoryKey = 2;
    static const double __forceDeadzone;  // N
    static const double __torqueDeadzone; // Nm

    double forceDeadzone() const override { return __forceDeadzone; }
    double torqueDeadzone() const override { return __torqueDeadzone; }
    std::vector<double> readSensor() override;
};
