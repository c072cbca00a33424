// The torvadUR program as a process: its command line, and, as root in a
// network and mount namespace of its own, the whole driver with the sensor
// stand-in's pseudo-terminal as /dev/ttyUSB7 and the controller stand-in on
// the namespace's loopback.
//
// The namespace part re-runs this program as "unshare -m -n <this program>
// --inside <torvadUR>": inside, the loopback is brought up, an empty tmpfs
// covers /sys/class (the port listing then scans /dev), and a tmpfs /dev
// holds the usual device nodes, pts, ptmx and ttyUSB7 with the pty bound
// onto it. The unchanged binary finds the sensor there.
//
// Every program started here is tied to this process (tiedprocess.h) and
// ends with it, however it ends: unshare (without -f) becomes the inner run
// by exec, which keeps the tie, and the inner run ties torvadUR in turn.
#include "controllersim.h"
#include "sensorsim.h"
#include "testsupport.h"
#include "tiedprocess.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

QString const kProgram = QStringLiteral(TORVADUR_PATH);

struct ProgramRun
{
    int exitCode;
    QProcess::ExitStatus status;
    QByteArray out;
    QByteArray err;
};

ProgramRun runProgram(QString const& program, QStringList const& arguments, int timeoutMs = 20000)
{
    testsupport::TiedProcess p; // ends with this test, however it ends
    p.start(program, arguments);
    bool const finished = p.waitForStarted(10000) && p.waitForFinished(timeoutMs);
    if (!finished) {
        p.kill();
        p.waitForFinished(5000);
    }
    return {finished ? p.exitCode() : -100, p.exitStatus(), p.readAllStandardOutput(),
            p.readAllStandardError()};
}

// Whether programs started here report their output and exit code (under
// qemu-user QProcess does not: the child is not watched).
bool processesWork()
{
    ProgramRun const probe = runProgram(
        QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("echo probe; exit 3")});
    return probe.exitCode == 3 && probe.out == "probe\n";
}

#define SKIP_WITHOUT_PROCESSES()                                                                   \
    if (!processesWork()) {                                                                        \
        GTEST_SKIP() << "started programs report no exit code or output here (an emulator): "      \
                        "nothing is tested";                                                       \
    }

TEST(TorvadUrCommandLine, HelpVersionAndRejectedAddresses)
{
    SKIP_WITHOUT_PROCESSES();
    ProgramRun const help = runProgram(kProgram, {QStringLiteral("--help")});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.out.contains("-a, --address <ip address>  The IP address of the robot."))
        << help.out.toStdString();
    EXPECT_TRUE(help.out.contains("torvad.")) << help.out.toStdString();

    for (char const* version : {"--version", "-v"}) {
        ProgramRun const r = runProgram(kProgram, {QString::fromLatin1(version)});
        EXPECT_EQ(r.exitCode, 0) << version;
        EXPECT_EQ(r.out, QByteArray("torvad \n")) << version; // the name and an empty version
    }

    QByteArray const message =
        "robot IP address should be IPv4 protocoal, example : $ torvad -a 192.168.1.201";
    struct Case
    {
        QStringList arguments;
        QByteArray firstLine;
    };
    Case const cases[] = {
        {{"-a", "::1"}, message},
        {{"--address", "fe80::1"}, message},
        {{"-address", "robot.local"}, message},
        {{"--frobnicate"}, "Unknown option 'frobnicate'."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        ProgramRun const r = runProgram(kProgram, c.arguments);
        EXPECT_EQ(r.exitCode, 1);
        // The error, a blank line, then the help text, on standard error.
        EXPECT_TRUE(r.err.startsWith(c.firstLine + "\n\nUsage: ")) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains("The IP address of the robot."));
        EXPECT_TRUE(r.out.isEmpty());
    }
}

// ------------------------------------------------------- inside the namespace

int failures = 0;

void check(bool ok, std::string const& what)
{
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    std::fflush(stdout);
    if (!ok) {
        ++failures;
    }
}

bool loopbackUp()
{
    int const fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        return false;
    }
    ifreq request{};
    std::snprintf(request.ifr_name, IFNAMSIZ, "lo");
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return ok;
}

