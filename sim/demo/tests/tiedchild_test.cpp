// The programs a test starts end with the test's process, however it ends
// (testsupport/tiedchild.h): started the ways the tests start them (the
// rig's ChildProcess, which the server tests' ChildProcess shares its start
// with, and a QProcess), directly and through the wrappers that exec the
// real program (with-private-dev, as the rig starts the driver; unshare, as
// the driver's process test starts itself).
//
// This program plays the test's process too: "--parent <way> <program...>"
// starts the program that way, writes "started <pid>" and waits. The test
// starts such a parent, waits until the program runs (by its own name, so
// that a wrapper has handed over to it), kills the parent with SIGKILL and
// waits, bounded, for the program to be gone.

#include "childprocess.h"
#include "tiedprocess.h"

#include <QCoreApplication>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>

namespace {

// The program whose end is watched: long enough that only the tie ends it
// within the test.
std::vector<std::string> const kProgram = {"/bin/sleep", "60"};
constexpr char kProgramName[] = "sleep";

// ------------------------------------------------------------ the parent

int runParent(std::string const& way, std::vector<std::string> const& argv)
{
    if (way == "rig") {
        demo::ChildProcess child;
        std::string error;
        if (!child.start(argv, "/dev/null", &error)) {
            std::printf("cannot start: %s\n", error.c_str());
            return 2;
        }
        std::printf("started %d\n", int(child.pid()));
        std::fflush(stdout);
        while (child.running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::printf("ended with %s\n", child.howItEnded().c_str());
        return 3;
    }
    testsupport::TiedProcess child;
    QStringList arguments;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        arguments << QString::fromStdString(argv[i]);
    }
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QString::fromStdString(argv[0]), arguments);
    if (!child.waitForStarted(10000)) {
        std::printf("cannot start: %s\n", child.errorString().toStdString().c_str());
        return 2;
    }
    std::printf("started %lld\n", static_cast<long long>(child.processId()));
    std::fflush(stdout);
    child.waitForFinished(-1);
    std::printf("ended with exit code %d\n", child.exitCode());
    return 3;
}

// -------------------------------------------------------------- the test

// /proc/<pid>/stat split after the command's closing parenthesis: the state
// first (field 3), the start time at [19] (field 22). Empty when the process
// is not there.
std::vector<std::string> statusFields(pid_t pid)
{
    std::string const text = demo::readTextFile("/proc/" + std::to_string(pid) + "/stat");
    std::vector<std::string> fields;
    std::size_t at = text.rfind(')');
    if (at == std::string::npos) {
        return fields;
    }
    std::size_t from = text.find_first_not_of(' ', at + 1);
    while (from != std::string::npos) {
        std::size_t const end = text.find_first_of(" \n", from);
        fields.push_back(text.substr(from, end - from));
        from = end == std::string::npos ? end : text.find_first_not_of(" \n", end);
    }
    return fields;
}

// The process `pid` that started at `startTime` still runs: it is there, not
// a zombie, and its id was not given to another since.
bool stillRuns(pid_t pid, std::string const& startTime)
{
    std::vector<std::string> const f = statusFields(pid);
    return f.size() > 19 && f[0] != "Z" && f[0] != "X" && f[19] == startTime;
}

bool waitUntil(std::function<bool()> const& done, int timeoutMs)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return done();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string selfPath()
{
    char path[4096];
    ssize_t const n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, std::size_t(n)) : std::string();
}

