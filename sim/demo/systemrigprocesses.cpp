// SystemRig's processes: start() (the run folder, the stand-ins, the
// private /dev probe, the driver and the server up to READY), the
// controller stand-in with its arm observer that writes the servo record,
// the driver started and killed, the controller stand-in restarted, and
// stop() with what it notes (how the programs ended, the RTDE sessions,
// what was left in this network namespace).

#include "systemrig.h"

#include "systemriginternal.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpSocket>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace demo {

namespace {

// True only when access() returns 0 for X_OK, so a missing file and a file without execute
// permission both give false.
bool isExecutable(std::string const& path)
{
    return ::access(path.c_str(), X_OK) == 0;
}

// Each line of the programs' logs begins with its time and level (Qt's
// message pattern), unless this process's environment, or the caller's
// entries, set a pattern of their own.
constexpr char kMessagePattern[] =
    "%{time yyyy-MM-dd hh:mm:ss.zzz} %{type} %{if-category}%{category}: %{endif}%{message}";

// The environment a program of the rig gets on top of this process's own.
std::vector<std::string> programEnvironment(std::vector<std::string> extra)
{
    // An entry counts as setting the pattern only when it begins with "QT_MESSAGE_PATTERN="; rfind
    // from position 0 is a prefix test.
    bool const set = std::any_of(extra.begin(), extra.end(), [](std::string const& e) {
        return e.rfind("QT_MESSAGE_PATTERN=", 0) == 0;
    });
    // The rig's pattern is added only when neither the caller's entries nor this process's
    // environment name one. It goes first, ahead of the caller's entries.
    if (!set && std::getenv("QT_MESSAGE_PATTERN") == nullptr) {
        extra.insert(extra.begin(), std::string("QT_MESSAGE_PATTERN=") + kMessagePattern);
    }
    return extra;
}

// Processes other than this one in this process's network namespace: only
// what the rig started (and what those started) can be there.
std::vector<std::pair<pid_t, std::string>> othersInThisNetworkNamespace()
{
    // Stays empty when this process's own namespace or /proc cannot be read, so nothing is
    // reported or killed then.
    std::vector<std::pair<pid_t, std::string>> found;
    struct stat own
    {
    };
    // stat follows the ns/net link, so two processes share a network namespace exactly when their
    // st_ino and st_dev match.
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
        // Only all-digit names are process entries: for "self", strtol stops at 's', so *end is
        // not NUL and the entry is skipped. Pid 0 and this process are skipped too.
        long const pid = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == self) {
            continue;
        }
        std::string const base = std::string("/proc/") + entry->d_name;
        struct stat ns
        {
        };
        // A process that ended meanwhile, or whose namespace link cannot be read, fails the stat
        // and is passed over.
        if (::stat((base + "/ns/net").c_str(), &ns) != 0 || ns.st_ino != own.st_ino ||
            ns.st_dev != own.st_dev) {
            continue;
        }
        // Threads of this process are listed under its own entry only.
        std::string name = readTextFile(base + "/comm");
        // comm ends in a newline, which would otherwise end up in the leftover notes.
        while (!name.empty() && name.back() == '\n') {
            name.pop_back();
        }
        found.emplace_back(static_cast<pid_t>(pid), name);
    }
    ::closedir(proc);
    return found;
}

// The 8 ms servo tick, in seconds; the arm observer turns cycle counts into times with it.
constexpr double kServoPeriod = 0.008;

} // namespace

