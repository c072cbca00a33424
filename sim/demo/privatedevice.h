#pragma once

#include <string>

#include <sys/types.h>

namespace demo {

// The sensor's serial device as the driver sees it in the private /dev that
// with-private-dev gave it: a name (ttyUSB7) with a pseudo-terminal behind
// it. From outside, the name is made to vanish (the sensor's adapter pulled
// out) and to come back with another pseudo-terminal behind it (plugged in
// again, a new sensor stand-in), through with-private-dev's --of mode, which
// enters the driver's mount namespace (a process with threads, as this one,
// cannot). Each change runs that program once and waits for it, bounded.
class PrivateDevice
{
public:
    // `withPrivateDev` is the program's path, `name` the file name in /dev,
    // `logPath` where each run of the program writes its messages.
    PrivateDevice(std::string withPrivateDev, std::string name, std::string logPath);

    // /dev/<name> of process `pid` vanishes; false with a reason (the
    // program's messages) when it was not there or cannot be removed.
    bool unplug(pid_t pid, std::string* error) const;
    // /dev/<name> of process `pid` appears with the pseudo-terminal slave
    // `ttyPath` behind it; false with a reason when it is there already.
    bool plug(pid_t pid, std::string const& ttyPath, std::string* error) const;

    // Whether process `pid` has /dev/<name>, as seen through its root
    // (/proc/<pid>/root); `device` gets the device number behind it.
    bool present(pid_t pid, dev_t* device = nullptr) const;

    std::string const& name() const { return deviceName; }

private:
    bool change(pid_t pid, std::string const& action, std::string const& value,
                std::string* error) const;

    std::string program;
    std::string deviceName;
    std::string log;
};

} // namespace demo
