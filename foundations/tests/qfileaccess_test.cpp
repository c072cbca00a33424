/*
 * Exercises QFileAccess together with the free command builders and runners declared beside it.
 * Pure tests pin the exact words built for cat, the folder test and sshpass, and the
 * single-quoting that turns each word into one argument for the remote shell. The RemoteFileAccess
 * fixture runs reads and folder tests against an SshStandIn that plays ssh, asks for the
 * controller password and records each call's arguments, parent command line and environment.
 * Those tests cover awkward path names, keeping the password out of command lines, environments
 * and logs, time limits that end whole process groups, result codes, and cutting output at a zero
 * byte. ControllerPasswordSetting checks where the password is loaded from: an environment
 * variable that is then cleared, or a file only its owner may read.
 */
#include "qfileaccess.h"

#include "logcapture.h"
#include "sshstandin.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <thread>
#include <unistd.h>

using testlog::LogCapture;

namespace {

char const kPassword[] = "pqxmzrt";
QHostAddress const kHost(QStringLiteral("127.0.0.1"));

// File and folder names that a shell would take apart or act on.
QStringList const kAwkwardNames{
    QStringLiteral("plain"),
    QStringLiteral("with blanks  inside"),
    QStringLiteral("it's"),
    QStringLiteral("say \"hi\""),
    QStringLiteral("a;b; touch pwned1"),
    QStringLiteral("$HOME and ${PATH}"),
    QStringLiteral("`touch pwned2`"),
    QStringLiteral("$(touch pwned3)"),
    QStringLiteral("back\\slash & star * ? | >x"),
    QStringLiteral("'; touch pwned4; echo '"),
};

// Polls done every 20 ms and returns true as soon as it holds, even on the first check. It returns
// false only once more than timeoutMs has passed with done still false. done is always checked
// before the deadline, so a condition met just in time still counts.
bool waitUntil(std::function<bool()> const& done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A folder's trailing slash is dropped, so "/data/" gives "/data". ssh gets a 5-second connect
// timeout and a root login, and the remote command travels as one quoted word. displayForm joins
// words with single blanks and no quoting; it is the form the log lines below quote.
TEST(CommandBuilders, BuildTheDocumentedWords)
{
    EXPECT_EQ(prependCat("/root/a b"), (QStringList{"cat", "/root/a b"}));
    EXPECT_EQ(doesDirectoryExistCommand(QDir("/data/")), (QStringList{"[", "-d", "/data", "]"}));
    EXPECT_EQ(prependSshpass(QHostAddress("10.0.0.7"), {"cat", "/root/x"}),
              (QStringList{"sshpass", "-e", "ssh", "-o", "ConnectTimeout=5", "root@10.0.0.7",
                           "'cat' '/root/x'"}));
    EXPECT_EQ(displayForm({"[", "-d", "/a b", "]"}), "[ -d /a b ]");
}

TEST(CommandBuilders, QuoteEveryWordForTheRemoteShell)
{
    struct Case
    {
        QStringList words;
        QString text;
    };
    // Each word is wrapped in single quotes, and a quote inside a word becomes '\'' (close,
    // escaped quote, reopen), so it's becomes 'it'\''s'. An empty word becomes '' and so still
    // arrives as an empty argument. $, backticks, double quotes and ; are left as written, since a
    // POSIX shell does not expand them inside single quotes.
    Case const cases[] = {
        {{"cat", "/root/x"}, "'cat' '/root/x'"},
        {{"cat", ""}, "'cat' ''"},
        {{"cat", "a b"}, "'cat' 'a b'"},
        {{"cat", "it's"}, "'cat' 'it'\\''s'"},
        {{"cat", "''"}, "'cat' ''\\'''\\'''"},
        {{"cat", "$x `y` \"z\" ;"}, "'cat' '$x `y` \"z\" ;'"},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(remoteCommandText(c.words), c.text) << c.words.join('|').toStdString();
    }
}

// Runs against the ssh stand-in, which asks for the password the way ssh
// does: every remote command below that succeeds has passed the password
// through the real sshpass -e.
class RemoteFileAccess : public ::testing::Test
{
protected:
    // The password is set before any remote call, so no read in these tests has to load one from
    // the environment or a file.
    void SetUp() override
    {
        ASSERT_TRUE(standIn.isValid());
        standIn.requirePassword(kPassword);
        QFileAccess::setControllerPassword(QString::fromLatin1(kPassword));
    }
    // Forgetting the password leaves later tests without one. The log is then checked for it,
    // failures of the test included.
    void TearDown() override
    {
        QFileAccess::forgetControllerPassword();
        EXPECT_FALSE(log.anyContains(kPassword));
    }

    QString root() const { return standIn.rootFolder(); }

    SshStandIn standIn;
    LogCapture log;
};

TEST_F(RemoteFileAccess, ReadsAFileThroughSshWithThePassword)
{
    QString const path = standIn.writeFile(".urcontrol/calibration.conf", "[mounting]\nx = 1\n");
    EXPECT_EQ(QFileAccess::readTextFileToString(path, kHost), "[mounting]\nx = 1\n");
    EXPECT_TRUE(log.messages().empty());

    auto const calls = standIn.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].arguments,
              (QStringList{"-o", "ConnectTimeout=5", "root@127.0.0.1", "'cat' '" + path + "'"}));
    ASSERT_EQ(calls[0].parentCommandLine.size(), 7);
    EXPECT_EQ(QFileInfo(calls[0].parentCommandLine[0]).fileName(), "sshpass");
    EXPECT_EQ(calls[0].parentCommandLine.mid(1), prependSshpass(kHost, prependCat(path)).mid(1));

