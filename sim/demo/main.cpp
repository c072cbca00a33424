// movira-demo: the system's main job on a machine without a robot.
//
// In a network namespace of its own (only loopback, brought up here), it
// starts the controller stand-in (UR5, G3) and the sensor stand-in on a
// pseudo-terminal in this process, then the real torvadUR (in a private
// mount namespace where the pseudo-terminal is /dev/ttyUSB7, through
// with-private-dev) and the real moviraserver. It turns hand guiding on
// ("SET VELTRA ON" on 63355), applies a scripted sequence of pushes and
// twists at the sensor, turns hand guiding off, stops both programs and
// prints what happened: the states on the status line (63356) and, for each
// push, how the flange moved, the limits it kept and what the driver
// streamed on 63351 meanwhile. The trace (time, state, wrench applied,
// joints, flange pose, wrench streamed) goes to a CSV file. Every wait is
// bounded: a program that does not reach its state in time ends the run
// with a message and its log's last lines. Nothing is left running.
//
// Exit codes: 0 the run went through and the driver streamed every push
// (with --require-motion: and every push moved the flange along its
// direction), 1 it failed, 77 it cannot run here
// (not root, or no namespace can be made).

#include "childprocess.h"
#include "controllersim.h"
#include "flangekinematics.h"
#include "pushmotion.h"
#include "sensorsim.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using demo::ChildProcess;
using demo::ur5FlangePose;

constexpr int kSkipped = 77;

volatile std::sig_atomic_t interrupted = 0;
void onInterrupt(int)
{
    interrupted = 1;
}

struct Options
{
    std::string moviraserver;
    std::string torvadur;
    std::string privateDev;
    std::string trace;
    std::string runDir;
    bool brief = false;
    bool requireMotion = false;
    double timeScale = 1.0;
};

void usage(FILE* to)
{
    std::fprintf(
        to,
        "usage: movira-demo --moviraserver PATH --torvadur PATH --private-dev PATH\n"
        "                   [--trace FILE] [--run-dir DIR] [--brief] [--require-motion]\n"
        "                   [--time-scale F]\n"
        "  --trace FILE       the run's CSV trace (default: <run folder>/trace.csv)\n"
        "  --run-dir DIR      folder for the programs' logs (default: a new /tmp/movira-run-*)\n"
        "  --brief            two pushes and one twist instead of the whole sequence\n"
        "  --require-motion   fail unless every push moved the flange along its direction\n"
        "  --time-scale F     multiply every time-out by F (loaded machines)\n"
        "Runs as root: it makes a network namespace of its own and, for the driver,\n"
        "a mount namespace; exit code 77 where it cannot.\n");
}

std::optional<Options> parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string const a = argv[i];
        bool const hasValue = i + 1 < argc;
        if (a == "--moviraserver" && hasValue) {
            o.moviraserver = argv[++i];
        } else if (a == "--torvadur" && hasValue) {
            o.torvadur = argv[++i];
        } else if (a == "--private-dev" && hasValue) {
            o.privateDev = argv[++i];
        } else if (a == "--trace" && hasValue) {
            o.trace = argv[++i];
        } else if (a == "--run-dir" && hasValue) {
            o.runDir = argv[++i];
        } else if (a == "--time-scale" && hasValue) {
            o.timeScale = std::atof(argv[++i]);
            if (!(o.timeScale >= 1.0 && o.timeScale <= 100.0)) {
                return std::nullopt;
            }
        } else if (a == "--brief") {
            o.brief = true;
        } else if (a == "--require-motion") {
            o.requireMotion = true;
        } else {
            return std::nullopt;
        }
    }
    if (o.moviraserver.empty() || o.torvadur.empty() || o.privateDev.empty()) {
        return std::nullopt;
    }
    return o;
}

// Loopback of a fresh network namespace starts down.
bool bringLoopbackUp(std::string* error)
{
    int const fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::strerror(errno);
        return false;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (ok) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        ok = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    if (!ok) {
        *error = std::strerror(errno);
    }
    ::close(fd);
    return ok;
}

std::string readFile(std::string const& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Processes other than this one in this process's network namespace: only
// what this run started (and what those started) can be there.
std::vector<std::pair<pid_t, std::string>> othersInThisNetworkNamespace()
{
    std::vector<std::pair<pid_t, std::string>> found;
    struct stat own
    {
    };
    if (::stat("/proc/self/ns/net", &own) != 0) {
        return found;
    }
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return found;
    }
    pid_t const self = ::getpid();
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        long const pid = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == self) {
            continue;
        }
        std::string const base = std::string("/proc/") + entry->d_name;
        struct stat ns
        {
        };
        if (::stat((base + "/ns/net").c_str(), &ns) != 0 || ns.st_ino != own.st_ino ||
            ns.st_dev != own.st_dev) {
            continue;
        }
        // Threads of this process are listed under its own entry only.
        std::string name = readFile(base + "/comm");
        while (!name.empty() && name.back() == '\n') {
            name.pop_back();
        }
        found.emplace_back(static_cast<pid_t>(pid), name);
    }
    ::closedir(proc);
    return found;
}

