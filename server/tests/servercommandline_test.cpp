// The command line of moviraserver: the values parseCommandLine hands on,
// and the program's exit codes and output for argument vectors that end it
// before it connects anywhere.
//
// Addresses: 127.0.100.x (a robot whose controller host is the ssh stand-in,
// a robot address where nothing listens).

#include "applicationattributes.h"
#include "childprocess.h"
#include "commandline.h"
#include "logcapture.h"
#include "qdebuglevel.h"
#include "qfileaccess.h"
#include "sshstandin.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <optional>

namespace {

using fundamentals::ApplicationAttributes;

// Holds what one call of parseCommandLine leaves behind: its return code, the robot and sensor
// addresses and error text written through its reference arguments, and two process-wide values
// read afterwards, the root folder from the ApplicationAttributes singleton and the requested log
// level.
struct Parsed
{
    int code = -1;
    QHostAddress robot;
    QHostAddress sensor;
    QString error;
    std::string root;
    int level = 0;
};

// Puts the program name in front, because the parser takes the first element as the program rather
// than as an option, and uses a fresh parser for each vector so that no option state carries over
// between rows.
Parsed parse(QStringList arguments)
{
    arguments.prepend(QStringLiteral("moviraserver"));
    // Presets the level to 99, a value no row passes. A row that still reads 99 afterwards shows
    // that parsing returned before it reached the log level.
    QDebugLevel::_requested = 99;
    QCommandLineParser parser;
    Parsed p;
    p.code = commandline::parseCommandLine(parser, arguments, p.robot, p.error, p.sensor);
    // The singleton outlives each call. Rows expect "/root/" whenever -u was refused or absent,
    // even right after an accepted -u in the same process.
    p.root = ApplicationAttributes::getInstance()->urRootDirectory;
    p.level = QDebugLevel::_requested;
    return p;
}

// Compared byte for byte with the program's own text, so any change to its wording must be copied
// here and in the process rows below.
QString const kRobotMessage =
    "robot IP address should be IPv4 protocoal, example : $ moviraserver -a 192.168.1.201";
QString const kSensorMessage =
    "sensor IP address should be IPv4 protocoal, example : $ moviraserver -f 192.168.1.201";

TEST(ParseCommandLine, ValuesAndResultsOfArgumentVectors)
{
    struct Case
    {
        QStringList arguments;
        int code;
        char const* robot;
        char const* sensor;
        QString error;
        // -1 is the level when no -l is given. "-l abc" still yields code 0 with level 0, so a
        // level that does not read as a number is accepted rather than refused.
        int level; // 99: not written (parsing stopped before)
    };
    // Codes as the rows show them: 0 go on, 1 refused, 2 version, 3 help, 4 the API flag. The
    // flags win over each other and over any address check; for example "-v -h -s" gives 2. An
    // address that does not parse, as in "-a robot.example", leaves the robot address null. The
    // sensor address takes the robot's value before -f is checked.
    Case const cases[] = {
        {{}, 0, "127.0.0.1", "127.0.0.1", "", -1},
        {{"-a", "192.168.0.10"}, 0, "192.168.0.10", "192.168.0.10", "", -1},
        {{"-a", "192.168.0.10", "-f", "10.0.0.2"}, 0, "192.168.0.10", "10.0.0.2", "", -1},
        {{"-f", "10.0.0.2"}, 0, "127.0.0.1", "10.0.0.2", "", -1},
        {{"-address", "10.0.0.1"}, 0, "10.0.0.1", "10.0.0.1", "", -1},
        {{"--address", "10.0.0.1", "-sensor", "10.0.0.3"}, 0, "10.0.0.1", "10.0.0.3", "", -1},
        {{"-l", "abc"}, 0, "127.0.0.1", "127.0.0.1", "", 0},
        {{"-loglevel", "3"}, 0, "127.0.0.1", "127.0.0.1", "", 3},
        // The robot address is looked at first; -f and -u are not then.
        {{"-a", "::1", "-f", "10.0.0.2", "-u", "/no/such/folder"},
         1,
         "::1",
         "::1",
         kRobotMessage,
         99},
        {{"-a", "robot.example"}, 1, "", "", kRobotMessage, 99},
        {{"-a", "10.0.0.1", "-f", "::ffff:10.0.0.2"},
         1,
         "10.0.0.1",
         "::ffff:10.0.0.2",
         kSensorMessage,
         99},
        // Flags before any value: version, then help, then the API flag.
        {{"-s", "-a", "::1"}, 4, "127.0.0.1", "127.0.0.1", "", 99},
        {{"-h", "-s"}, 3, "127.0.0.1", "127.0.0.1", "", 99},
        {{"-v", "-h", "-s"}, 2, "127.0.0.1", "127.0.0.1", "", 99},
        {{"-x"}, 1, "127.0.0.1", "127.0.0.1", "Unknown option 'x'.", 99},
        {{"-a"}, 1, "127.0.0.1", "127.0.0.1", "Missing value after '-a'.", 99},
    };
    for (Case const& c : cases) {
        // Names the argument vector in any failure message, since every row runs inside one test.
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        Parsed const p = parse(c.arguments);
        EXPECT_EQ(p.code, c.code);
        EXPECT_EQ(p.robot, QHostAddress(QString(c.robot)));
        EXPECT_EQ(p.sensor, QHostAddress(QString(c.sensor)));
        EXPECT_EQ(p.error, c.error);
        EXPECT_EQ(p.root, "/root/");
        EXPECT_EQ(p.level, c.level);
    }
}

// Without -a the -u folder is checked on this computer. It is kept in its encoded form with a
// trailing "/", and a path that was never made is refused with code 1.
TEST(ParseCommandLine, RootFolderOnThisComputer)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    {
        // The capture ends with this block, so the log line it checks can come only from the
        // accepted parse.
        testlog::LogCapture log;
        Parsed const p = parse({"-u", dir.path()});
        EXPECT_EQ(p.code, 0);
        EXPECT_EQ(p.root, QFile::encodeName(dir.path()).toStdString() + "/");
        EXPECT_TRUE(log.anyContains("Setting UR root directory to " + dir.path()));
    }
    QString const missing = dir.filePath("missing");
    Parsed const p = parse({"--urroot", missing});
    EXPECT_EQ(p.code, 1);
    EXPECT_EQ(p.root, "/root/");
    EXPECT_EQ(p.error, "The console input parameter -u or --urroot points to the folder \"" +
                           missing + "\", which is invalid");
}