    // A relative path is read in the login's home, the controller's root folder.
    EXPECT_EQ(QFileAccess::readTextFileToString(".urcontrol/calibration.conf", kHost),
              "[mounting]\nx = 1\n");
}

// For each awkward name there is a file under files/ holding the name and a folder under dirs/
// named after it. Every read and folder test, local and remote, must take the whole name as one
// path, and the same path with "x" added must not exist. A pwnedN file in the root, files, dirs or
// current folder would show that a shell had run part of a name as a command.
TEST_F(RemoteFileAccess, AwkwardPathsArriveAsOneArgumentLocallyAndRemotely)
{
    for (QString const& name : kAwkwardNames) {
        QString const file = standIn.writeFile("files/" + name, name.toUtf8() + "\n");
        ASSERT_FALSE(file.isEmpty()) << name.toStdString();
        ASSERT_TRUE(QDir(root()).mkpath("dirs/" + name + "/"));
        QString const dir = root() + "/dirs/" + name;

        EXPECT_EQ(QFileAccess::readTextFileToString(file, kHost), name + "\n")
            << name.toStdString();
        EXPECT_EQ(QFileAccess::readRemoteTextFile(file, kHost), name + "\n") << name.toStdString();
        EXPECT_EQ(QFileAccess::readLocalTextFile(file), name + "\n") << name.toStdString();
        EXPECT_TRUE(QFileAccess::doesRemoteDirectoryExist(QDir(dir), kHost)) << name.toStdString();
        EXPECT_TRUE(QFileAccess::doesLocalDirectoryExist(QDir(dir))) << name.toStdString();
        EXPECT_FALSE(QFileAccess::doesRemoteDirectoryExist(QDir(dir + "x"), kHost))
            << name.toStdString();
        EXPECT_FALSE(QFileAccess::doesLocalDirectoryExist(QDir(dir + "x"))) << name.toStdString();
    }
    for (QString const& where :
         {root(), root() + "/files", root() + "/dirs", QDir::currentPath()}) {
        for (int i = 1; i <= 4; ++i) {
            EXPECT_FALSE(QFileInfo::exists(where + "/pwned" + QString::number(i))) << i;
        }
    }
}

