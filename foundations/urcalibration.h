#pragma once

#include "vectorxd.h"

#include <QHostAddress>
#include <QString>

#include <string>

namespace UR {

// Deviations of an N-joint arm's DH parameters from its model's nominal
// values, as the robot controller measured them. All zero by default.
template <unsigned int N>
class Calibration
{
public:
    Calibration() = default;
    Calibration(Calibration const&) = default;
    Calibration& operator=(Calibration const&) = default;
    virtual ~Calibration() = default;

    fundamentals::VectorXd<double, N> delta_a;     // link lengths a_i [m]
    fundamentals::VectorXd<double, N> delta_d;     // link offsets d_i [m]
    fundamentals::VectorXd<double, N> delta_alpha; // link twists alpha_i [rad]
    fundamentals::VectorXd<double, N> delta_theta; // offsets added to the joint angles [rad]
};

// The calibration of a six-joint arm, read from the controller's file
// ".urcontrol/calibration.conf" or from its text.
//
// The file as it is read: once every blank and every line feed is removed,
// the text holds the four keys "delta_a=", "delta_d=", "delta_alpha=" and
// "delta_theta=", each followed at once by "[", six numbers separated by
// "," and "]". Keys stand in any order and anywhere; everything else is
// ignored. A number consists of the characters 0-9 + - e E and "."; its
// leading decimal number counts (see decimalnumber.h), whatever the
// process's locale. When a key occurs more than once, its last occurrence
// with a well-formed list counts. A carriage return anywhere, or any key
// without a well-formed list, makes the whole text unusable.
class UrCalibration : public Calibration<6u>
{
public:
    // All deltas zero.
    UrCalibration() = default;
    // Parses `text`; an empty text logs "Warning: calibration string is
    // empty!" and keeps the zeros.
    explicit UrCalibration(std::string const& text);
    // Reads urRoot + ".urcontrol/calibration.conf" from the controller at
    // `host` over ssh (urRoot ends in "/"), logs the text under
    // "calibration:" and parses it. No file, no answer: zero deltas.
    UrCalibration(QHostAddress const& host, QString const& urRoot);
    UrCalibration(UrCalibration const&) = default;
    UrCalibration& operator=(UrCalibration const&) = default;
    ~UrCalibration() override = default;

    // Fills all four deltas from `text`, or none of them when the text is
    // not usable or one of its 24 numbers cannot be read. Runs in time
    // linear in the length of the text.
    void parseCalibration(std::string text);
};

} // namespace UR
