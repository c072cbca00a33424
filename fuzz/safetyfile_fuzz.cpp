// Feeds arbitrary text to the reader of the controller's safety file, on top
// of the UR5's built-in defaults. Besides not crashing or hanging, it checks
// on every input:
//  - each mode either keeps its defaults or holds limits a controller can
//    mean: every maximum joint speed above 0 and every joint's minimal limit
//    (whole turns included) at or below its maximal one;
//  - blanks and line feeds do not matter: the text with them removed gives
//    the same limits.

#include "safetylimitsinterpretor.h"
#include "safetyparameters.h"

#include <QtGlobal>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void dropMessage(QtMsgType, QMessageLogContext const&, QString const&) {}

bool possible(UR::SafetyLimits const& limits)
{
    UR::SafetyLimitsInterpretor const range(limits);
    for (unsigned int i = 0; i < 6; ++i) {
        if (!(limits.maxJointSpeed[i] > 0.0) ||
            !(range.jointMinimalLimits[i] <= range.jointMaximalLimits[i])) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static bool const quiet = (qInstallMessageHandler(dropMessage), true);
    (void)quiet;
    std::string const text(reinterpret_cast<char const*>(data), size);

    UR::SafetyParameters read(UR::RobotType::UR5);
    read.fromString(text);
    for (UR::SafetyLimits const* mode :
         {&read.normalModeSafetyLimits, &read.reducedModeSafetyLimits}) {
        if (!possible(*mode)) {
            std::abort(); // impossible limits were taken
        }
    }

    std::string squeezed;
    for (char c : text) {
        if (c != ' ' && c != '\n') {
            squeezed += c;
        }
    }
    UR::SafetyParameters again(UR::RobotType::UR5);
    again.fromString(squeezed);
    // NaN cannot be taken (it is no speed above 0), so == compares all.
    if (!(again == read)) {
        std::abort(); // blanks or line feeds changed the result
    }
    return 0;
}