// `name` as a path to run: found on PATH when it names no folder (the
// rig's child process runs a path as it stands, as exec does, and the
// build names its emulator by its bare name).
std::string onPath(std::string const& name)
{
    if (name.empty() || name.find('/') != std::string::npos) {
        return name;
    }
    char const* const path = std::getenv("PATH");
    std::string const folders = path != nullptr ? path : "";
    for (std::size_t from = 0; from <= folders.size();) {
        std::size_t const end = std::min(folders.find(':', from), folders.size());
        std::string const candidate = folders.substr(from, end - from) + "/" + name;
        if (end > from && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        from = end + 1;
    }
    return name;
}

struct Way
{
    char const* name;
    char const* way;                  // "rig" or "qprocess"
    std::vector<std::string> wrapper; // what runs before the program, if anything
    bool needsRoot;
};

void PrintTo(Way const& way, std::ostream* out)
{
    *out << way.name;
}

class TiedChild : public ::testing::TestWithParam<Way>
{
};

TEST_P(TiedChild, EndsWhenTheProcessThatStartedItIsKilled)
{
    Way const& w = GetParam();
    std::string const emulator = onPath(MOVIRA_TEST_EMULATOR);
    if (w.needsRoot && ::geteuid() != 0) {
        GTEST_SKIP() << "the wrapper needs root (namespaces)";
    }
    if (!emulator.empty() && std::string(w.way) == "qprocess") {
        GTEST_SKIP() << "under qemu-user QProcess reports no process id of what it starts";
    }
    if (!emulator.empty() && !w.wrapper.empty() && w.wrapper[0] == WITH_PRIVATE_DEV_PROGRAM) {
        GTEST_SKIP() << "under the 32-bit emulation with-private-dev cannot run the machine's "
                        "own programs";
    }
    char folder[] = "/tmp/tiedchild-test-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    std::string const log = std::string(folder) + "/parent.log";

    std::vector<std::string> argv;
    if (!emulator.empty()) {
        argv.push_back(emulator);
    }
    argv.insert(argv.end(), {selfPath(), "--parent", w.way});
    argv.insert(argv.end(), w.wrapper.begin(), w.wrapper.end());
    argv.insert(argv.end(), kProgram.begin(), kProgram.end());

    demo::ChildProcess parent;
    std::string error;
    ASSERT_TRUE(parent.start(argv, log, &error)) << error;
    pid_t child = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
            std::string const text = demo::readTextFile(log);
            std::size_t const at = text.find("started ");
            bool const whole = at != std::string::npos && text.find('\n', at) != std::string::npos;
            child = whole ? pid_t(std::atol(text.c_str() + at + 8)) : 0;
            return child > 0 || !parent.running();
        },
        20000))
        << "the parent did not start the program:\n"
        << parent.logTail(5);
    ASSERT_GT(child, 0) << parent.logTail(5);

    // The program itself, once the wrapper has handed over to it by exec.
    auto const comm = [child] {
        std::string name = demo::readTextFile("/proc/" + std::to_string(child) + "/comm");
        return name.substr(0, name.find('\n'));
    };
    bool const runs = waitUntil([&] { return comm() == kProgramName || !parent.running(); }, 20000);
    if (!parent.running()) {
        std::string const tail = parent.logTail(5);
        // with-private-dev's code, or unshare's own complaint.
        if (tail.find("exit code 126") != std::string::npos ||
            tail.find("unshare: ") != std::string::npos) {
            GTEST_SKIP() << "no namespace can be made here:\n" << tail;
        }
        FAIL() << "the program ended before its parent was killed:\n" << tail;
    }
    ASSERT_TRUE(runs) << "the program never ran (" << comm() << ")";
    std::vector<std::string> const status = statusFields(child);
    ASSERT_GT(status.size(), 19u);
    std::string const startTime = status[19];

    ASSERT_EQ(::kill(parent.pid(), SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return !parent.running(); }, 10000));
    // The death signal comes as the parent ends; the bound is for a loaded
    // machine only.
    bool const gone = waitUntil([&] { return !stillRuns(child, startTime); }, 10000);
    if (!gone) {
        ::kill(child, SIGKILL);
    }
    EXPECT_TRUE(gone) << w.name << ": pid " << child << " still runs 10 s after its parent's end";
    ::unlink(log.c_str());
    ::rmdir(folder);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, TiedChild,
    ::testing::Values(Way{"RigChildProcess", "rig", {}, false},
                      Way{"RigChildProcessThroughWithPrivateDev",
                          "rig",
                          {WITH_PRIVATE_DEV_PROGRAM, "--tty", "ttyUSB7=/dev/null", "--"},
                          true},
                      Way{"QProcess", "qprocess", {}, false},
                      Way{"QProcessThroughUnshare", "qprocess", {"unshare", "-m", "-n"}, true}),
    [](auto const& info) { return std::string(info.param.name); });

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 4 && std::string(argv[1]) == "--parent") {
        QCoreApplication app(argc, argv);
        return runParent(argv[2], std::vector<std::string>(argv + 3, argv + argc));
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