bool SystemRig::start()
{
    Impl& r = *d;
    if (r.setUpDone) {
        return fail("the rig was started already");
    }
    r.setUpDone = true;
    // A given run folder may already exist (EEXIST is accepted); without one a fresh folder is
    // made under /tmp.
    if (r.opt.runDir.empty()) {
        // mkdtemp rewrites the XXXXXX in place, so folder holds the name it made.
        char folder[] = "/tmp/movira-rig-XXXXXX";
        if (::mkdtemp(folder) == nullptr) {
            return fail(std::string("cannot make a run folder: ") + std::strerror(errno));
        }
        r.opt.runDir = folder;
    } else if (::mkdir(r.opt.runDir.c_str(), 0755) != 0 && errno != EEXIST) {
        return fail("cannot make " + r.opt.runDir + ": " + std::strerror(errno));
    }
    // The controller root folder the server reads its calibration and
    // safety files from: empty, so the robot type's defaults hold.
    ::mkdir((r.opt.runDir + "/urroot").c_str(), 0755);
    // The driver asks "./fuser /dev/<port>" whether a port is busy (exit
    // code 0: busy). Here only the sensor stand-in's line exists, and
    // nothing else holds it.
    std::string const fuser = r.opt.runDir + "/fuser";
    {
        // The block closes the stream, so the script is written out before chmod makes it
        // executable.
        std::ofstream out(fuser);
        out << "#!/bin/sh\n# No other program holds the sensor stand-in's line.\nexit 1\n";
    }
    ::chmod(fuser.c_str(), 0755);
    ::unlink((r.opt.runDir + "/torvadUR-earlier.log").c_str());
    // On G5 only the server is needed; otherwise the driver and the private /dev wrapper must also
    // be there.
    std::vector<std::pair<char const*, std::string*>> programs = {
        {"moviraserver", &r.opt.moviraserver}};
    if (!isG5()) {
        programs.push_back({"torvadUR", &r.opt.torvadur});
        programs.push_back({"with-private-dev", &r.opt.privateDev});
    }
    for (auto const& [name, path] : programs) {
        // realpath with a null buffer allocates the result, so it is freed on both the failure and
        // the success path.
        char* absolute = ::realpath(path->c_str(), nullptr);
        if (absolute == nullptr || !isExecutable(absolute)) {
            std::free(absolute);
            return fail(std::string(name) + " is not there to run: " + *path + " (not built yet?)");
        }
        *path = absolute; // the driver runs in the run folder
        std::free(absolute);
    }

    if (!makeController()) {
        return false;
    }
    placeArm(r.opt.home);

    // sample() runs every 8 ms, the servo period; a precise timer keeps its drift small.
    r.sampler.setTimerType(Qt::PreciseTimer);
    r.sampler.setInterval(8);
    QObject::connect(&r.sampler, &QTimer::timeout, [this] { sample(); });
    r.sampler.start();

    if (!isG5()) {
        r.sensor = std::make_unique<sensorsim::SensorSim>();
        std::string error;
        if (!r.sensor->start(&error)) {
            return fail("the sensor stand-in cannot start: " + error);
        }
        r.sensor->setIdentity(2, {'A', 'B', '2', 3, 1, 4}, {'F', 'X', 'Y', 0, 0, 42}, 2018);
        r.sensor->setWrench({}, {});
        // Whether a mount namespace can be made here at all.
        ChildProcess probe;
        // Runs /bin/true under the wrapper with the same tty mapping the driver gets, to learn up
        // front whether this machine allows it.
        if (!probe.start(
                {r.opt.privateDev, "--tty", "ttyUSB7=" + r.sensor->slavePath(), "--", "/bin/true"},
                r.opt.runDir + "/private-dev-probe.log", &error)) {
            return fail(error);
        }
        if (!waitFor([&] { return !probe.running(); }, scaled(5000), "the private /dev probe")) {
            return false;
        }
        // Exit code 126 is taken as the machine not allowing a private /dev. notHere records that,
        // and the failure quotes the probe log's last three lines.
        if (probe.exitCode() == 126) {
            r.notHere = true;
            return fail("cannot give the driver a private /dev:\n" + probe.logTail(3));
        }
        // Any other non-zero exit, or a signal, is an ordinary failure charged to the probe.
        if (probe.endedBySignal() || probe.exitCode() != 0) {
            return fail("the private /dev probe ended with " + probe.howItEnded(), &probe);
        }
        // The driver is up and streaming before the server starts.
        if (!startDriver()) {
            return false;
        }
    }

    // Later waits report the server's process when they give up.
    r.waitingOn = &r.server;
    std::string error;
    std::vector<std::string> const argv = {
        r.opt.moviraserver, "-a", "127.0.0.1", "-f", "127.0.0.1", "-u", r.opt.runDir + "/urroot"};
    if (!r.server.start(argv, r.opt.runDir + "/moviraserver.log", &error, programEnvironment({}))) {
        return fail(error);
    }
    // A limit is set only when openFileLimit is positive; zero or less leaves the server's limit
    // as it is.
    if (r.opt.openFileLimit > 0 && !r.server.limitOpenFiles(r.opt.openFileLimit, &error)) {
        return fail(error);
    }
    // The server may not listen yet, so the connection is retried for up to 20 s (scaled).
    if (!connectWithRetry(r.status, 63356, scaled(20000),
                          "moviraserver's status line on port 63356")) {
        return false;
    }
    if (!waitForReady(scaled(40000), "its start")) {
        return false;
    }
    r.events.emplace_back(now(), "moviraserver READY");
    return true;
}