bool bindOnto(std::string const& from, std::string const& to, bool directory)
{
    if (directory) {
        ::mkdir(to.c_str(), 0755);
    } else {
        int const fd = ::open(to.c_str(), O_CREAT | O_WRONLY, 0644);
        if (fd < 0) {
            return false;
        }
        ::close(fd);
    }
    return ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

// A /dev of the device nodes a program needs, the host's pts, and the pty
// as ttyUSB7; an empty /sys/class.
bool makeDevices(std::string const& pty, std::string const& staging)
{
    ::mkdir(staging.c_str(), 0755);
    if (::mount("tmpfs", staging.c_str(), "tmpfs", 0, "mode=755") != 0) {
        return false;
    }
    for (char const* node : {"null", "zero", "full", "random", "urandom", "tty"}) {
        std::string const from = std::string("/dev/") + node;
        if (::access(from.c_str(), F_OK) == 0 && !bindOnto(from, staging + "/" + node, false)) {
            return false;
        }
    }
    if (!bindOnto("/dev/pts", staging + "/pts", true) ||
        ::symlink("pts/ptmx", (staging + "/ptmx").c_str()) != 0 ||
        !bindOnto(pty, staging + "/ttyUSB7", false)) {
        return false;
    }
    if (::mount(staging.c_str(), "/dev", nullptr, MS_MOVE, nullptr) != 0) {
        return false;
    }
    return ::mount("tmpfs", "/sys/class", "tmpfs", 0, "mode=755") == 0;
}

template <typename F>
bool waitUntil(F done, int timeoutMs)
{
    return testsupport::processEventsUntil(done, timeoutMs);
}

bool connectWithRetry(QTcpSocket& socket, quint16 port)
{
    QHostAddress const local(QStringLiteral("127.0.0.1"));
    return waitUntil(
        [&] {
            if (socket.state() == QAbstractSocket::ConnectedState) {
                return true;
            }
            socket.abort();
            socket.connectToHost(local, port);
            return socket.waitForConnected(200);
        },
        15000);
}

int runInside(int argc, char** argv)
{
    std::string const torvad = argv[2];
    sensorsim::SensorSim sensor;
    sensor.setIdentity(2, {'A', 'B', '2', 3, 1, 4}, {'F', 'X', 'Y', 0, 0, 42}, 2018);
    sensor.setWrench({1000, -1000, 0, 1000, 0, -500}, {100, 200, 300, 400, 500, 600});
    std::string error;
    if (!sensor.start(&error)) {
        std::printf("FAIL sensor stand-in: %s\n", error.c_str());
        return 2;
    }
    check(loopbackUp(), "loopback up");
    QTemporaryDir work;
    check(makeDevices(sensor.slavePath(), work.path().toStdString() + "/dev"), "devices in place");
    // The port check in the driver's working directory: every port is free.
    QFile fuser(work.filePath(QStringLiteral("fuser")));
    fuser.open(QIODevice::WriteOnly);
    fuser.write("#!/bin/sh\nexit 1\n");
    fuser.close();
    fuser.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    QCoreApplication app(argc, argv);
    controllersim::ControllerSim controller(QHostAddress(QStringLiteral("127.0.0.1")));
    check(controller.started(), "controller stand-in");
    controller.primary().setRobotType(1, 2);

    testsupport::TiedProcess driver;
    // A comma-decimal locale: QCoreApplication takes it from the environment.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("de_DE.UTF-8"));
    driver.setProcessEnvironment(environment);
    driver.setWorkingDirectory(work.path());
    driver.setProcessChannelMode(QProcess::SeparateChannels);
    driver.start(QString::fromStdString(torvad),
                 {QStringLiteral("-a"), QStringLiteral("127.0.0.1")});
    check(driver.waitForStarted(10000), "torvadUR started");

    QTcpSocket events;
    QTcpSocket stream;
    QTcpSocket commands;
    check(connectWithRetry(events, 63349), "event port");
    check(connectWithRetry(stream, 63351), "stream port");
    check(connectWithRetry(commands, 63350), "command port");
    QByteArray eventBytes;
    QByteArray streamBytes;
    QByteArray replies;
    QObject context; // the lambdas below end with it, before the locals they use
    QObject::connect(&events, &QTcpSocket::readyRead, &context,
                     [&] { eventBytes += events.readAll(); });
    QObject::connect(&stream, &QTcpSocket::readyRead, &context,
                     [&] { streamBytes += stream.readAll(); });
    QObject::connect(&commands, &QTcpSocket::readyRead, &context,
                     [&] { replies += commands.readAll(); });

    check(waitUntil([&] { return eventBytes.contains("100\n"); }, 30000),
          "event 100: the sensor was found on /dev/ttyUSB7");
    check(waitUntil([&] { return eventBytes.contains("200\n"); }, 10000),
          "event 200: RTDE connected");
    check(waitUntil([&] { return streamBytes.count(')') >= 5; }, 10000), "stream lines");
    check(streamBytes.startsWith(
              "(10.000000 , -10.000000 , 0.000000 , 1.000000 , 0.000000 , -0.500000)"),
          "the line: " + streamBytes.left(80).toStdString());
    commands.write("GET FWVCURRENT STATE");
    bool const replied = waitUntil([&] { return replies.size() >= 21; }, 10000);
    check(replied && replies == "AB2-3.1.4VK_STATE_RUN", "replies: " + replies.toStdString());
    check(waitUntil([&] { return !controller.rtde().inputPackages(1).empty(); }, 10000),
          "RTDE receives the wrench");

    ::kill(pid_t(driver.processId()), SIGTERM);
    bool const ended = driver.waitForFinished(10000);
    check(ended && driver.exitStatus() == QProcess::NormalExit && driver.exitCode() == 0,
          "SIGTERM: exit code " + std::to_string(driver.exitCode()));
    QByteArray const log = driver.readAllStandardError() + driver.readAllStandardOutput();
    check(log.contains("STARTING DRIVER"), "start banner");
    if (!ended) {
        driver.kill();
        driver.waitForFinished(5000);
    }

    // A port that is taken ends the start-up with a fatal line.
    QTcpServer squatter;
    check(squatter.listen(QHostAddress::Any, 63351), "port 63351 taken");
    testsupport::TiedProcess second;
    second.setWorkingDirectory(work.path());
    second.start(QString::fromStdString(torvad), QStringList());
    bool const secondEnded = second.waitForFinished(20000);
    QByteArray const secondLog = second.readAllStandardError();
    check(secondEnded && (second.exitStatus() == QProcess::CrashExit || second.exitCode() != 0) &&
              secondLog.contains("Unable to start the server on port 63351"),
          "a taken port: " + secondLog.right(200).toStdString());
    if (!secondEnded) {
        second.kill();
        second.waitForFinished(5000);
    }
    return failures == 0 ? 0 : 1;
}

TEST(TorvadUrProcess, FindsTheSensorStreamsAnswersAndEndsOnSigterm)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root for its own network and mount namespaces (unshare -m -n)";
    }
    SKIP_WITHOUT_PROCESSES();
    // Whether the namespaces can be made here at all (a container without
    // the rights cannot), asked apart from the run: what the run itself
    // prints is the driver's, and never a reason to skip.
    QStringList const namespaces = {QStringLiteral("-m"), QStringLiteral("-n"),
                                    QStringLiteral("--propagation"), QStringLiteral("private")};
    ProgramRun const probe = runProgram(QStringLiteral("unshare"),
                                        namespaces + QStringList{QStringLiteral("/bin/true")});
    if (probe.exitCode != 0) {
        GTEST_SKIP() << "no namespaces here (unshare -m -n): exit " << probe.exitCode << "\n"
                     << probe.err.toStdString();
    }
    QString const self = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
    ProgramRun const r =
        runProgram(QStringLiteral("unshare"),
                   namespaces + QStringList{self, QStringLiteral("--inside"), kProgram}, 120000);
    std::string const out = r.out.toStdString();
    EXPECT_EQ(r.exitCode, 0) << out << "\n" << r.err.right(4000).toStdString();
    EXPECT_FALSE(r.out.contains("FAIL")) << out;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && std::string(argv[1]) == "--inside") {
        return runInside(argc, argv);
    }
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
