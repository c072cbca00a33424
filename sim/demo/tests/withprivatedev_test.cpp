// with-private-dev: the serial device name is the given character device,
// and the lock folder is the program's own, so that programs run side by
// side under the same device name do not take each other's serial-port
// lock. Runs as root (mount namespaces); skips with a message otherwise.

#include "childprocess.h"
#include "mountnamespaceprobe.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

TEST(WithPrivateDev, TheDeviceIsTheGivenOneAndTheLockFolderIsItsOwn)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "with-private-dev runs as root (mount namespaces)";
    }
    if (std::string(MOVIRA_TEST_EMULATOR).size() > 0) {
        // The emulated program cannot start the machine's own shell.
        GTEST_SKIP() << "with-private-dev is not tried under the emulator";
    }
    std::string const refused = testsupport::mountNamespaceRefusal();
    if (!refused.empty()) {
        GTEST_SKIP() << "no mount namespace here: " << refused;
    }
    char folder[] = "/tmp/withprivatedev-test-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    std::string const log = std::string(folder) + "/out.log";
    std::string const lock = "/run/lock/LCK..withprivatedev-test-" + std::to_string(::getpid());
    // Inside: ttyUSB7 is /dev/null's device, a lock file made in the lock
    // folder is the only one there.
    std::string const script = "test -c /dev/ttyUSB7 && echo x > /dev/ttyUSB7 && touch " + lock +
                               " && ls -A /run/lock /var/lock";
    demo::ChildProcess program;
    std::string error;
    ASSERT_TRUE(program.start(
        {WITH_PRIVATE_DEV_PROGRAM, "--tty", "ttyUSB7=/dev/null", "--", "/bin/sh", "-c", script},
        log, &error))
        << error;
    for (int i = 0; i < 1000 && program.running(); ++i) {
        ::usleep(10000);
    }
    ASSERT_FALSE(program.running());
    ASSERT_EQ(program.exitCode(), 0) << program.logTail(10);
    std::string const listed = demo::readTextFile(log);
    std::string const name = lock.substr(lock.rfind('/') + 1);
    // Once in /run/lock, once through /var/lock (a link to it, or its own
    // empty folder where it is one): nothing else.
    EXPECT_NE(listed.find(name), std::string::npos) << listed;
    std::istringstream lines(listed);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() != ':') {
            EXPECT_EQ(line, name) << listed;
        }
    }
    // Outside, the lock file was never made.
    struct stat outside
    {
    };
    EXPECT_NE(::stat(lock.c_str(), &outside), 0);
    ::unlink(log.c_str());
    ::rmdir(folder);
}
