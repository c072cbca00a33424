// sensor-sim: plays the force-torque sensor on a pseudo-terminal until it is
// ended (SIGINT, SIGTERM). It prints the slave side's path, and with --link
// also makes a symbolic link to it.
#include "sensorsim.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

namespace {

// Set only by onSignal and read by the wait loop in main; volatile sig_atomic_t makes the
// handler's write visible there.
volatile std::sig_atomic_t ended = 0;

// Only raises the flag; main does the stopping and the link removal outside the handler.
void onSignal(int)
{
    ended = 1;
}

// Goes to stdout for --help (exit 0) and to stderr for a bad or incomplete option (exit 2).
void usage(FILE* out)
{
    std::fprintf(
        out, "usage: sensor-sim [options]\n"
             "  --link PATH        also make PATH a symbolic link to the pseudo-terminal\n"
             "  --baud N           the sensor's baud rate at start, 19200 (default) or 115200\n"
             "  --streaming        the sensor streams from the start\n"
             "  --serial TEXT      serial-number bytes, up to 6 characters (default FXY\\0\\0*)\n"
             "  --model N          model code in register 499 (default 2)\n"
             "  --help             this text\n");
}

} // namespace

int main(int argc, char** argv)
{
    std::string link;
    int baud = 19200;
    bool streaming = false;
    std::array<std::uint8_t, 6> serial{'F', 'X', 'Y', 0, 0, 42};
    int model = 2;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that needs a value but comes last fails this test and falls through to usage,
        // exit 2.
        const bool hasValue = i + 1 < argc;
        if (arg == "--help") {
            usage(stdout);
            return 0;
        } else if (arg == "--link" && hasValue) {
            link = argv[++i];
        } else if (arg == "--baud" && hasValue) {
            // atoi yields 0 for text that is no number, which the check after the loop then
            // rejects.
            baud = std::atoi(argv[++i]);
        } else if (arg == "--streaming") {
            streaming = true;
        } else if (arg == "--serial" && hasValue) {
            const std::string text = argv[++i];
            // Zeroed first, so a shorter text leaves zero bytes behind it ("AB" gives A, B, 0, 0,
            // 0, 0) and a longer one is cut at six.
            serial.fill(0);
            for (std::size_t k = 0; k < text.size() && k < serial.size(); ++k) {
                serial[k] = std::uint8_t(text[k]);
            }
        } else if (arg == "--model" && hasValue) {
            // Narrowed to uint8_t when passed to setIdentity, so 300 arrives as 44.
            model = std::atoi(argv[++i]);
        } else {
            usage(stderr);
            return 2;
        }
    }
    if (baud != 19200 && baud != 115200) {
        std::fprintf(stderr, "sensor-sim: the baud rate is 19200 or 115200\n");
        return 2;
    }

    sensorsim::SensorSim sim;
    sim.setIdentity(std::uint8_t(model), {'A', 'B', '2', 3, 1, 4}, serial, 2018);
    sim.setToolMassBytes({0x3F, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    sim.setSensorBaud(baud);
    sim.setWrench({1000, -1000, 0, 1000, 0, -500}, {1000, -1000, 0, 1000, 0, -500});
    sim.setStreaming(streaming);
    std::string error;
    if (!sim.start(&error)) {
        std::fprintf(stderr, "sensor-sim: %s\n", error.c_str());
        return 1;
    }
    if (!link.empty()) {
        ::unlink(link.c_str());
        if (::symlink(sim.slavePath().c_str(), link.c_str()) != 0) {
            std::fprintf(stderr, "sensor-sim: cannot link %s: %s\n", link.c_str(),
                         std::strerror(errno));
            return 1;
        }
    }
    // Printed only after the link exists, so a reader of this line can use either.
    std::printf("%s\n", sim.slavePath().c_str());
    std::fflush(stdout);
    // From here on SIGINT and SIGTERM only set the flag.
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    // pause also returns for other caught signals; the loop ends only once the flag is set.
    while (ended == 0) {
        ::pause();
    }
    sim.stop();
    if (!link.empty()) {
        ::unlink(link.c_str());
    }
    return 0;
}
