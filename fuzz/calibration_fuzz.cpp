// Feeds arbitrary text to the parser of the controller's calibration file.
// Besides not crashing or hanging (the parse is linear in the text), it
// checks the file's rules on every input:
//  - all or nothing: parsed into deltas that already hold values, the text
//    either replaces all 24 of them with what a parse into zeros gives, or
//    leaves every one as it was;
//  - blanks and line feeds do not matter: the text with them removed gives
//    the same result.

#include "urcalibration.h"

#include <QtGlobal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void dropMessage(QtMsgType, QMessageLogContext const&, QString const&) {}

constexpr double kHeld = 7.25;

bool sameBits(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The 24 deltas in one order.
void deltas(UR::UrCalibration const& c, double (&out)[24])
{
    for (unsigned int i = 0; i < 6; ++i) {
        out[i] = c.delta_a[i];
        out[6 + i] = c.delta_d[i];
        out[12 + i] = c.delta_alpha[i];
        out[18 + i] = c.delta_theta[i];
    }
}

UR::UrCalibration holding(double v)
{
    UR::UrCalibration c;
    for (unsigned int i = 0; i < 6; ++i) {
        c.delta_a[i] = c.delta_d[i] = c.delta_alpha[i] = c.delta_theta[i] = v;
    }
    return c;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static bool const quiet = (qInstallMessageHandler(dropMessage), true);
    (void)quiet;
    std::string const text(reinterpret_cast<char const*>(data), size);

    UR::UrCalibration fromZero;
    fromZero.parseCalibration(text);
    UR::UrCalibration held = holding(kHeld);
    held.parseCalibration(text);
    double z[24], h[24];
    deltas(fromZero, z);
    deltas(held, h);
    bool const filled = !sameBits(h[0], kHeld) || !sameBits(z[0], 0.0);
    for (int i = 0; i < 24; ++i) {
        bool const ok =
            filled ? sameBits(z[i], h[i]) : sameBits(z[i], 0.0) && sameBits(h[i], kHeld);
        if (!ok) {
            std::abort(); // some deltas taken, others not
        }
    }

    std::string squeezed;
    for (char c : text) {
        if (c != ' ' && c != '\n') {
            squeezed += c;
        }
    }
    UR::UrCalibration again;
    again.parseCalibration(squeezed);
    double s[24];
    deltas(again, s);
    for (int i = 0; i < 24; ++i) {
        if (!sameBits(s[i], z[i])) {
            std::abort(); // blanks or line feeds changed the result
        }
    }
    return 0;
}
