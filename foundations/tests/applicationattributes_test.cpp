#include "applicationattributes.h"

#include "logcapture.h"
#include "qfileaccess.h"
#include "sshstandin.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <iostream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using testlog::LogCapture;

namespace {

using fundamentals::ApplicationAttributes;

// Collects what is written to a standard stream while it lives.
class StreamCapture
{
public:
    explicit StreamCapture(std::ostream& stream) : _stream(stream)
    {
        // The stream keeps writing into _buffer until the destructor puts the old buffer back.
        // Captures of the same stream must therefore end in the reverse order of their start.
        _previous = _stream.rdbuf(_buffer.rdbuf());
    }
    ~StreamCapture() { _stream.rdbuf(_previous); }
    std::string text() const { return _buffer.str(); }

private:
    std::ostream& _stream;
    std::ostringstream _buffer;
    std::streambuf* _previous;
};

// Runs the test inside a temporary working directory.
class InTemporaryDirectory : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        previous = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(dir.path()));
        // The working directory as the operating system names it.
        char buffer[4096];
        // getcwd fails on a path longer than the buffer, and that fails the test here.
        ASSERT_NE(::getcwd(buffer, sizeof buffer), nullptr);
        cwd = buffer;
    }
    // The previous directory is restored before the QTemporaryDir member is destroyed and removes
    // its folder.
    void TearDown() override { QDir::setCurrent(previous); }

    QTemporaryDir dir;
    QString previous;
    std::string cwd;
};

TEST(ApplicationAttributesInstance, LivesFromInitToFree)
{
    // This passes only if no earlier code in the process has created the instance.
    EXPECT_EQ(ApplicationAttributes::getInstance(), nullptr);
    ApplicationAttributes::initInstance();
    ApplicationAttributes* a = ApplicationAttributes::getInstance();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->urRootDirectory, "/root/");
    EXPECT_EQ(std::string(fundamentals::__defaultUrRootDirectory), "/root/");
    EXPECT_EQ(a->tempDirectory, a->getCurrentWorkingDirectory());
    EXPECT_EQ(a->getOctaveScript(), nullptr);
    // getOctaveScript returns a reference, so assigning through it sets the octaveScript member.
    a->getOctaveScript() = std::make_shared<fundamentals::OctaveScript>();
    EXPECT_NE(a->octaveScript, nullptr);
    ApplicationAttributes::freeInstance();
    EXPECT_EQ(ApplicationAttributes::getInstance(), nullptr);
    // A second free after the instance is gone must be harmless.
    ApplicationAttributes::freeInstance();
}

TEST_F(InTemporaryDirectory, WorkingDirectoryAndFullPaths)
{
    ApplicationAttributes a;
    EXPECT_EQ(a.getCurrentWorkingDirectory(), cwd + "/");
    EXPECT_EQ(a.tempDirectory, cwd + "/");
    // Empty and null give an empty path. An absolute path is kept, with a trailing slash added
    // once. A relative one is prefixed with the working directory, and "." and ".." are left as
    // written.
    EXPECT_EQ(a.fullPath(""), "");
    EXPECT_EQ(a.fullPath(nullptr), "");
    EXPECT_EQ(a.fullPath("/tmp/x"), "/tmp/x/");
    EXPECT_EQ(a.fullPath("/tmp/x/"), "/tmp/x/");
    EXPECT_EQ(a.fullPath("x"), cwd + "/x/");
    EXPECT_EQ(a.fullPath("../y/./z"), cwd + "/../y/./z/");
    // Forming a path creates nothing on disk.
    EXPECT_FALSE(QFileInfo::exists("x"));
}

