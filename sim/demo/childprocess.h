#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace demo {

// One program the run started, by its real process id: its standard output
// and error into a log file, signalled and waited for by that id alone
// (never a process group, never -1). It is tied to the thread that started
// it (testsupport/tiedchild.h): SIGKILL when that thread ends, so a test or
// run that is aborted or killed leaves none of its programs running. Start
// it from a thread that lives as long as the run.
class ChildProcess
{
public:
    ChildProcess() = default;
    ~ChildProcess(); // stops the program if it still runs
    ChildProcess(ChildProcess const&) = delete;
    ChildProcess& operator=(ChildProcess const&) = delete;

    // Starts argv[0] with the arguments, the environment of this process
    // (with the "NAME=value" entries of `extraEnvironment` added, replacing
    // a variable of the same name) and `logPath` as its standard output and
    // error (truncated). False with a reason when it cannot be started.
    bool start(std::vector<std::string> const& argv, std::string const& logPath, std::string* error,
               std::vector<std::string> const& extraEnvironment = {});

    // Sets the running program's open-file limit (soft and hard) to
    // `descriptors`; false with a reason when it cannot.
    bool limitOpenFiles(int descriptors, std::string* error);

    // Still running (reaps it when it has ended).
    bool running();
    // Sends SIGTERM, waits up to `graceMs` for the end, then SIGKILL and a
    // last wait. True when it ended within the grace time on its own.
    bool stop(int graceMs);

    pid_t pid() const { return id; }
    bool started() const { return id > 0; }
    bool ended() const { return finished; }
    // How it ended, as text ("exit code 0", "signal 9"), once ended.
    std::string howItEnded() const;
    int exitCode() const { return code; }
    bool endedBySignal() const { return bySignal; }
    std::string const& logPath() const { return log; }
    // The last `lines` lines of its log.
    std::string logTail(int lines) const;

private:
    void reaped(int status);

    pid_t id = -1;
    bool finished = false;
    bool bySignal = false;
    int code = -1;
    std::string log;
};

// The whole text of a file (empty when it cannot be read): logs, /proc.
std::string readTextFile(std::string const& path);

} // namespace demo
