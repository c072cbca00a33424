#pragma once

// A set of gains of the hand-guiding control: the target wrench per commanded
// speed and the servo gain sent to the robot program.
class ModeGains
{
public:
    ModeGains() = default;
    ModeGains(double force, double torque, int servoj)
        : forceGain(force), torqueGain(torque), servojGain(servoj)
    {}

    double forceGain = 0.0;  // N per m/s
    double torqueGain = 0.0; // N m per rad/s
    int servojGain = 0;
};

// Gains while the tool is in contact: soft target wrench, stiff servo.
class ContactOnGains : public ModeGains
{
public:
    ContactOnGains() : ModeGains(100.0, 2.0, 500) {}
};

// Gains in free space.
class ContactOffGains : public ModeGains
{
public:
    ContactOffGains() : ModeGains(300.0, 5.0, 100) {}
};
