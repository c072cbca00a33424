/*
 * Starts a program as a child process whose output goes to a log, with this process's environment
 * overlaid by extra entries, and follows it until it is reaped. `start` builds the argument and
 * environment arrays and passes a preparation step to `startTiedChild`. `running` polls with a
 * non-blocking `waitpid` and records how the child ended. `stop` and the destructor depend on that
 * poll: first SIGTERM, then SIGKILL once the grace time is over. `logTail` and `readTextFile` read
 * files back as text.
 */
#include "childprocess.h"

#include "tiedchild.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char** environ;

namespace demo {

ChildProcess::~ChildProcess()
{
    if (started() && !finished) {
        stop(2000);
    }
}

bool ChildProcess::start(std::vector<std::string> const& argv, std::string const& logPath,
                         std::string* error, std::vector<std::string> const& extraEnvironment)
{
    log = logPath;
    // These pointers refer into `argv`'s strings, so `argv` must not change before the child is
    // started; the trailing null ends the list for exec.
    std::vector<char*> args;
    for (auto const& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);

    // This process's variables, less those that `extraEnvironment` sets.
    std::vector<char*> environment;
    // Names are compared up to '='. For example, an extra "PATH=/x" drops this process's PATH
    // entry. An entry with no '=' uses its whole text as its name.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string const text = *entry;
        std::string const name = text.substr(0, text.find('='));
        bool replaced = false;
        for (auto const& extra : extraEnvironment) {
            replaced = replaced || extra.substr(0, extra.find('=')) == name;
        }
        if (!replaced) {
            environment.push_back(*entry);
        }
    }
    // Extras are appended unchecked, so two extras with the same name are both passed on.
    for (auto const& extra : extraEnvironment) {
        environment.push_back(const_cast<char*>(extra.c_str()));
    }
    environment.push_back(nullptr);

    // The child: the log as its standard output and error (truncated),
    // /dev/null as its input, the default dispositions and an empty signal
    // mask whatever this process set, and tied to this thread
    // (tiedchild.h), so that it ends with the test or run that started it.
    char const* const logFile = logPath.c_str();
    // Runs in the child before the program starts. It captures only the pointer, which stays valid
    // because `logPath` outlives the start call. It returns false on any failed step.
    auto const prepare = [logFile]() noexcept {
        // `path` opened as descriptor `target`, as a spawn's file action does.
        auto const openOnto = [](char const* path, int flags, int target) {
            int const fd = ::open(path, flags, 0644);
            // An fd equal to `target` means the lowest free descriptor was already the target, so
            // no dup2 is needed.
            if (fd < 0 || fd == target) {
                return fd >= 0;
            }
            bool const moved = ::dup2(fd, target) == target;
            ::close(fd);
            return moved;
        };
        // Standard output is set up first so that descriptor 2 can be duplicated from it, putting
        // both streams in one log.
        if (!openOnto(logFile, O_WRONLY | O_CREAT | O_TRUNC, 1) || ::dup2(1, 2) != 2 ||
            !openOnto("/dev/null", O_RDONLY, 0)) {
            return false;
        }
        struct sigaction byDefault
        {
        };
        byDefault.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) {
            ::sigaction(sig, &byDefault, nullptr); // fails, harmlessly, for SIGKILL and SIGSTOP
        }
        sigset_t none;
        sigemptyset(&none);
        return ::sigprocmask(SIG_SETMASK, &none, nullptr) == 0;
    };
    int result = 0;
    // `result` receives an errno value, which is read for the error text.
    pid_t const child =
        testsupport::startTiedChild(args.data(), environment.data(), false, prepare, &result);
    if (result != 0 || child <= 0) {
        if (error) {
            *error = "cannot start " + argv[0] + ": " + std::strerror(result);
        }
        return false;
    }
    id = child;
    // `finished` is cleared so that an object used for an earlier child reports the new one as
    // running.
    finished = false;
    return true;
}

bool ChildProcess::limitOpenFiles(int descriptors, std::string* error)
{
    // The soft and the hard limit are both set to `descriptors`.
    rlimit const limit{rlim_t(descriptors), rlim_t(descriptors)};
    if (!started() || ::prlimit(id, RLIMIT_NOFILE, &limit, nullptr) != 0) {
        if (error) {
            *error = "cannot limit the open files of " + std::to_string(id) + ": " +
                     std::strerror(errno);
        }
        return false;
    }
    return true;
}

void ChildProcess::reaped(int status)
{
    finished = true;
    bySignal = WIFSIGNALED(status);
    // `code` holds the signal number when the child was killed by a signal, otherwise its exit
    // status.
    code = bySignal ? WTERMSIG(status) : WEXITSTATUS(status);
}

bool ChildProcess::running()
{
    if (!started() || finished) {
        return false;
    }
    int status = 0;
    // A result of 0, or an error, counts as still running.
    pid_t const r = ::waitpid(id, &status, WNOHANG);
    if (r == id) {
        reaped(status);
        return false;
    }
    return true;
}

bool ChildProcess::stop(int graceMs)
{
    if (!running()) {
        // Returns true when the child has already ended.
        return finished;
    }
    ::kill(id, SIGTERM); // id > 0: this one process only
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!running()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(id, SIGKILL);
    int status = 0;
    if (::waitpid(id, &status, 0) == id) {
        reaped(status);
    }
    // Returns false whenever the grace time ran out, even though the child was then killed and
    // reaped.
    return false;
}

std::string ChildProcess::howItEnded() const
{
    if (!finished) {
        return started() ? "running" : "not started";
    }
    return bySignal ? "signal " + std::to_string(code) : "exit code " + std::to_string(code);
}

std::string ChildProcess::logTail(int lines) const
{
    std::ifstream in(log);
    std::deque<std::string> last;
    std::string line;
    while (std::getline(in, line)) {
        last.push_back(line);
        // Only the last `lines` lines are kept. With zero or fewer, the result is empty.
        if (static_cast<int>(last.size()) > lines) {
            last.pop_front();
        }
    }
    std::string text;
    for (auto const& l : last) {
        text += "    " + l + "\n";
    }
    return text;
}

std::string readTextFile(std::string const& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace demo