// Polls through waitFor. A new connect is issued only while the socket is unconnected and the last
// try is over 200 ms old, and never during a connect in progress. Example: a try refused at 0 ms
// leaves the socket unconnected, and the next try comes on the first poll after 200 ms.
bool SystemRig::connectWithRetry(QTcpSocket& socket, int port, int timeoutMs,
                                 std::string const& what)
{
    QElapsedTimer retry;
    return waitFor(
        [&] {
            if (socket.state() == QAbstractSocket::ConnectedState) {
                return true;
            }
            if (socket.state() == QAbstractSocket::UnconnectedState &&
                (!retry.isValid() || retry.elapsed() > 200)) {
                retry.start();
                socket.connectToHost(QHostAddress(QHostAddress::LocalHost),
                                     static_cast<quint16>(port));
            }
            return false;
        },
        timeoutMs, what);
}

bool SystemRig::makeController()
{
    Impl& r = *d;
    r.sim = std::make_unique<controllersim::ControllerSim>(QHostAddress(QHostAddress::LocalHost));
    if (!r.sim->started()) {
        return fail("the controller stand-in cannot listen on 127.0.0.1");
    }
    r.sim->primary().setRobotType(r.opt.robotType, r.opt.robotSubType);
    if (isG5()) {
        r.sim->programs().setTcpForce(r.applied, true);
    }
    // Every target the stand-in executes, timed by its servo cycles.
    controllersim::RobotPrograms* programs = &r.sim->programs();
    std::size_t archived = 0;
    {
        std::lock_guard<std::mutex> lock(r.servoMutex);
        archived = r.archived.size();
        r.observedRun = -1;
    }
    programs->setArmObserver([this, programs, archived](int cycle, std::array<double, 6> const& q) {
        Impl& s = *d;
        int const run = static_cast<int>(archived + programs->runCount()) - 1;
        double const t = now();
        std::lock_guard<std::mutex> lock(s.servoMutex);
        // Cycles before the first tick, arm moves made by the rig itself (ignoreArm), and cycles
        // before any run are left out of the record.
        if (s.ignoreArm || cycle <= 0 || run < 0) {
            return;
        }
        // The first cycle seen in a run fixes runOffset, and later cycles are timed by their
        // count. Example: cycle 5 seen at t = 10.0 gives offset 9.96, so cycle 6 is stamped 10.008
        // even if it arrives late.
        if (run != s.observedRun) {
            s.observedRun = run;
            s.runOffset = t - cycle * kServoPeriod;
        }
        s.executed.push_back({s.runOffset + cycle * kServoPeriod, run, cycle, q});
    });
    return true;
}

bool SystemRig::startDriver()
{
    Impl& r = *d;
    if (isG5()) {
        return fail("no driver on G5");
    }
    // Only a driver that is not running may be started; one that ended earlier may be started
    // again.
    if (r.driver.started() && r.driver.running()) {
        return fail("torvadUR runs already");
    }
    // The old stream and its buffered partial text are dropped, so nothing from an earlier driver
    // mixes into the new stream.
    r.stream.abort();
    r.streamBuffer.clear();
    r.waitingOn = &r.driver;
    r.driverExpectedDown = false;
    std::string error;
    std::vector<std::string> const argv = {
        r.opt.privateDev, "--tty",      "ttyUSB7=" + r.sensor->slavePath(),
        "--chdir",        r.opt.runDir, "--",
        r.opt.torvadur,   "-a",         "127.0.0.1"};
    // A restarted driver's log goes on after the first one's.
    std::string const log = r.opt.runDir + "/torvadUR.log";
    // On later starts the log so far is appended to torvadUR-earlier.log. start() deletes that
    // file, so it holds only this run's earlier drivers.
    if (r.driver.started()) {
        std::ofstream previous(r.opt.runDir + "/torvadUR-earlier.log", std::ios::app);
        previous << readTextFile(log);
    }
    if (!r.driver.start(argv, log, &error, programEnvironment(r.opt.driverEnvironment))) {
        return fail(error);
    }
    if (r.opt.openFileLimit > 0 && !r.driver.limitOpenFiles(r.opt.openFileLimit, &error)) {
        return fail(error);
    }
    if (!waitFor([this] { return d->sensor->streaming(); }, scaled(30000),
                 "torvadUR to find the sensor on /dev/ttyUSB7 and start its stream")) {
        auto& sensor = *r.sensor;
        r.failure += "\n  the sensor stand-in: baud " + std::to_string(sensor.sensorBaud()) +
                     ", line " + std::to_string(sensor.lineBaud()) +
                     (sensor.lineHeld() ? ", held" : ", not held") + ", " +
                     std::to_string(sensor.requests().size()) + " requests found, " +
                     std::to_string(sensor.writes().size()) + " writes, " +
                     std::to_string(sensor.bytesDropped()) + " bytes dropped, " +
                     std::to_string(sensor.framesSent()) + " frames sent";
        return false;
    }
    r.events.emplace_back(now(), "torvadUR streams the sensor");
    // The driver's wrench stream, as a client of port 63351 sees it.
    return connectWithRetry(r.stream, 63351, scaled(10000),
                            "torvadUR's wrench stream on port 63351");
}