// "yes" when `value` keeps to `cap`, reaching it included.
char const* within(double value, double cap)
{
    return value <= cap * (1.0 + 1e-4) ? "yes" : "NO";
}

std::string fixed(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

bool isExecutable(std::string const& path)
{
    return ::access(path.c_str(), X_OK) == 0;
}

char const* const kStateNames[] = {"ON_INIT",
                                   "ON_READY",
                                   "READY",
                                   "ON_START_RTDE",
                                   "WAITING_FOR_RTDE",
                                   "WAITING_FOR_ACCEPTABLE_WRENCH",
                                   "WAITING_FOR_ROBOT_PROGRAM",
                                   "ACTIVE"};

std::string stateName(int state)
{
    if (state >= 0 && state < 8) {
        return kStateNames[state];
    }
    return "state " + std::to_string(state);
}

// One scripted push or twist at the sensor: ramps up, holds, ramps down,
// then a rest with no wrench.
struct Push
{
    std::string name;
    std::array<double, 6> wrench; // N, N m in the sensor's frame
    double ramp;                  // s, up and down each
    double hold;                  // s
    double rest;                  // s
    double duration() const { return 2 * ramp + hold + rest; }
    bool isTwist() const { return wrench[0] == 0 && wrench[1] == 0 && wrench[2] == 0; }
    Eigen::Vector3d direction() const
    {
        Eigen::Vector3d v = isTwist() ? Eigen::Vector3d(wrench[3], wrench[4], wrench[5])
                                      : Eigen::Vector3d(wrench[0], wrench[1], wrench[2]);
        return v.normalized();
    }
    std::array<double, 6> at(double t) const
    {
        double f = 0.0;
        if (t < 0.0 || t > 2 * ramp + hold) {
            f = 0.0;
        } else if (t < ramp) {
            f = t / ramp;
        } else if (t < ramp + hold) {
            f = 1.0;
        } else {
            f = (2 * ramp + hold - t) / ramp;
        }
        std::array<double, 6> w{};
        for (std::size_t k = 0; k < 6; ++k) {
            w[k] = f * wrench[k];
        }
        return w;
    }
};

std::vector<Push> script(bool brief)
{
    double const ramp = 0.25;
    double const hold = brief ? 0.8 : 1.2;
    double const rest = 0.8;
    double const force = 15.0;
    double const torque = 1.5;
    if (brief) {
        return {{"push +x", {force, 0, 0, 0, 0, 0}, ramp, hold, rest},
                {"push -z", {0, 0, -force, 0, 0, 0}, ramp, hold, rest},
                {"twist +z", {0, 0, 0, 0, 0, torque}, ramp, hold, rest}};
    }
    return {{"push +x", {force, 0, 0, 0, 0, 0}, ramp, hold, rest},
            {"push -x", {-force, 0, 0, 0, 0, 0}, ramp, hold, rest},
            {"push +y", {0, force, 0, 0, 0, 0}, ramp, hold, rest},
            {"push -y", {0, -force, 0, 0, 0, 0}, ramp, hold, rest},
            {"push +z", {0, 0, force, 0, 0, 0}, ramp, hold, rest},
            {"push -z", {0, 0, -force, 0, 0, 0}, ramp, hold, rest},
            {"twist +z", {0, 0, 0, 0, 0, torque}, ramp, hold, rest},
            {"twist -z", {0, 0, 0, 0, 0, -torque}, ramp, hold, rest},
            {"twist +x", {0, 0, 0, torque, 0, 0}, ramp, hold, rest}};
}

// A pose of a UR5 away from its singularities.
std::array<double, 6> const kHome = {0.1, -1.2, 1.4, -1.6, -1.5, 0.2};

class Run
{
public:
    explicit Run(Options options) : opt(std::move(options)) {}

    int exec()
    {
        bool ok = setUp() && startDriver() && startServer() && guide();
        stopEverything();
        // Both programs end on SIGTERM with exit code 0.
        for (ChildProcess const* p : {&driver, &server}) {
            if (ok && (p->endedBySignal() || p->exitCode() != 0)) {
                ok = fail(nameOf(*p) + " ended with " + p->howItEnded() + " when stopped", p);
            }
        }
        if (skipped) {
            std::printf("skipped: %s\n", failure.c_str());
            return kSkipped;
        }
        writeTrace();
        printSummary(ok);
        if (!ok || !leftovers.empty()) {
            return 1;
        }
        if (unstreamed > 0) {
            std::printf("FAILED: torvadUR's stream did not carry %d of the pushes\n", unstreamed);
            return 1;
        }
        if (opt.requireMotion && followed < static_cast<int>(pushes.size())) {
            std::printf("FAILED: %d of %zu pushes did not move the flange along their direction\n",
                        static_cast<int>(pushes.size()) - followed, pushes.size());
            return 1;
        }
        return 0;
    }

private:
    int scaled(int ms) const { return static_cast<int>(ms * opt.timeScale); }
    double now() const { return clock.nsecsElapsed() * 1e-9; }

    bool fail(std::string const& message, ChildProcess const* program = nullptr)
    {
        failure = message;
        if (program && program->started()) {
            failure += "\n  " + program->logPath() + " ends with:\n" + program->logTail(15);
        }
        return false;
    }

    // Runs the event loop until `done` holds; false when `timeoutMs` passes
    // first, a started program ends, or the run is interrupted (with the
    // reason in `failure`).
    bool waitFor(std::function<bool()> const& done, int timeoutMs, std::string const& what)
    {
        QElapsedTimer waited;
        waited.start();
        while (!done()) {
            if (interrupted) {
                return fail("interrupted while waiting for " + what);
            }
            for (ChildProcess* p : {&driver, &server}) {
                if (p->started() && !p->running()) {
                    return fail(nameOf(*p) + " ended (" + p->howItEnded() + ") while waiting for " +
                                    what,
                                p);
                }
            }
            if (waited.elapsed() > timeoutMs) {
                return fail("time-out after " + std::to_string(timeoutMs / 1000.0).substr(0, 4) +
                                " s waiting for " + what,
                            waitingOn);
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            QThread::msleep(1);
        }
        return true;
    }

    std::string nameOf(ChildProcess const& p) const
    {
        return &p == &driver ? "torvadUR" : "moviraserver";
    }

    bool setUp()
    {
        clock.start();
        pushes = script(opt.brief);
        if (opt.runDir.empty()) {
            char folder[] = "/tmp/movira-run-XXXXXX";
            if (::mkdtemp(folder) == nullptr) {
                return fail(std::string("cannot make a run folder: ") + std::strerror(errno));
            }
            opt.runDir = folder;
        } else if (::mkdir(opt.runDir.c_str(), 0755) != 0 && errno != EEXIST) {
            return fail("cannot make " + opt.runDir + ": " + std::strerror(errno));
        }
        if (opt.trace.empty()) {
            opt.trace = opt.runDir + "/trace.csv";
        }
        // The controller root folder the server reads its calibration and
        // safety files from: empty, so the robot type's defaults hold.
        ::mkdir((opt.runDir + "/urroot").c_str(), 0755);
        // The driver asks "./fuser /dev/<port>" whether a port is busy (exit
        // code 0: busy). Here only the sensor stand-in's line exists, and
        // nothing else holds it.
        std::string const fuser = opt.runDir + "/fuser";
        {
            std::ofstream out(fuser);
            out << "#!/bin/sh\n# No other program holds the sensor stand-in's line.\nexit 1\n";
        }
        ::chmod(fuser.c_str(), 0755);
        for (auto const& [name, path] :
             {std::pair<char const*, std::string*>{"moviraserver", &opt.moviraserver},
              {"torvadUR", &opt.torvadur},
              {"with-private-dev", &opt.privateDev}}) {
            char* absolute = ::realpath(path->c_str(), nullptr);
            if (absolute == nullptr || !isExecutable(absolute)) {
                std::free(absolute);
                return fail(std::string(name) + " is not there to run: " + *path +
                            " (not built yet?)");
            }
            *path = absolute; // the driver runs in the run folder
            std::free(absolute);
        }

        sim = std::make_unique<controllersim::ControllerSim>(QHostAddress(QHostAddress::LocalHost));
        if (!sim->started()) {
            return fail("the controller stand-in cannot listen on 127.0.0.1");
        }
        sim->primary().setRobotType(1, 2); // UR5, G3
        setJoints(kHome);
        // Every target the stand-in executes, timed by its servo cycles: the
        // push measures come from these, exact per 8 ms period.
        sim->programs().setArmObserver([this](int cycle, std::array<double, 6> const& q) {
            if (cycle <= 0) {
                return;
            }
            demo::TraceSample s;
            s.q = q;
            s.flange = ur5FlangePose(q);
            std::lock_guard<std::mutex> lock(servoMutex);
            if (servoOffset < 0.0) {
                servoOffset = now() - cycle * 0.008;
            }
            s.time = servoOffset + cycle * 0.008;
            servoTrace.push_back(s);
        });

        sensor = std::make_unique<sensorsim::SensorSim>();
        std::string error;
        if (!sensor->start(&error)) {
            return fail("the sensor stand-in cannot start: " + error);
        }
        sensor->setIdentity(2, {'A', 'B', '2', 3, 1, 4}, {'F', 'X', 'Y', 0, 0, 42}, 2018);
        sensor->setWrench({}, {});

        sampler.setTimerType(Qt::PreciseTimer);
        sampler.setInterval(8);
        QObject::connect(&sampler, &QTimer::timeout, [this] { sample(); });
        sampler.start();
        return true;
    }

    // The arm at rest at `q`, as the controller reports it.
    void setJoints(std::array<double, 6> const& q)
    {
        sim->programs().placeArm(q);
        reportPose(ur5FlangePose(q));
    }

    // The stand-in reports the TCP pose on RTDE itself; the primary
    // interface's (which the driver reads for zeroing) is set here.
    void reportPose(demo::FlangePose const& flange) { sim->primary().setTcpPose(flange.asPose()); }

    // Keeps the last complete stream line "(f1 , f2 , ... , f6)" of what
    // arrived; the rest waits for the next read.
    void readStream()
    {
        static QRegularExpression const frame(QStringLiteral(
            "\\((-?\\d+\\.\\d+) , (-?\\d+\\.\\d+) , (-?\\d+\\.\\d+) , (-?\\d+\\.\\d+) , "
            "(-?\\d+\\.\\d+) , (-?\\d+\\.\\d+)\\)"));
        streamBuffer += QString::fromLatin1(stream.readAll());
        int end = -1;
        auto matches = frame.globalMatch(streamBuffer);
        while (matches.hasNext()) {
            auto const m = matches.next();
            for (int k = 0; k < 6; ++k) {
                streamedWrench[std::size_t(k)] = m.captured(k + 1).toDouble();
            }
            end = m.capturedEnd();
        }
        if (end >= 0) {
            streamBuffer.remove(0, end);
        }
        if (streamBuffer.size() > 4096) {
            streamBuffer.clear(); // no frame in that much text: start again
        }
    }

    void sample()
    {
        readStatus();
        readStream();
        demo::TraceSample s;
        s.time = now();
        auto const state = sim->primary().state();
        for (std::size_t j = 0; j < 6; ++j) {
            s.q[j] = state.joints[j].qActual;
        }
        s.flange = ur5FlangePose(s.q);
        if (s.q != lastQ) {
            reportPose(s.flange);
            lastQ = s.q;
        }
        if (scriptStart >= 0.0) {
            double t = s.time - scriptStart;
            for (auto const& p : pushes) {
                if (t < p.duration()) {
                    s.wrench = p.at(t);
                    break;
                }
                t -= p.duration();
            }
        }
        if (s.wrench != lastWrench) {
            std::array<std::int16_t, 6> raw{};
            for (std::size_t k = 0; k < 6; ++k) {
                raw[k] =
                    static_cast<std::int16_t>(std::lround(s.wrench[k] * (k < 3 ? 100.0 : 1000.0)));
            }
            sensor->setWrench(raw, raw);
            lastWrench = s.wrench;
        }
        s.state = serverState;
        s.streamed = streamedWrench;
        trace.push_back(s);
    }

    bool startDriver()
    {
        std::string error;
        // Whether a mount namespace can be made here at all.
        {
            ChildProcess probe;
            if (!probe.start(
                    {opt.privateDev, "--tty", "ttyUSB7=" + sensor->slavePath(), "--", "/bin/true"},
                    opt.runDir + "/private-dev-probe.log", &error)) {
                return fail(error);
            }
            if (!waitFor([&] { return !probe.running(); }, scaled(5000),
                         "the private /dev probe")) {
                return false;
            }
            if (probe.exitCode() == 126) {
                skipped = true;
                return fail("cannot give the driver a private /dev:\n" + probe.logTail(3));
            }
            if (probe.endedBySignal() || probe.exitCode() != 0) {
                return fail("the private /dev probe ended with " + probe.howItEnded(), &probe);
            }
        }
        waitingOn = &driver;
        std::vector<std::string> const argv = {
            opt.privateDev, "--tty",    "ttyUSB7=" + sensor->slavePath(),
            "--chdir",      opt.runDir, "--",
            opt.torvadur,   "-a",       "127.0.0.1"};
        if (!driver.start(argv, opt.runDir + "/torvadUR.log", &error)) {
            return fail(error);
        }
        if (!waitFor([this] { return sensor->streaming(); }, scaled(30000),
                     "torvadUR to find the sensor on /dev/ttyUSB7 and start its stream")) {
            return false;
        }
        milestones.emplace_back(now(), "torvadUR streams the sensor");
        // The driver's wrench stream, as a client of port 63351 sees it.
        QElapsedTimer retry;
        if (!waitFor(
                [&] {
                    if (stream.state() == QAbstractSocket::ConnectedState) {
                        return true;
                    }
                    if (stream.state() == QAbstractSocket::UnconnectedState &&
                        (!retry.isValid() || retry.elapsed() > 200)) {
                        retry.start();
                        stream.connectToHost(QHostAddress(QHostAddress::LocalHost), 63351);
                    }
                    return false;
                },
                scaled(10000), "torvadUR's wrench stream on port 63351")) {
            return false;
        }
        return true;
    }

    bool startServer()
    {
        waitingOn = &server;
        std::string error;
        std::vector<std::string> const argv = {opt.moviraserver, "-a", "127.0.0.1",           "-f",
                                               "127.0.0.1",      "-u", opt.runDir + "/urroot"};
        if (!server.start(argv, opt.runDir + "/moviraserver.log", &error)) {
            return fail(error);
        }
        QElapsedTimer retry;
        if (!waitFor(
                [&] {
                    if (status.state() == QAbstractSocket::ConnectedState) {
                        return true;
                    }
                    if (status.state() == QAbstractSocket::UnconnectedState &&
                        (!retry.isValid() || retry.elapsed() > 200)) {
                        retry.start();
                        status.connectToHost(QHostAddress(QHostAddress::LocalHost), 63356);
                    }
                    return false;
                },
                scaled(20000), "moviraserver's status line on port 63356")) {
            return false;
        }
        if (!waitFor([this] { return serverState == 2; }, scaled(40000),
                     "moviraserver to become READY (last status: " + lastStatusText() + ")")) {
            return false;
        }
        milestones.emplace_back(now(), "moviraserver READY");
        return true;
    }

    std::string lastStatusText() const { return lastStatus.empty() ? "none" : lastStatus; }

    void readStatus()
    {
        static QRegularExpression const field(QStringLiteral("\"STATE\": (-?\\d+)"));
        static QRegularExpression const stage(QStringLiteral("\"INIT_STAGE\": (-?\\d+)"));
        while (status.canReadLine()) {
            QByteArray const line = status.readLine().trimmed();
            auto const m = field.match(QString::fromUtf8(line));
            if (!m.hasMatch()) {
                continue;
            }
            lastStatus = line.toStdString();
            int const state = m.captured(1).toInt();
            auto const st = stage.match(QString::fromUtf8(line));
            int const initStage = st.hasMatch() ? st.captured(1).toInt() : -1;
            if (state != serverState || initStage != serverInitStage) {
                states.push_back({now(), state, initStage});
            }
            serverState = state;
            serverInitStage = initStage;
        }
    }

    bool command(QByteArray const& text)
    {
        if (commands.state() != QAbstractSocket::ConnectedState) {
            commands.connectToHost(QHostAddress(QHostAddress::LocalHost), 63355);
            if (!waitFor([this] { return commands.state() == QAbstractSocket::ConnectedState; },
                         scaled(5000), "the command port 63355")) {
                return false;
            }
        }
        commands.write(text + "\n");
        QByteArray reply;
        QByteArray const expected = text + " DONE\n";
        if (!waitFor(
                [&] {
                    reply += commands.readAll();
                    return reply.contains('\n');
                },
                scaled(5000), "the reply to \"" + text.toStdString() + "\"")) {
            return false;
        }
        if (reply != expected) {
            return fail("\"" + text.toStdString() + "\" got the reply \"" +
                            reply.trimmed().toStdString() + "\"",
                        &server);
        }
        return true;
    }

    bool guide()
    {
        waitingOn = &server;
        if (!command("SET VELTRA ON")) {
            return false;
        }
        if (!waitFor([this] { return serverState == 7; }, scaled(10000),
                     "hand guiding to become ACTIVE after \"SET VELTRA ON\" (last status: " +
                         lastStatusText() + ")")) {
            return false;
        }
        milestones.emplace_back(now(), "hand guiding ACTIVE");

        double total = 0.0;
        for (auto const& p : pushes) {
            total += p.duration();
        }
        scriptStart = now();
        bool stayedActive = true;
        if (!waitFor(
                [&] {
                    if (serverState != 7 && stayedActive) {
                        stayedActive = false;
                        milestones.emplace_back(now(), "left ACTIVE during the pushes");
                    }
                    return now() - scriptStart > total;
                },
                scaled(static_cast<int>(total * 1000)) + 5000, "the scripted pushes to end")) {
            return false;
        }
        scriptEnd = now();

        if (!command("SET VELTRA OFF")) {
            return false;
        }
        if (!waitFor([this] { return serverState == 2; }, scaled(5000),
                     "moviraserver to return to READY after \"SET VELTRA OFF\"")) {
            return false;
        }
        milestones.emplace_back(now(), "moviraserver READY again");
        if (!waitFor([this] { return !sim->programs().programRunning(); }, scaled(3000),
                     "the robot program to stop")) {
            return false;
        }
        // A few more status lines, so that the trace ends at rest.
        waitFor([this] { return now() - milestones.back().first > 0.3; }, 2000,
                "the end of the run");
        return true;
    }

    void stopEverything()
    {
        sampler.stop();
        status.abort();
        commands.abort();
        stream.abort();
        // The server first: it would take the driver's loss for a fault.
        for (ChildProcess* p : {&server, &driver}) {
            if (p->started() && p->running()) {
                bool const onItsOwn = p->stop(scaled(5000));
                if (!onItsOwn) {
                    stopNotes.push_back(nameOf(*p) + " did not end within " +
                                        std::to_string(scaled(5000) / 1000) +
                                        " s of SIGTERM and was killed");
                }
            }
        }
        if (sim) {
            runs = sim->programs().runs();
            auto& rtde = sim->rtde();
            for (int session = 1; session <= rtde.sessionCount(); ++session) {
                std::string line = "RTDE session " + std::to_string(session) + ":";
                auto const join = [](std::vector<std::string> const& names) {
                    std::string text;
                    for (auto const& n : names) {
                        text += (text.empty() ? "" : ",") + n;
                    }
                    return text;
                };
                auto const outputs = rtde.outputRecipe(session);
                // A session gives up its input recipe when it ends; its
                // packages stay on record.
                auto const packages = rtde.inputPackages(session);
                std::vector<std::string> inputs;
                double largestForce = 0.0;
                for (auto const& package : packages) {
                    for (auto const& [name, value] : package.values) {
                        if (inputs.size() < package.values.size()) {
                            inputs.push_back(name);
                        }
                        QVariantList const v = value.toList();
                        if (v.size() >= 3) {
                            largestForce = std::max(largestForce,
                                                    std::sqrt(v[0].toDouble() * v[0].toDouble() +
                                                              v[1].toDouble() * v[1].toDouble() +
                                                              v[2].toDouble() * v[2].toDouble()));
                        }
                    }
                }
                if (!outputs.empty()) {
                    line += " outputs " + join(outputs) + ", " +
                            std::to_string(rtde.dataPackagesSent(session)) + " data packages sent;";
                }
                if (!packages.empty()) {
                    line += " inputs " + join(inputs) + ", " + std::to_string(packages.size()) +
                            " input packages received (largest force " + fixed(largestForce, 2) +
                            " N);";
                }
                if (outputs.empty() && packages.empty()) {
                    line += " no recipe;";
                }
                rtdeNotes.push_back(line);
            }
        }
        if (sensor) {
            sensor->stop();
        }
        sensor.reset();
        sim.reset();
        // Whatever the programs started and left behind: ended by its id.
        for (auto const& [pid, name] : othersInThisNetworkNamespace()) {
            leftovers.push_back(name + " (pid " + std::to_string(pid) + ")");
            ::kill(pid, SIGKILL);
        }
    }

    void writeTrace()
    {
        std::ofstream out(opt.trace);
        if (!out) {
            traceNote = "cannot write " + opt.trace;
            return;
        }
        out << "time_s,state,fx_N,fy_N,fz_N,tx_Nm,ty_Nm,tz_Nm,q1_rad,q2_rad,q3_rad,q4_rad,q5_rad,"
               "q6_rad,"
               "x_m,y_m,z_m,rx_rad,ry_rad,rz_rad,stream_fx_N,stream_fy_N,stream_fz_N,stream_tx_Nm,"
               "stream_ty_Nm,"
               "stream_tz_Nm\n";
        char buffer[512];
        for (auto const& s : trace) {
            auto const p = s.flange.asPose();
            std::snprintf(buffer, sizeof buffer,
                          "%.4f,%d,%.3f,%.3f,%.3f,%.4f,%.4f,%.4f,%.6f,%.6f,%.6f,%.6f,%.6f,%.6f,"
                          "%.6f,%.6f,%.6f,%.6f,%.6f,%.6f,%.3f,%.3f,%.3f,%.4f,%.4f,%.4f\n",
                          s.time, s.state, s.wrench[0], s.wrench[1], s.wrench[2], s.wrench[3],
                          s.wrench[4], s.wrench[5], s.q[0], s.q[1], s.q[2], s.q[3], s.q[4], s.q[5],
                          p[0], p[1], p[2], p[3], p[4], p[5], s.streamed[0], s.streamed[1],
                          s.streamed[2], s.streamed[3], s.streamed[4], s.streamed[5]);
            out << buffer;
        }
    }

    void printSummary(bool ok)
    {
        std::printf(
            "\n== movira-demo: moviraserver and torvadUR against the controller stand-in (UR5, "
            "G3)\n"
            "   and the sensor stand-in on a pseudo-terminal (the driver's /dev/ttyUSB7)\n");
        std::printf("   run folder: %s (torvadUR.log, moviraserver.log)\n", opt.runDir.c_str());
        for (auto const& [t, what] : milestones) {
            std::printf("   %6.2f s  %s\n", t, what.c_str());
        }

        std::printf("\n== States on the status line (port 63356)\n");
        for (auto const& s : states) {
            std::printf("   %6.2f s  %-34s INIT_STAGE %d\n", s.time,
                        (stateName(s.state) + " (" + std::to_string(s.state) + ")").c_str(),
                        s.initStage);
        }
        if (states.empty()) {
            std::printf("   none received\n");
        }

        if (scriptStart >= 0.0) {
            printPushes();
        }

        std::printf("\n== Programs\n");
        std::printf("   torvadUR:     %s\n", driver.howItEnded().c_str());
        std::printf("   moviraserver: %s\n", server.howItEnded().c_str());
        for (auto const& note : stopNotes) {
            std::printf("   %s\n", note.c_str());
        }
        for (auto const& left : leftovers) {
            std::printf("   left behind by the programs and ended: %s\n", left.c_str());
        }
        for (std::size_t i = 0; i < runs.size(); ++i) {
            auto const& r = runs[i];
            std::printf("   robot program %zu: %s, %d requests, %d answers accepted, ended: %s\n",
                        i + 1, r.linked ? "linked to 63354" : "never linked", r.requestsSent,
                        r.answersAccepted, r.ended ? r.endReason.c_str() : "no");
        }
        if (runs.empty()) {
            std::printf("   no robot program was sent\n");
        }
        for (auto const& note : rtdeNotes) {
            std::printf("   %s\n", note.c_str());
        }

        std::printf("\n== Trace: %s (%zu rows: time, state, wrench applied, joints, flange pose, "
                    "wrench streamed by torvadUR)\n",
                    traceNote.empty() ? opt.trace.c_str() : traceNote.c_str(), trace.size());
        if (ok) {
            std::printf("== Result: every program reached its states; %d of %zu pushes moved the "
                        "flange along "
                        "their direction; %s\n",
                        followed, pushes.size(),
                        leftovers.empty() ? "nothing left running"
                                          : "processes were left behind (above)");
        } else {
            std::printf("== FAILED: %s\n== Everything started was stopped.\n", failure.c_str());
        }
        std::fflush(stdout);
    }

    void printPushes()
    {
        demo::JointLimits const limits =
            demo::limitsFromServerLog(readFile(opt.runDir + "/moviraserver.log"));
        std::printf("\n== Pushes at the sensor; the flange's motion in its own frame at the push's "
                    "start\n");
        if (limits.known) {
            std::printf("   joint limits from the server's log: %.1f..%.1f deg, speed %.1f deg/s "
                        "(joint 1)\n",
                        limits.minimum[0] * 180 / M_PI, limits.maximum[0] * 180 / M_PI,
                        limits.speed[0] * 180 / M_PI);
        } else {
            std::printf("   (the server's log names no joint limits: position and speed limits not "
                        "checked)\n");
        }
        std::vector<demo::TraceSample> executed;
        {
            std::lock_guard<std::mutex> lock(servoMutex);
            executed = servoTrace;
        }
        double t = scriptStart;
        followed = 0;
        int index = 0;
        for (auto const& p : pushes) {
            ++index;
            // The push and half of the rest after it, while the arm comes to rest.
            double const from = t;
            double const to = t + 2 * p.ramp + p.hold + p.rest / 2;
            t += p.duration();
            if (from > scriptEnd) {
                break;
            }
            // From just before the push, where the arm is at rest.
            demo::PushMotion const m = demo::measurePush(executed, from - 0.05, to, limits);
            Eigen::Vector3d const dir = p.direction();
            double const magnitude =
                p.isTwist() ? dir.dot(Eigen::Vector3d(p.wrench[3], p.wrench[4], p.wrench[5]))
                            : dir.dot(Eigen::Vector3d(p.wrench[0], p.wrench[1], p.wrench[2]));
            bool along = false;
            if (p.isTwist()) {
                double const alongness = m.rotationAngle > 0 ? m.rotationAxis.dot(dir) : 0.0;
                along = m.rotationAngle > 1.0 * M_PI / 180 && alongness > 0.8;
                std::printf("   %d %-9s %4.1f N m, %.2f s: turned %6.2f deg about (%+.2f, %+.2f, "
                            "%+.2f), %+.2f "
                            "along the twist; peak %.3f rad/s%s\n",
                            index, p.name.c_str(), magnitude, 2 * p.ramp + p.hold,
                            m.rotationAngle * 180 / M_PI, m.rotationAxis.x(), m.rotationAxis.y(),
                            m.rotationAxis.z(), alongness, m.peakAngularSpeed,
                            along ? "" : "  NOT FOLLOWED");
            } else {
                Eigen::Vector3d const unit = m.distance > 0
                                                 ? Eigen::Vector3d(m.displacement / m.distance)
                                                 : Eigen::Vector3d::Zero();
                double const alongness = unit.dot(dir);
                along = m.distance > 0.002 && alongness > 0.8;
                std::printf("   %d %-9s %4.1f N,   %.2f s: moved %6.1f mm along (%+.2f, %+.2f, "
                            "%+.2f), %+.2f "
                            "along the push; peak %.1f mm/s%s\n",
                            index, p.name.c_str(), magnitude, 2 * p.ramp + p.hold,
                            m.distance * 1000, unit.x(), unit.y(), unit.z(), alongness,
                            m.peakSpeed * 1000, along ? "" : "  NOT FOLLOWED");
            }
            followed += along ? 1 : 0;
            // What the driver streamed meanwhile, along the push.
            double streamedPeak = 0.0;
            for (auto const& sample : trace) {
                if (sample.time >= from && sample.time <= to) {
                    Eigen::Vector3d const v =
                        p.isTwist() ? Eigen::Vector3d(sample.streamed[3], sample.streamed[4],
                                                      sample.streamed[5])
                                    : Eigen::Vector3d(sample.streamed[0], sample.streamed[1],
                                                      sample.streamed[2]);
                    streamedPeak = std::max(streamedPeak, v.dot(dir));
                }
            }
            // The stream carries hundredths of newtons and thousandths of
            // newton-metres: a push arrives whole or the sensor path lost it.
            bool const carried = streamedPeak > 0.95 * magnitude;
            unstreamed += carried ? 0 : 1;
            std::printf("       torvadUR streamed up to %.2f %s along it%s\n", streamedPeak,
                        p.isTwist() ? "N m" : "N", carried ? "" : "  NOT STREAMED");
            std::string const peakJoint =
                m.jointOfPeakSpeed < 0
                    ? std::string("no joint moved")
                    : "peak joint speed " + fixed(m.peakJointSpeed, 3) + " rad/s (joint " +
                          std::to_string(m.jointOfPeakSpeed + 1) + ")" +
                          (limits.known
                               ? (m.withinSpeedLimits ? " within its limit" : " ABOVE its limit")
                               : "");
            std::printf("       limits kept: TCP speed %.3f <= 0.7 m/s %s, %.3f <= 3.0 rad/s %s; "
                        "joint step %.4f "
                        "<= 0.2 rad per 8 ms %s; %s; joints %s\n",
                        m.peakSpeed, within(m.peakSpeed, 0.7), m.peakAngularSpeed,
                        within(m.peakAngularSpeed, 3.0), m.largestJointStepPerPeriod,
                        within(m.largestJointStepPerPeriod, 0.2), peakJoint.c_str(),
                        limits.known ? (m.withinPositionLimits ? "within their limits"
                                                               : "OUTSIDE their limits")
                                     : "not checked");
        }
    }

    struct StateChange
    {
        double time;
        int state;
        int initStage;
    };

    Options opt;
    QElapsedTimer clock;
    std::unique_ptr<controllersim::ControllerSim> sim;
    std::unique_ptr<sensorsim::SensorSim> sensor;
    demo::ChildProcess driver;
    demo::ChildProcess server;
    demo::ChildProcess const* waitingOn = nullptr;
    QTcpSocket status;
    QTcpSocket commands;
    QTcpSocket stream;
    QString streamBuffer;
    std::array<double, 6> streamedWrench{};
    QTimer sampler;
    std::vector<Push> pushes;
    std::vector<demo::TraceSample> trace;
    std::mutex servoMutex;
    std::vector<demo::TraceSample> servoTrace; // guarded by servoMutex
    double servoOffset = -1.0;                 // guarded by servoMutex
    std::array<double, 6> lastQ{};
    std::array<double, 6> lastWrench{};
    double scriptStart = -1.0;
    double scriptEnd = -1.0;
    int serverState = -1;
    int serverInitStage = -1;
    std::string lastStatus;
    std::vector<StateChange> states;
    std::vector<std::pair<double, std::string>> milestones;
    std::vector<controllersim::ProgramRun> runs;
    std::vector<std::string> stopNotes;
    std::vector<std::string> leftovers;
    std::vector<std::string> rtdeNotes;
    std::string failure;
    std::string traceNote;
    int followed = 0;
    int unstreamed = 0;
    bool skipped = false;
};

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            usage(stdout);
            return 0;
        }
    }
    auto const options = parse(argc, argv);
    if (!options) {
        usage(stderr);
        return 2;
    }
    // The namespace comes before any thread: every thread made later, and
    // every program started, is in it.
    if (::geteuid() != 0) {
        std::printf("skipped: movira-demo runs as root (network and mount namespaces)\n");
        return kSkipped;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        std::printf("skipped: cannot make a network namespace: %s\n", std::strerror(errno));
        return kSkipped;
    }
    std::string error;
    if (!bringLoopbackUp(&error)) {
        std::printf("FAILED: cannot bring loopback up in the new network namespace: %s\n",
                    error.c_str());
        return 1;
    }
    // A mount namespace must be possible for the driver.
    if (::access("/sys/class", F_OK) != 0) {
        std::printf("skipped: no /sys/class to hide from the driver\n");
        return kSkipped;
    }
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
    std::signal(SIGHUP, onInterrupt);
    std::signal(SIGPIPE, SIG_IGN);

    QCoreApplication app(argc, argv);
    Run run(*options);
    return run.exec();
}
