// The sensor's device name in a program's private /dev, unplugged and
// plugged back from outside: the name vanishes and comes back with another
// pseudo-terminal behind it, in that program's namespace only.

#include "childprocess.h"
#include "mountnamespaceprobe.h"
#include "privatedevice.h"
#include "sensorsim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

dev_t deviceOf(std::string const& path)
{
    struct stat node
    {
    };
    return ::stat(path.c_str(), &node) == 0 ? node.st_rdev : dev_t(0);
}

bool waitUntil(std::function<bool()> const& condition, std::chrono::milliseconds timeout)
{
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class PrivateDeviceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (std::string(MOVIRA_TEST_EMULATOR).size() > 0) {
            GTEST_SKIP() << "mount namespaces are not tried under the emulator";
        }
        if (::geteuid() != 0) {
            GTEST_SKIP() << "private /dev folders need root";
        }
        std::string const refused = testsupport::mountNamespaceRefusal();
        if (!refused.empty()) {
            GTEST_SKIP() << "no private /dev here: " << refused;
        }
        char folder[] = "/tmp/privatedevice-test-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        runDir = folder;
        first = std::make_unique<sensorsim::SensorSim>();
        std::string error;
        ASSERT_TRUE(first->start(&error)) << error;
        // A program that only holds its private /dev.
        ASSERT_TRUE(holder.start({WITH_PRIVATE_DEV_PROGRAM, "--tty",
                                  "ttyUSB7=" + first->slavePath(), "--", "/bin/sleep", "60"},
                                 runDir + "/holder.log", &error))
            << error;
        device = std::make_unique<demo::PrivateDevice>(WITH_PRIVATE_DEV_PROGRAM, "ttyUSB7",
                                                       runDir + "/change.log");
        // Once it runs sleep, its private /dev is complete.
        std::string const comm = "/proc/" + std::to_string(holder.pid()) + "/comm";
        bool const ready = waitUntil(
            [&] {
                std::ifstream in(comm);
                std::string name;
                return !holder.running() || (std::getline(in, name) && name == "sleep");
            },
            5000ms);
        ASSERT_TRUE(ready && holder.running()) << holder.howItEnded() << "\n" << holder.logTail(5);
        dev_t seen = 0;
        ASSERT_TRUE(device->present(holder.pid(), &seen));
        ASSERT_EQ(seen, deviceOf(first->slavePath()));
    }

    void TearDown() override
    {
        holder.stop(1000);
        if (!runDir.empty()) {
            std::remove((runDir + "/holder.log").c_str());
            std::remove((runDir + "/change.log").c_str());
            ::rmdir(runDir.c_str());
        }
    }

    // Opens the name as the program sees it; the stand-in behind it then
    // sees its line held.
    int openThere() const
    {
        std::string const path = "/proc/" + std::to_string(holder.pid()) + "/root/dev/ttyUSB7";
        return ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }

    std::string runDir;
    std::unique_ptr<sensorsim::SensorSim> first;
    demo::ChildProcess holder;
    std::unique_ptr<demo::PrivateDevice> device;
};

TEST_F(PrivateDeviceTest, TheNameVanishesAndComesBackWithANewPseudoTerminal)
{
    bool const hostHasIt = ::access("/dev/ttyUSB7", F_OK) == 0;
    int const held = openThere();
    ASSERT_GE(held, 0) << "the name leads to the first stand-in";
    EXPECT_TRUE(first->waitFor([&] { return first->lineHeld(); }, 2000ms));

    std::string error;
    ASSERT_TRUE(device->unplug(holder.pid(), &error)) << error;
    EXPECT_FALSE(device->present(holder.pid()));
    EXPECT_LT(openThere(), 0);
    EXPECT_FALSE(device->unplug(holder.pid(), &error)) << "nothing left to unplug";
    EXPECT_NE(error.find("no /dev/ttyUSB7"), std::string::npos) << error;
    // What the program held open stays open, like a pulled adapter's
    // descriptor, until it closes it.
    EXPECT_TRUE(first->lineHeld());
    ::close(held);

    sensorsim::SensorSim second;
    ASSERT_TRUE(second.start(&error)) << error;
    ASSERT_TRUE(device->plug(holder.pid(), second.slavePath(), &error)) << error;
    dev_t seen = 0;
    ASSERT_TRUE(device->present(holder.pid(), &seen));
    EXPECT_EQ(seen, deviceOf(second.slavePath()));
    EXPECT_NE(seen, deviceOf(first->slavePath()));
    int const again = openThere();
    ASSERT_GE(again, 0);
    EXPECT_TRUE(second.waitFor([&] { return second.lineHeld(); }, 2000ms));
    ::close(again);

    EXPECT_FALSE(device->plug(holder.pid(), second.slavePath(), &error)) << "it is there already";
    EXPECT_NE(error.find("there already"), std::string::npos) << error;
    // Only the program's namespace changed.
    EXPECT_EQ(::access("/dev/ttyUSB7", F_OK) == 0, hostHasIt);
}

TEST_F(PrivateDeviceTest, WhatIsNoPseudoTerminalOrNoProcessIsRefused)
{
    std::string error;
    ASSERT_TRUE(device->unplug(holder.pid(), &error)) << error;
    EXPECT_FALSE(device->plug(holder.pid(), "/etc/hostname", &error));
    EXPECT_NE(error.find("not a character device"), std::string::npos) << error;
    EXPECT_FALSE(device->present(holder.pid())) << "a refused plug leaves no name behind";
    EXPECT_FALSE(device->plug(-1, first->slavePath(), &error));
    EXPECT_FALSE(device->unplug(0, &error));

    // The program ended: its namespace is gone with it.
    pid_t const gone = holder.pid();
    holder.stop(1000);
    EXPECT_FALSE(device->plug(gone, first->slavePath(), &error));
    EXPECT_FALSE(device->present(gone));
}

TEST_F(PrivateDeviceTest, TheProgramLocksItsSerialPortInALockFolderOfItsOwn)
{
    // Serial ports are locked by name (LCK..ttyUSB7): programs with the same
    // name in their private /dev folders, running side by side, must not hold
    // each other off.
    char* real = ::realpath("/var/lock", nullptr);
    if (real == nullptr) {
        GTEST_SKIP() << "no /var/lock here";
    }
    std::string const folder = real;
    std::free(real);
    std::string const lock = folder + "/LCK..privatedevice-test-" + std::to_string(holder.pid());
    std::string const theirs = "/proc/" + std::to_string(holder.pid()) + "/root" + lock;
    int const fd = ::open(theirs.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << theirs;
    ::close(fd);
    EXPECT_NE(::access(lock.c_str(), F_OK), 0) << "the lock reached this namespace's " << folder;
    ::unlink(theirs.c_str());
}

} // namespace