TEST(ParseCommandLine, RootFolderOnTheRobotControllerOverSsh)
{
    SshStandIn ssh;
    ASSERT_TRUE(ssh.isValid());
    QFileAccess::setControllerPassword("controllerpw");
    ssh.requirePassword("controllerpw");
    ASSERT_TRUE(QDir(ssh.rootFolder()).mkpath("data"));
    QString const folder = ssh.rootFolder() + "/data";

    Parsed const p = parse({"-a", "127.0.100.1", "-u", folder});
    EXPECT_EQ(p.code, 0);
    EXPECT_EQ(p.root, QFile::encodeName(folder).toStdString() + "/");
    auto const calls = ssh.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].arguments.contains("root@127.0.100.1"));

    Parsed const refused = parse({"-a", "127.0.100.1", "-u", folder + "/missing"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.root, "/root/");

    // A host that does not answer holds the start no longer than the remote
    // folder test's time limit.
    ssh.setSleepSeconds(60);
    QElapsedTimer clock;
    clock.start();
    Parsed const hanging = parse({"-a", "127.0.100.1", "-u", folder});
    EXPECT_EQ(hanging.code, 1);
    EXPECT_EQ(hanging.root, "/root/");
    EXPECT_GE(clock.elapsed(), kRemoteDirectoryTimeoutMs - 100);
    EXPECT_LT(clock.elapsed(), 50000);
    QFileAccess::forgetControllerPassword();
}

// --- the program ---------------------------------------------------------------

struct Outcome
{
    int code;
    QByteArray out;
    QByteArray err;
};

// Starts the real server program as a child process and gives it up to 60 s to end. EXPECT rather
// than ASSERT lets the caller still compare whatever code and output came back.
Outcome run(QStringList const& arguments)
{
    testprocess::ChildProcess child;
    EXPECT_TRUE(child.startServer(arguments));
    EXPECT_TRUE(child.waitForExit(60000));
    return {child.exitCode(), child.standardOutput(), child.standardError()};
}

