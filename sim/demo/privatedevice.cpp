/*
 * Changes one device name under /dev inside another process's mount namespace by running the
 * with-private-dev program with "--of", the process id and "--plug" or "--unplug", and checks that
 * name through /proc/<pid>/root. Every change starts one child, polls it every 2 ms for up to 10 s
 * and turns any failure into a reason text.
 */
#include "privatedevice.h"

#include "childprocess.h"

#include <chrono>
#include <thread>
#include <utility>

#include <sys/stat.h>

namespace demo {

namespace {

// The program changes one name in a mount namespace: far below this.
constexpr auto kChangeTimeout = std::chrono::seconds(10);

} // namespace

PrivateDevice::PrivateDevice(std::string withPrivateDev, std::string name, std::string logPath)
    : program(std::move(withPrivateDev)), deviceName(std::move(name)), log(std::move(logPath))
{}

bool PrivateDevice::unplug(pid_t pid, std::string* error) const
{
    return change(pid, "--unplug", deviceName, error);
}

bool PrivateDevice::plug(pid_t pid, std::string const& ttyPath, std::string* error) const
{
    return change(pid, "--plug", deviceName + "=" + ttyPath, error);
}

bool PrivateDevice::present(pid_t pid, dev_t* device) const
{
    struct stat node
    {
    };
    // Going through the process's root shows /dev as that process sees it, not as this one does;
    // st_rdev lets a caller compare which device the name points to.
    std::string const path = "/proc/" + std::to_string(pid) + "/root/dev/" + deviceName;
    if (::stat(path.c_str(), &node) != 0) {
        return false;
    }
    if (device != nullptr) {
        *device = node.st_rdev;
    }
    return true;
}

bool PrivateDevice::change(pid_t pid, std::string const& action, std::string const& value,
                           std::string* error) const
{
    std::string reason;
    // Running the steps in a lambda lets every failure set only `reason`, which is copied to
    // `error` once, and only when it failed.
    bool const done = [&] {
        if (pid <= 0) {
            reason = "no process to change /dev/" + deviceName + " for";
            return false;
        }
        ChildProcess run;
        if (!run.start({program, "--of", std::to_string(pid), action, value}, log, &reason)) {
            return false;
        }
        auto const deadline = std::chrono::steady_clock::now() + kChangeTimeout;
        // running() reaps the child when it has ended, so ended() below is false only when the
        // deadline passed first.
        while (run.running() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (!run.ended()) {
            // SIGTERM, up to 500 ms of grace, then SIGKILL, so no child outlives the call.
            run.stop(500);
            reason = program + " " + action + " did not end in time";
            return false;
        }
        if (run.endedBySignal() || run.exitCode() != 0) {
            // The last three log lines carry the program's own message into the reason.
            reason = program + " " + action + " " + value + " ended with " + run.howItEnded() +
                     ":\n" + run.logTail(3);
            return false;
        }
        return true;
    }();
    if (!done && error != nullptr) {
        *error = reason;
    }
    return done;
}

} // namespace demo
