#pragma once

#include <memory>
#include <string>

namespace fundamentals {

// The default root folder of the robot controller.
extern char const* const __defaultUrRootDirectory;

// Handle type of ApplicationAttributes::octaveScript. Nothing in the system
// creates one; the handle stays empty unless a caller sets it.
class OctaveScript
{
public:
    virtual ~OctaveScript() = default;
};

// Process-wide record of where the system finds its files: the robot
// controller's root folder (under which the controller keeps
// ".urcontrol/calibration.conf" and ".urcontrol/safety.conf") and a folder
// for temporary files. One object, made by initInstance and destroyed by
// freeInstance; used from the main thread only. Paths are 8-bit text as the
// operating system takes them.
class ApplicationAttributes
{
public:
    static void initInstance();
    static ApplicationAttributes* getInstance() { return _instance; }
    static void freeInstance();

    // tempDirectory: the working directory; urRootDirectory: "/root/".
    ApplicationAttributes();
    ApplicationAttributes(ApplicationAttributes const&) = delete;
    ApplicationAttributes& operator=(ApplicationAttributes const&) = delete;
    virtual ~ApplicationAttributes();

    // Completes `directory` with a final "/" and tests that it is a folder:
    // on this machine when hostAddress is exactly "127.0.0.1", otherwise on
    // that host as the controller's root user over ssh, for at most
    // kRemoteDirectoryTimeoutMs (a host that does not answer in time counts
    // as a missing folder). On success it
    // becomes urRootDirectory; otherwise two lines on standard output name
    // the rejected folder and the one still in force, and false is returned.
    bool configureUrRootDirectory(std::string const& directory, std::string const& hostAddress);

    // The working directory followed by "/"; empty when it cannot be known.
    std::string getCurrentWorkingDirectory() const;
    // `name` as a folder path: relative names are put under the working
    // directory, and a "/" is appended when missing. Empty for an empty name.
    // Neither resolves "." and ".." nor touches the file system.
    std::string fullPath(char const* name) const;
    // Creates the folder `directory` (mode 0777 less the umask), or accepts
    // an existing folder that the process may write to, and makes its full
    // path tempDirectory. A path that exists but is not a folder, or that
    // is not writable or cannot be created, leaves tempDirectory unchanged,
    // with lines on standard error, and gives false.
    bool setTempDirectory(char const* directory);

    std::shared_ptr<OctaveScript>& getOctaveScript() { return octaveScript; }

    std::string tempDirectory;   // ends in "/" when not empty
    std::string urRootDirectory; // always ends in "/"
    std::shared_ptr<OctaveScript> octaveScript;

    static ApplicationAttributes* _instance;
};

} // namespace fundamentals