// The loss is marked as expected before the signal is sent. The wait polls events about every
// millisecond; after 5 s (scaled) the process is ended with stop(0) and the call fails.
bool SystemRig::killDriver(int signal)
{
    Impl& r = *d;
    if (!r.driver.started() || !r.driver.running()) {
        return fail("torvadUR does not run");
    }
    r.driverExpectedDown = true;
    ::kill(r.driver.pid(), signal);
    QElapsedTimer waited;
    waited.start();
    while (r.driver.running()) {
        if (waited.elapsed() > scaled(5000)) {
            r.driver.stop(0);
            return fail("torvadUR did not end within " + std::to_string(scaled(5000)) +
                        " ms of signal " + std::to_string(signal));
        }
        // Keeps the Qt sockets and the sampler served while waiting.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    // The stream's peer is gone, so the socket is dropped.
    r.stream.abort();
    return true;
}

bool SystemRig::restartController(int downMs)
{
    Impl& r = *d;
    std::array<double, 6> const q = joints();
    // The program running on the controller goes down with it.
    r.sim->programs().stopProgram();
    {
        auto const earlier = r.sim->programs().runs();
        std::lock_guard<std::mutex> lock(r.servoMutex);
        r.archived.insert(r.archived.end(), earlier.begin(), earlier.end());
    }
    r.sim.reset();
    if (downMs > 0 && !runFor(downMs)) {
        return false;
    }
    if (!makeController()) {
        return false;
    }
    placeArm(q);
    return true;
}

void SystemRig::stop()
{
    Impl& r = *d;
    if (r.stopped) {
        return;
    }
    r.stopped = true;
    r.sampler.stop();
    r.status.abort();
    r.stream.abort();
    for (auto& [index, client] : r.clients) {
        client->abort();
    }
    r.clients.clear();
    // The server first: it would take the driver's loss for a fault.
    for (ChildProcess* p : {&r.server, &r.driver}) {
        if (p->started() && p->running()) {
            // stop() reports whether the process ended on its own within the wait.
            bool const onItsOwn = p->stop(scaled(5000));
            if (!onItsOwn) {
                r.notes.push_back(nameOf(*p) + " did not end within " +
                                  std::to_string(scaled(5000) / 1000) +
                                  " s of SIGTERM and was killed");
            }
        }
    }
    if (r.sim) {
        auto const earlier = r.sim->programs().runs();
        {
            std::lock_guard<std::mutex> lock(r.servoMutex);
            r.archived.insert(r.archived.end(), earlier.begin(), earlier.end());
        }
        auto& rtde = r.sim->rtde();
        auto const join = [](std::vector<std::string> const& names) {
            std::string text;
            for (auto const& n : names) {
                text += (text.empty() ? "" : ",") + n;
            }
            return text;
        };
        // Sessions are numbered from 1 up to sessionCount().
        for (int session = 1; session <= rtde.sessionCount(); ++session) {
            std::string line = "RTDE session " + std::to_string(session) + ":";
            auto const outputs = rtde.outputRecipe(session);
            // A session gives up its input recipe when it ends; its
            // packages stay on record.
            auto const packages = rtde.inputPackages(session);
            std::vector<std::string> inputs;
            double largestForce = 0.0;
            for (auto const& package : packages) {
                for (auto const& [name, value] : package.values) {
                    // Names are collected only until the list is as long as a package's value
                    // count, so normally the first package names the inputs.
                    if (inputs.size() < package.values.size()) {
                        inputs.push_back(name);
                    }
                    QVariantList const v = value.toList();
                    // A value of three or more entries counts as a force. Its first three give the
                    // magnitude: (3, 4, 0) gives 5.00 N.
                    if (v.size() >= 3) {
                        largestForce =
                            std::max(largestForce, std::sqrt(v[0].toDouble() * v[0].toDouble() +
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
                char force[32];
                std::snprintf(force, sizeof force, "%.2f", largestForce);
                line += " inputs " + join(inputs) + ", " + std::to_string(packages.size()) +
                        " input packages received (largest force " + force + " N);";
            }
            // A session with neither outputs nor input packages is still listed.
            if (outputs.empty() && packages.empty()) {
                line += " no recipe;";
            }
            r.rtdeNotes.push_back(line);
        }
    }
    if (r.sensor) {
        r.sensor->stop();
    }
    r.sensor.reset();
    r.sim.reset();
    // Whatever the programs started and left behind: ended by its id.
    for (auto const& [pid, name] : othersInThisNetworkNamespace()) {
        r.leftovers.push_back(name + " (pid " + std::to_string(pid) + ")");
        ::kill(pid, SIGKILL);
    }
}

} // namespace demo