TEST_F(InTemporaryDirectory, TempDirectoryIsCreatedOrAcceptedWhenItIsAWritableFolder)
{
    ApplicationAttributes a;
    {
        StreamCapture err(std::cerr);
        EXPECT_TRUE(a.setTempDirectory("new"));
        EXPECT_EQ(err.text(), "Setting temp directory to " + cwd + "/new/\n");
    }
    EXPECT_TRUE(QFileInfo(dir.filePath("new")).isDir());
    EXPECT_EQ(a.tempDirectory, cwd + "/new/");

    // An existing folder: nothing is created.
    ASSERT_TRUE(QDir().mkpath(dir.filePath("existing")));
    // encodeName gives the path's bytes in the local 8-bit encoding, as the class receives them.
    std::string const existing = QFile::encodeName(dir.filePath("existing")).toStdString();
    EXPECT_TRUE(a.setTempDirectory(existing.c_str()));
    EXPECT_EQ(a.tempDirectory, existing + "/");
    // The accepted existing folder stays empty: accepting it wrote nothing into it.
    EXPECT_EQ(QDir(dir.filePath("existing")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
              QStringList());
}

TEST_F(InTemporaryDirectory, TempDirectoryRefusals)
{
    ApplicationAttributes a;
    std::string const before = a.tempDirectory;
    QFile file(dir.filePath("plain-file"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();

    struct Case
    {
        char const* directory;
        char const* problem;
    };
    // None of these can be made writable by being root.
    Case const cases[] = {
        {"plain-file", "plain-file is not a directory."},
        {"plain-file/sub", "plain-file/subcould not be created and does not exist."},
        {"missing/sub", "missing/subcould not be created and does not exist."},
        {"", "could not be created and does not exist."},
    };
    // On every refusal tempDirectory keeps its old value, and the message ends with the full path
    // tried and the directory still in use. For "" that full path is empty.
    for (Case const& c : cases) {
        StreamCapture err(std::cerr);
        EXPECT_FALSE(a.setTempDirectory(c.directory)) << c.directory;
        EXPECT_EQ(a.tempDirectory, before);
        EXPECT_EQ(err.text(), std::string(c.problem) + "\nFailed to set temp directory to " +
                                  a.fullPath(c.directory) +
                                  "\nUsing previous temp directory: " + before + "\n");
    }

    // A folder the process may not write to. /proc/sys refuses writing
    // even to root.
    if (::access("/proc/sys", W_OK) == 0) {
        // The refusal cases above have already been checked when this ends the test.
        GTEST_SKIP() << "/proc/sys is writable here";
    }
    StreamCapture err(std::cerr);
    EXPECT_FALSE(a.setTempDirectory("/proc/sys"));
    EXPECT_EQ(err.text(), "/proc/sysdoes not have write access.\n"
                          "Failed to set temp directory to /proc/sys/\n"
                          "Using previous temp directory: " +
                              before + "\n");
}

TEST_F(InTemporaryDirectory, RootDirectoryIsTestedLocallyFor127001)
{
    SshStandIn standIn; // would record any ssh started by mistake
    ASSERT_TRUE(standIn.isValid());
    ApplicationAttributes a;
    // If this name ever reached a shell, its quotes, semicolon, $( ) and backticks would run touch
    // and create "pwned". The last line of the test checks that nothing did.
    QString const awkward = dir.filePath("it's a \"dir\"; $(touch pwned) `touch pwned`");
    ASSERT_TRUE(QDir().mkpath(awkward));
    std::string const folder = QFile::encodeName(awkward).toStdString();

    EXPECT_TRUE(a.configureUrRootDirectory(folder, "127.0.0.1"));
    EXPECT_EQ(a.urRootDirectory, folder + "/");
    EXPECT_TRUE(a.configureUrRootDirectory(cwd + "/", "127.0.0.1"));
    EXPECT_EQ(a.urRootDirectory, cwd + "/");
    // The empty folder becomes "/", which exists locally.
    EXPECT_TRUE(a.configureUrRootDirectory("", "127.0.0.1")); // "/" exists
    EXPECT_EQ(a.urRootDirectory, "/");

    QFile file(dir.filePath("plain-file"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    // The folder is refused when it is missing, when it is a plain file, and when its name has a
    // shell-looking suffix. Each refusal leaves "/" in place and reports on std::cout rather than
    // std::cerr.
    for (std::string const& bad : {cwd + "/missing", cwd + "/plain-file", folder + "x; true"}) {
        StreamCapture out(std::cout);
        EXPECT_FALSE(a.configureUrRootDirectory(bad, "127.0.0.1")) << bad;
        EXPECT_EQ(a.urRootDirectory, "/");
        EXPECT_EQ(out.text(), "Failed to set UR root directory to " + bad +
                                  "/\nUsing previous UR root directory: /\n");
    }
    EXPECT_TRUE(standIn.calls().empty());
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("pwned")));
}

TEST_F(InTemporaryDirectory, RootDirectoryIsTestedOnAnyOtherHostOverSsh)
{
    SshStandIn standIn;
    ASSERT_TRUE(standIn.isValid());
    standIn.requirePassword("zxcvbnm");
    QFileAccess::setControllerPassword("zxcvbnm");
    LogCapture log;
    ApplicationAttributes a;
    ASSERT_TRUE(QDir(standIn.rootFolder()).mkpath("data"));
    ASSERT_TRUE(QDir(standIn.rootFolder()).mkpath("odd 'name'; $x"));

    struct Case
    {
        std::string host;
        std::string folder;
        bool accepted;
    };
    std::string const root = QFile::encodeName(standIn.rootFolder()).toStdString();
    Case const cases[] = {
        {"127.0.0.2", root + "/data", true},
        {"localhost", root + "/data/", true},
        {"10.11.12.13", "data", true}, // relative to the login's home, the root folder
        {"127.0.0.2", "odd 'name'; $x", true},
        {"127.0.0.2", root + "/missing", false},
        {"127.0.0.2", "odd 'name'; $x/missing", false},
    };
    for (Case const& c : cases) {
        standIn.clearCalls();
        // The root is reset for each case, so a refusal can be seen as "/root/" remaining.
        a.urRootDirectory = "/root/";
        StreamCapture out(std::cout);
        std::string const completed = c.folder.back() == '/' ? c.folder : c.folder + "/";
        EXPECT_EQ(a.configureUrRootDirectory(c.folder, c.host), c.accepted) << c.folder;
        EXPECT_EQ(a.urRootDirectory, c.accepted ? completed : "/root/");
        auto const calls = standIn.calls();
        // Each case makes exactly one ssh call. Its first two arguments are left out of the
        // comparison; the rest must be the login "root@host" and a remote test that the folder,
        // with its slash, is a directory.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(
            calls[0].arguments.mid(2),
            (QStringList{QString::fromStdString("root@" + c.host),
                         remoteCommandText({"[", "-d", QString::fromStdString(completed), "]"})}));
    }
    // Wrong password: refused like a missing folder.
    QFileAccess::setControllerPassword("wrongpw");
    {
        StreamCapture out(std::cout);
        // With the wrong password the call is refused like a missing folder.
        EXPECT_FALSE(a.configureUrRootDirectory(root + "/data", "127.0.0.2"));
    }
    // Refusals over ssh write no log messages.
    EXPECT_TRUE(log.messages().empty());
    // The password is forgotten so later tests do not inherit it.
    QFileAccess::forgetControllerPassword();
}

} // namespace