TEST(ServerProgram, ExitCodesAndOutputOfArgumentVectors)
{
    struct Case
    {
        QStringList arguments;
        int code;
        // Standard output: exactly this, or (help) holding each line.
        std::optional<QByteArray> out;
        std::vector<QByteArray> outLines;
        // Standard error begins with this, then "\n\n" and the help text.
        QByteArray errorFirst;
    };
    // Fragments of the help text. The -h and -v lines stop after the option names, so only their
    // start is checked.
    std::vector<QByteArray> const helpLines = {
        "Movira server.\n",
        "  -a, --address <ip address>        The IP address of the robot. (default:\n"
        "                                    127.0.0.1)\n",
        "  -f, --sensor <sensor ip address>  The IP address of the sensor. (default:\n"
        "                                    127.0.0.1)\n",
        "  -s, --showApi                     Obtain the complete list of socket request.\n",
        "  -h, --help ",
        "  -v, --version ",
        "  -l, --loglevel <loglevel>         Log Level (default: -1)\n",
        "  -u, --urroot <urroot>             UR root folder (default: /root)\n"};
    // "-s" ends the program with code 0 and no output even when the address after it is refused,
    // matching the parse row where the API flag outranks the address check.
    Case const cases[] = {
        {{"--version"}, 0, QByteArray("moviraserver 1.2.0\n"), {}, {}},
        {{"-v"}, 0, QByteArray("moviraserver 1.2.0\n"), {}, {}},
        {{"--help"}, 0, std::nullopt, helpLines, {}},
        {{"-h"}, 0, std::nullopt, helpLines, {}},
        {{"-s"}, 0, QByteArray(), {}, {}},
        {{"-s", "-a", "::1"}, 0, QByteArray(), {}, {}},
        {{"-a", "::1", "-f", "10.0.0.2"}, 1, QByteArray(), {}, kRobotMessage.toUtf8()},
        {{"-a", "10.0.0.1", "-f", "sensor"}, 1, QByteArray(), {}, kSensorMessage.toUtf8()},
        {{"-x"}, 1, QByteArray(), {}, "Unknown option 'x'."},
        {{"-l"}, 1, QByteArray(), {}, "Missing value after '-l'."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        Outcome const o = run(c.arguments);
        EXPECT_EQ(o.code, c.code);
        // Help rows leave the exact output unset and are checked line by line below.
        if (c.out) {
            EXPECT_EQ(o.out, *c.out);
        }
        for (QByteArray const& line : c.outLines) {
            EXPECT_TRUE(o.out.contains(line)) << line.constData() << "\nin\n" << o.out.constData();
        }
        // The lines the order of options gives.
        if (!c.outLines.empty()) {
            EXPECT_LT(o.out.indexOf("--address"), o.out.indexOf("--sensor"));
            EXPECT_LT(o.out.indexOf("--showApi"), o.out.indexOf("--help"));
            EXPECT_LT(o.out.indexOf("--version"), o.out.indexOf("--loglevel"));
            EXPECT_LT(o.out.indexOf("--loglevel"), o.out.indexOf("--urroot"));
        }
        // Rows without an error text require standard error to stay completely empty.
        if (c.errorFirst.isEmpty()) {
            EXPECT_EQ(o.err, QByteArray());
        } else {
            // A refusal prints its message, then a blank line, then the usage. The robot-address
            // line of the help confirms that the full help text follows.
            EXPECT_TRUE(o.err.startsWith(c.errorFirst + "\n\nUsage: ")) << o.err.constData();
            EXPECT_TRUE(o.err.contains(helpLines[1])) << o.err.constData();
        }
    }
}

// "-l abc" passes parsing, so the program goes on to connect. Its exit code 1 comes from the
// failed start rather than from the command line, which is why no usage is printed.
TEST(ServerProgram, AcceptedLogLevelGoesOnToTheStartAndAFailedStartEndsWithOne)
{
    // Nothing listens on the robot address: the start fails at the primary
    // link, before any port is bound.
    Outcome const o = run({"-a", "127.0.100.9", "-l", "abc"});
    EXPECT_EQ(o.code, 1);
    EXPECT_FALSE(o.err.contains("Usage: "));
    EXPECT_TRUE(o.err.contains("Primary client failed to connect\n")) << o.err.constData();
    EXPECT_TRUE(o.err.contains("Failed to start MoviraServer\n")) << o.err.constData();
    // Shows the start stopped at the robot link, before the front-end listener was tried.
    EXPECT_FALSE(o.err.contains("Failed to start ClientListener"));
}

} // namespace

int main(int argc, char** argv)
{
    // Builds the application object once, before any test runs, so that all tests share it.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