TEST_F(RemoteFileAccess, PasswordIsInNoCommandLineEnvironmentOrLogLine)
{
    QString const path = standIn.writeFile("f", "text");
    standIn.setSleepSeconds(0.4); // keeps the chain alive long enough to be seen

    // Watch the process table while the read runs.
    std::atomic<bool> stop{false};
    std::vector<SshStandIn::Process> seen;
    // seen is written only by the watcher until join; the main thread reads it after that.
    std::thread watcher([&] {
        while (!stop) {
            for (auto const& p : SshStandIn::descendantsOf(::getpid())) {
                seen.push_back(p);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    QString const text = QFileAccess::readTextFileToString(path, kHost);
    stop = true;
    watcher.join();
    EXPECT_EQ(text, "text");

    bool sawSshpass = false;
    bool sawSsh = false;
    for (auto const& p : seen) {
        sawSshpass = sawSshpass || QFileInfo(p.commandLine.value(0)).fileName() == "sshpass";
        // ssh is recognised by its second command-line word ending in /bin/ssh, not by its first.
        sawSsh = sawSsh || (p.commandLine.size() > 1 && p.commandLine[1].endsWith("/bin/ssh"));
        EXPECT_FALSE(p.commandLine.join(' ').contains(kPassword)) << p.pid;
    }
    EXPECT_TRUE(sawSshpass);
    EXPECT_TRUE(sawSsh);

    // ssh's environment: sshpass's own variable at most.
    auto const calls = standIn.calls();
    ASSERT_EQ(calls.size(), 1u);
    // ssh may carry SSHPASS, which sshpass -e reads the password from; every other entry of its
    // environment must be free of the password.
    for (QString const& entry : calls[0].environment) {
        if (!entry.startsWith("SSHPASS=")) {
            EXPECT_FALSE(entry.contains(kPassword)) << entry.toStdString();
        }
    }
    for (QString const& word : calls[0].arguments + calls[0].parentCommandLine) {
        EXPECT_FALSE(word.contains(kPassword));
    }

    // A local child gets neither the password nor sshpass's variable, and
    // neither does the caller's own environment hold it.
    QString const childEnvironment = retrieveFileContent({"sh", "-c", "env"});
    // The local child ran `sh -c env` through retrieveFileContent. Its output shows PATH but
    // neither the password nor SSHPASS, and qgetenv checks this process's own environment for the
    // password.
    EXPECT_TRUE(childEnvironment.contains("PATH="));
    EXPECT_FALSE(childEnvironment.contains(kPassword));
    EXPECT_FALSE(childEnvironment.contains("SSHPASS="));
    EXPECT_FALSE(qgetenv("SSHPASS").contains(kPassword));
}

TEST_F(RemoteFileAccess, TimedOutReadGivesNoTextAfterAboutOneSecondAndLeavesNoProcess)
{
    QString const path = standIn.writeFile(".urcontrol/safety.conf", "partial content\n");
    standIn.setSleepSeconds(20); // the content is out, then the host hangs

    for (int variant = 0; variant < 2; ++variant) {
        // Calls and log are cleared per variant, so the counts of one size apply to that variant
        // alone.
        standIn.clearCalls();
        log.clear();
        QElapsedTimer timer;
        timer.start();
        QString const text = variant == 0 ? QFileAccess::readTextFileToString(path, kHost)
                                          : QFileAccess::readRemoteTextFile(path, kHost);
        qint64 const elapsed = timer.elapsed();

        EXPECT_TRUE(text.isEmpty()) << text.toStdString();
        EXPECT_GE(elapsed, 950);
        EXPECT_LT(elapsed, 5000);
        std::vector<QString> const lines = log.infoLines();
        ASSERT_EQ(lines.size(), 1u);
        if (variant == 0) {
            EXPECT_EQ(lines[0], "Failed to read \"" + path + "\"");
        } else {
            EXPECT_EQ(lines[0], "Failed to read using the command \"" +
                                    displayForm(prependSshpass(kHost, prependCat(path))) + "\"");
        }

        // sshpass was reaped before the call returned; the stand-in, which
        // plays ssh, ends on the hang-up of its terminal.
        auto const calls = standIn.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_TRUE(waitUntil([&] { return SshStandIn::hasEnded(calls[0].pid); }, 5000));
        EXPECT_TRUE(waitUntil([] { return SshStandIn::descendantsOf(::getpid()).empty(); }, 5000));
    }
}

// With a missing file, readTextFileToString logs nothing, while readRemoteTextFile logs the exit
// code, 1. Exit code 255, which ssh returns when it cannot connect, gives empty text and a false
// folder test that logs its code. A wrong password fails both, and the correct one restored makes
// reads work again, so a failure does not stick.
TEST_F(RemoteFileAccess, FailedReadsGiveNoText)
{
    // A missing file: readTextFileToString stays silent, the runner logs the code.
    EXPECT_TRUE(QFileAccess::readTextFileToString(root() + "/missing", kHost).isEmpty());
    EXPECT_TRUE(log.infoLines().empty());
    EXPECT_TRUE(QFileAccess::readRemoteTextFile(root() + "/missing", kHost).isEmpty());
    EXPECT_EQ(log.infoLines(), std::vector<QString>{"command result was 1"});
    log.clear();

    // An unreachable host.
    QString const path = standIn.writeFile("f", "text");
    standIn.setExitCode(255);
    EXPECT_TRUE(QFileAccess::readTextFileToString(path, kHost).isEmpty());
    EXPECT_TRUE(log.infoLines().empty());
    EXPECT_FALSE(QFileAccess::doesRemoteDirectoryExist(QDir(root()), kHost));
    EXPECT_EQ(log.infoLines(), std::vector<QString>{"Directory existence command result was 255"});
    standIn.setExitCode(0);

    // A wrong password: the stand-in refuses the login.
    QFileAccess::setControllerPassword("wrongpw");
    EXPECT_TRUE(QFileAccess::readTextFileToString(path, kHost).isEmpty());
    EXPECT_FALSE(QFileAccess::doesRemoteDirectoryExist(QDir(root()), kHost));
    QFileAccess::setControllerPassword(kPassword);
    EXPECT_EQ(QFileAccess::readTextFileToString(path, kHost), "text");
}

// A folder test on a host that hangs is bounded: it gives false with its
// line, and neither sshpass nor what it started outlives it.
TEST_F(RemoteFileAccess, HangingFolderTestEndsAtItsTimeLimitAndLeavesNoProcess)
{
    // The folder test's limit must exceed ssh's connect timeout in milliseconds.
    static_assert(kRemoteDirectoryTimeoutMs > kSshConnectTimeoutSeconds * 1000,
                  "ssh gives up connecting before the folder test is abandoned");
    standIn.setSleepSeconds(20);
    // The limit must come once the stand-in runs (it notes its call first):
    // where load delayed sshpass past it, the limit doubles and the folder
    // test runs again.
    std::vector<SshStandIn::Call> calls;
    for (int limitMs = 300; calls.empty(); limitMs *= 2) {
        ASSERT_LE(limitMs, 10000) << "the stand-in never ran";
        log.clear();
        QElapsedTimer timer;
        timer.start();
        EXPECT_FALSE(doesDirectoryExist(
            prependSshpass(kHost, doesDirectoryExistCommand(QDir(root()))), limitMs));
        qint64 const elapsed = timer.elapsed();
        // Every round, whether the stand-in ran in it or not: a limit that
        // ends the command early would pass on the next.
        EXPECT_GE(elapsed, limitMs);
        EXPECT_LT(elapsed, limitMs + 10000); // generous: the host hangs for 20 s
        // The one log line quotes the limit of that round, for example "timed out after 300 ms".
        EXPECT_EQ(log.infoLines(),
                  std::vector<QString>{
                      QString("Directory existence command timed out after %1 ms").arg(limitMs)});
        calls = standIn.calls();
    }
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(waitUntil([&] { return SshStandIn::hasEnded(calls[0].pid); }, 5000));
    EXPECT_TRUE(waitUntil([] { return SshStandIn::descendantsOf(::getpid()).empty(); }, 5000));
}

TEST_F(RemoteFileAccess, OutputIsCutAtTheFirstZeroByte)
{
    QString const path = standIn.writeFile("f", "before");
    standIn.setPrintNul(true);
    EXPECT_EQ(QFileAccess::readTextFileToString(path, kHost), "before");
    EXPECT_EQ(QFileAccess::readRemoteTextFile(path, kHost), "before");
    standIn.setPrintNul(false);

    QString const local = standIn.writeFile("g", QByteArray("ab\0cd", 5));
    EXPECT_EQ(QFileAccess::readLocalTextFile(local), "ab");
    EXPECT_EQ(QFileAccess::readLocalTextFile(standIn.writeFile("u", "gr\xc3\xbc\xc3\x9f")),
              QString::fromUtf8("gr\xc3\xbc\xc3\x9f"));
}

// A command killed at its time limit takes its whole process group along:
// here a grandchild that the shell left running in the background.
TEST(CommandRunners, TimeLimitEndsTheCommandsWholeProcessGroup)
{
    LogCapture log;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString const pidFile = dir.filePath("pid");
    // The shell starts sleep 30 in the background and writes its process number to the file passed
    // as $0. It then waits, so only a kill at the time limit ends it.
    QStringList const command = {"sh", "-c", "sleep 30 & echo $! > \"$0\"; wait", pidFile};
    // The limit must come once the shell has started the grandchild and
    // written its number: where load delayed the shell past it, the limit
    // doubles and the command runs again.
    long long grandchild = 0;
    // Limits double from 300 ms as in the folder test above. runCommand must give -3 for a
    // timed-out command, and the file is removed each round so a number from an earlier round is
    // not read.
    for (int limitMs = 300; grandchild <= 0; limitMs *= 2) {
        ASSERT_LE(limitMs, 10000) << "the shell never wrote the grandchild's number";
        QFile::remove(pidFile);
        QElapsedTimer timer;
        timer.start();
        EXPECT_EQ(runCommand(command, limitMs), -3);
        // Every round: a limit that ends the command early would pass on
        // the next.
        EXPECT_GE(timer.elapsed(), limitMs);
        QFile file(pidFile);
        if (file.open(QIODevice::ReadOnly)) {
            grandchild = file.readAll().trimmed().toLongLong();
        }
    }
    // The grandchild's sleep is 30 s, so its ending within 5 s shows the kill reached it.
    // runCommand itself logs nothing.
    EXPECT_TRUE(waitUntil([&] { return SshStandIn::hasEnded(grandchild); }, 5000));
    EXPECT_TRUE(log.messages().empty());

    QElapsedTimer timer;
    timer.start();
    // A plain command that outlives 200 ms makes the folder test false, with the timeout line
    // naming 200 ms.
    EXPECT_FALSE(doesDirectoryExist({"sleep", "30"}, 200));
    EXPECT_GE(timer.elapsed(), 200);
    ASSERT_EQ(log.infoLines().size(), 1u);
    EXPECT_EQ(log.infoLines()[0], "Directory existence command timed out after 200 ms");
    // Within the limit nothing changes.
    EXPECT_EQ(runCommand({"sh", "-c", "exit 4"}, 5000), 4);
}

TEST(CommandRunners, ResultCodesAndLogLines)
{
    LogCapture log;
    struct Case
    {
        QStringList command;
        int code;
    };
    // A command's exit status comes back as is. -1 means killed by a signal, and -2 means the
    // program could not be started, an empty list included.
    Case const cases[] = {
        {{"[", "-d", "/", "]"}, 0},     {{"[", "-d", "/no/such/folder", "]"}, 1},
        {{"sh", "-c", "exit 7"}, 7},    {{"sh", "-c", "kill -KILL $$"}, -1},
        {{"no-such-program-here"}, -2}, {{}, -2},
    };
    for (Case const& c : cases) {
        log.clear();
        // runCommand logs nothing. doesDirectoryExist logs a debug line quoting the display form,
        // adds an info line with the code when it is nonzero, and is true only for code 0.
        EXPECT_EQ(runCommand(c.command), c.code) << displayForm(c.command).toStdString();
        EXPECT_TRUE(log.messages().empty());
        EXPECT_EQ(doesDirectoryExist(c.command), c.code == 0);
        ASSERT_FALSE(log.messages().empty());
        EXPECT_EQ(log.messages()[0].type, QtDebugMsg);
        EXPECT_EQ(log.messages()[0].text,
                  "SystemEnvironment: Executing system command \"" + displayForm(c.command) + "\"");
        std::vector<QString> expected;
        if (c.code != 0) {
            expected.push_back("Directory existence command result was " + QString::number(c.code));
        }
        EXPECT_EQ(log.infoLines(), expected);
    }

    log.clear();
    // retrieveFileContent logs "Failed to read using the command" when the program cannot start.
    // On a nonzero exit it drops partial output such as "partial" and logs the code. On success it
    // returns the output, logging only a debug line first.
    EXPECT_TRUE(retrieveFileContent({"no-such-program-here"}).isEmpty());
    EXPECT_EQ(log.infoLines(),
              std::vector<QString>{"Failed to read using the command \"no-such-program-here\""});
    log.clear();
    EXPECT_TRUE(retrieveFileContent({"sh", "-c", "printf partial; exit 3"}).isEmpty());
    EXPECT_EQ(log.infoLines(), std::vector<QString>{"command result was 3"});
    log.clear();
    EXPECT_EQ(retrieveFileContent({"sh", "-c", "printf 'a b'"}), "a b");
    EXPECT_TRUE(log.infoLines().empty());
    EXPECT_EQ(log.messages().at(0).text, "Executing file read command \"sh -c printf 'a b'\"");
}

// Where the controller password comes from.
class ControllerPasswordSetting : public ::testing::Test
{
protected:
    // Both variables are saved with whether they were set, then unset. The file variable is
    // pointed at a not-yet-written file in the temporary folder, so no password from the real
    // environment reaches these tests.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        for (char const* name :
             {QFileAccess::passwordVariable, QFileAccess::passwordFileVariable}) {
            saved.push_back({name, qEnvironmentVariableIsSet(name), qgetenv(name)});
            qunsetenv(name);
        }
        file = dir.filePath("controller-password");
        qputenv(QFileAccess::passwordFileVariable, QFile::encodeName(file));
    }
    // Each saved variable is restored exactly, and one that was unset is unset again.
    void TearDown() override
    {
        for (auto const& s : saved) {
            if (s.set) {
                qputenv(s.name, s.value);
            } else {
                qunsetenv(s.name);
            }
        }
        QFileAccess::forgetControllerPassword();
        EXPECT_FALSE(log.anyContains(kPassword));
    }

    // Truncate lets shorter content replace a longer earlier one. The mode is set after writing,
    // so ReadOwner alone can be used without blocking the write.
    void writePasswordFile(QByteArray const& content, QFile::Permissions permissions)
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
        f.close();
        ASSERT_TRUE(f.setPermissions(permissions));
    }

    // Whether the password reaches sshpass: the stand-in asks for it.
    bool loginWorks()
    {
        SshStandIn standIn;
        standIn.requirePassword(kPassword);
        QString const path = standIn.writeFile("f", "ok");
        return QFileAccess::readTextFileToString(path, kHost) == "ok";
    }

    struct Saved
    {
        char const* name;
        bool set;
        QByteArray value;
    };
    std::vector<Saved> saved;
    QTemporaryDir dir;
    QString file;
    LogCapture log;
};

// The environment holds kPassword and the file a different password. The working login shows the
// variable wins, and loading unsets it.
TEST_F(ControllerPasswordSetting, FromTheEnvironmentWhichIsThenCleared)
{
    qputenv(QFileAccess::passwordVariable, kPassword);
    writePasswordFile("otherpw\n", QFile::ReadOwner | QFile::WriteOwner);
    EXPECT_TRUE(QFileAccess::loadControllerPassword());
    EXPECT_FALSE(qEnvironmentVariableIsSet(QFileAccess::passwordVariable));
    EXPECT_TRUE(loginWorks());
}

TEST_F(ControllerPasswordSetting, FromAFileOnlyItsOwnerMayRead)
{
    // The bare password, a trailing newline, and \r\n followed by a second line all yield a
    // working login: only the first line counts, without its line ending.
    for (QByteArray content : {QByteArray(kPassword), kPassword + QByteArray("\n"),
                               kPassword + QByteArray("\r\nsecond line\n")}) {
        writePasswordFile(content, QFile::ReadOwner | QFile::WriteOwner);
        EXPECT_TRUE(QFileAccess::readControllerPasswordFile(file));
        EXPECT_TRUE(loginWorks());
    }
    writePasswordFile(kPassword, QFile::ReadOwner);
    QFileAccess::forgetControllerPassword();
    // After forgetting, the read-only-to-owner file is found through the file variable set in
    // SetUp.
    EXPECT_TRUE(QFileAccess::loadControllerPassword()); // through the file variable
    EXPECT_TRUE(loginWorks());
}

TEST_F(ControllerPasswordSetting, RefusesFilesOthersMayReadOrThatAreNotPlainOwnFiles)
{
    QFile::Permissions const own = QFile::ReadOwner | QFile::WriteOwner;
    // Each mode adds group or other access to the owner's. Every one is refused with a single line
    // that contains "not used" and the path, and no password is kept.
    for (QFile::Permissions p :
         {own | QFile::ReadOther, own | QFile::ReadGroup, own | QFile::WriteGroup,
          own | QFile::WriteOther, own | QFile::ExeOther}) {
        writePasswordFile(kPassword, p);
        log.clear();
        EXPECT_FALSE(QFileAccess::readControllerPasswordFile(file)) << int(p);
        EXPECT_FALSE(QFileAccess::hasControllerPassword());
        ASSERT_EQ(log.infoLines().size(), 1u);
        EXPECT_TRUE(log.infoLines()[0].contains("not used"));
        EXPECT_TRUE(log.infoLines()[0].contains(file));
    }
    EXPECT_FALSE(loginWorks());

    // An empty file, a folder and a missing path are refused as well.
    writePasswordFile("", own);
    EXPECT_FALSE(QFileAccess::readControllerPasswordFile(file));
    EXPECT_FALSE(QFileAccess::readControllerPasswordFile(dir.path()));
    EXPECT_FALSE(QFileAccess::readControllerPasswordFile(dir.filePath("missing")));

    if (::geteuid() == 0) {
        // Only root can give a file away; a file someone else owns is theirs.
        writePasswordFile(kPassword, own);
        ASSERT_EQ(::chown(QFile::encodeName(file).constData(), 4321, 4321), 0);
        EXPECT_FALSE(QFileAccess::readControllerPasswordFile(file));
    }
}

TEST_F(ControllerPasswordSetting, NoneSetTellsHowToSetIt)
{
    // With no variable set and the file variable naming a missing file, loading fails. Its one
    // line names both the variable to set and the file path looked at.
    qputenv(QFileAccess::passwordFileVariable, QFile::encodeName(dir.filePath("missing")));
    EXPECT_FALSE(QFileAccess::loadControllerPassword());
    ASSERT_EQ(log.infoLines().size(), 1u);
    EXPECT_TRUE(log.infoLines()[0].contains(QFileAccess::passwordVariable));
    EXPECT_TRUE(log.infoLines()[0].contains(dir.filePath("missing")));
    EXPECT_FALSE(loginWorks());
}

TEST_F(ControllerPasswordSetting, FirstRemoteCommandLoadsIt)
{
    // With no password held, the first remote read loads it through the file variable.
    QFileAccess::forgetControllerPassword();
    writePasswordFile(kPassword, QFile::ReadOwner | QFile::WriteOwner);
    EXPECT_TRUE(loginWorks());
}

} // namespace
