#include "systemrig.h"

#include "controllersim.h"
#include "pushmotion.h"
#include "sensorsim.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace demo {

namespace {

bool isExecutable(std::string const& path)
{
    return ::access(path.c_str(), X_OK) == 0;
}

// Processes other than this one in this process's network namespace: only
// what the rig started (and what those started) can be there.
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
        std::string name = readTextFile(base + "/comm");
        while (!name.empty() && name.back() == '\n') {
            name.pop_back();
        }
        found.emplace_back(static_cast<pid_t>(pid), name);
    }
    ::closedir(proc);
    return found;
}

char const* const kStateNames[] = {"ON_INIT",
                                   "ON_READY",
                                   "READY",
                                   "ON_START_RTDE",
                                   "WAITING_FOR_RTDE",
                                   "WAITING_FOR_ACCEPTABLE_WRENCH",
                                   "WAITING_FOR_ROBOT_PROGRAM",
                                   "ACTIVE"};

constexpr int kReady = 2;
constexpr int kActive = 7;
constexpr double kServoPeriod = 0.008;
// The server clamps joint targets this far (3 degrees) inside the limits it
// logs (which lie 3 degrees inside the safety configuration's).
constexpr double kClampInsideLoggedLimits = M_PI / 60.0;
// How late the stand-in's watchdog may end a run on an unloaded machine:
// it is checked on the 8 ms servo tick.
constexpr int kWatchdogMarginMs = 100;

} // namespace

struct SystemRig::Impl
{
    SystemRigOptions opt;
    QElapsedTimer clock;
    std::unique_ptr<controllersim::ControllerSim> sim;
    std::unique_ptr<sensorsim::SensorSim> sensor;
    ChildProcess driver;
    ChildProcess server;
    ChildProcess const* waitingOn = nullptr;
    bool driverExpectedDown = false;
    bool notHere = false;
    bool stopped = false;
    bool setUpDone = false;
    std::string failure;

    QTcpSocket status;
    QTcpSocket stream;
    std::map<int, std::unique_ptr<QTcpSocket>> clients;
    QByteArray statusBuffer;
    QString streamBuffer;
    QTimer sampler;

    int state = -1;
    int initStage = -1;
    std::string statusLine;
    std::vector<StateChange> states;
    std::array<double, 6> applied{};
    std::array<double, 6> streamed{};
    std::array<double, 6> lastQ{};
    bool haveLastQ = false;
    std::function<void()> tickHook;

    // The servo record, written in the stand-in's thread.
    mutable std::mutex servoMutex;
    std::vector<ExecutedTarget> executed;            // guarded
    std::vector<controllersim::ProgramRun> archived; // runs of earlier stand-ins, guarded
    int observedRun = -1;                            // guarded
    double runOffset = 0.0;                          // guarded
    bool ignoreArm = false;                          // guarded: the rig places the arm

    mutable controllersim::MotionLimits limits;
    mutable bool limitsKnown = false;

    std::vector<std::string> notes;
    std::vector<std::string> leftovers;
    std::vector<std::string> rtdeNotes;
    std::vector<std::pair<double, std::string>> events;
};

SystemRig::SystemRig(SystemRigOptions options) : d(std::make_unique<Impl>())
{
    d->opt = std::move(options);
    d->clock.start();
}

SystemRig::~SystemRig()
{
    stop();
}

bool SystemRig::cannotRunHere() const
{
    return d->notHere;
}
std::string const& SystemRig::failure() const
{
    return d->failure;
}
SystemRigOptions const& SystemRig::options() const
{
    return d->opt;
}
std::string const& SystemRig::runDir() const
{
    return d->opt.runDir;
}
bool SystemRig::isG5() const
{
    return d->opt.robotSubType == 3;
}
int SystemRig::serverState() const
{
    return d->state;
}
int SystemRig::serverInitStage() const
{
    return d->initStage;
}
std::string const& SystemRig::lastStatus() const
{
    return d->statusLine;
}
std::vector<StateChange> const& SystemRig::states() const
{
    return d->states;
}
controllersim::ControllerSim& SystemRig::controller()
{
    return *d->sim;
}
sensorsim::SensorSim& SystemRig::sensor()
{
    return *d->sensor;
}
ChildProcess& SystemRig::driver()
{
    return d->driver;
}
ChildProcess& SystemRig::server()
{
    return d->server;
}
std::array<double, 6> SystemRig::wrench() const
{
    return d->applied;
}
std::array<double, 6> SystemRig::streamedWrench() const
{
    return d->streamed;
}
void SystemRig::setTickHook(std::function<void()> hook)
{
    d->tickHook = std::move(hook);
}
std::vector<std::string> const& SystemRig::stopNotes() const
{
    return d->notes;
}
std::vector<std::string> const& SystemRig::leftovers() const
{
    return d->leftovers;
}
std::vector<std::string> const& SystemRig::rtdeNotes() const
{
    return d->rtdeNotes;
}
std::vector<std::pair<double, std::string>> const& SystemRig::milestones() const
{
    return d->events;
}

int SystemRig::scaled(int ms) const
{
    return static_cast<int>(ms * d->opt.timeScale);
}

double SystemRig::now() const
{
    return d->clock.nsecsElapsed() * 1e-9;
}

std::string SystemRig::stateName(int state)
{
    if (state >= 0 && state < 8) {
        return kStateNames[state];
    }
    return "state " + std::to_string(state);
}

std::string SystemRig::nameOf(ChildProcess const& program) const
{
    return &program == &d->driver ? "torvadUR" : "moviraserver";
}

bool SystemRig::fail(std::string const& message, ChildProcess const* program)
{
    d->failure = message;
    if (program && program->started()) {
        d->failure += "\n  " + program->logPath() + " ends with:\n" + program->logTail(15);
    }
    return false;
}

bool SystemRig::waitFor(std::function<bool()> const& done, int timeoutMs, std::string const& what)
{
    QElapsedTimer waited;
    waited.start();
    while (!done()) {
        for (ChildProcess* p : {&d->driver, &d->server}) {
            if (p == &d->driver && d->driverExpectedDown) {
                continue;
            }
            if (p->started() && !p->running()) {
                return fail(
                    nameOf(*p) + " ended (" + p->howItEnded() + ") while waiting for " + what, p);
            }
        }
        if (waited.elapsed() > timeoutMs) {
            return fail("time-out after " + std::to_string(timeoutMs / 1000.0).substr(0, 4) +
                            " s waiting for " + what,
                        d->waitingOn);
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

bool SystemRig::runFor(int ms)
{
    double const until = now() + ms / 1000.0;
    return waitFor([&] { return now() >= until; }, ms + 1000, "the end of a pause");
}

bool SystemRig::statusConnected() const
{
    return d->status.state() == QAbstractSocket::ConnectedState;
}

bool SystemRig::waitForReady(int timeoutMs, std::string const& after)
{
    d->waitingOn = &d->server;
    return waitFor([this] { return d->state == kReady; }, timeoutMs,
                   "moviraserver to be READY" + (after.empty() ? "" : " after " + after) +
                       " (last status: " + (d->statusLine.empty() ? "none" : d->statusLine) + ")");
}

// --- start and stop --------------------------------------------------------

bool SystemRig::start()
{
    Impl& r = *d;
    if (r.setUpDone) {
        return fail("the rig was started already");
    }
    r.setUpDone = true;
    if (r.opt.runDir.empty()) {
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
        std::ofstream out(fuser);
        out << "#!/bin/sh\n# No other program holds the sensor stand-in's line.\nexit 1\n";
    }
    ::chmod(fuser.c_str(), 0755);
    ::unlink((r.opt.runDir + "/torvadUR-earlier.log").c_str());
    std::vector<std::pair<char const*, std::string*>> programs = {
        {"moviraserver", &r.opt.moviraserver}};
    if (!isG5()) {
        programs.push_back({"torvadUR", &r.opt.torvadur});
        programs.push_back({"with-private-dev", &r.opt.privateDev});
    }
    for (auto const& [name, path] : programs) {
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
        if (!probe.start(
                {r.opt.privateDev, "--tty", "ttyUSB7=" + r.sensor->slavePath(), "--", "/bin/true"},
                r.opt.runDir + "/private-dev-probe.log", &error)) {
            return fail(error);
        }
        if (!waitFor([&] { return !probe.running(); }, scaled(5000), "the private /dev probe")) {
            return false;
        }
        if (probe.exitCode() == 126) {
            r.notHere = true;
            return fail("cannot give the driver a private /dev:\n" + probe.logTail(3));
        }
        if (probe.endedBySignal() || probe.exitCode() != 0) {
            return fail("the private /dev probe ended with " + probe.howItEnded(), &probe);
        }
        if (!startDriver()) {
            return false;
        }
    }

    r.waitingOn = &r.server;
    std::string error;
    std::vector<std::string> const argv = {
        r.opt.moviraserver, "-a", "127.0.0.1", "-f", "127.0.0.1", "-u", r.opt.runDir + "/urroot"};
    if (!r.server.start(argv, r.opt.runDir + "/moviraserver.log", &error)) {
        return fail(error);
    }
    if (r.opt.openFileLimit > 0 && !r.server.limitOpenFiles(r.opt.openFileLimit, &error)) {
        return fail(error);
    }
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
        if (s.ignoreArm || cycle <= 0 || run < 0) {
            return;
        }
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
    if (r.driver.started() && r.driver.running()) {
        return fail("torvadUR runs already");
    }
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
    if (r.driver.started()) {
        std::ofstream previous(r.opt.runDir + "/torvadUR-earlier.log", std::ios::app);
        previous << readTextFile(log);
    }
    if (!r.driver.start(argv, log, &error, r.opt.driverEnvironment)) {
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
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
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
                    if (inputs.size() < package.values.size()) {
                        inputs.push_back(name);
                    }
                    QVariantList const v = value.toList();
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

// --- the periodic sample ---------------------------------------------------

void SystemRig::readStatus()
{
    Impl& r = *d;
    static QRegularExpression const field(QStringLiteral("\"STATE\": (-?\\d+)"));
    static QRegularExpression const stage(QStringLiteral("\"INIT_STAGE\": (-?\\d+)"));
    while (r.status.canReadLine()) {
        QByteArray const line = r.status.readLine().trimmed();
        auto const m = field.match(QString::fromUtf8(line));
        if (!m.hasMatch()) {
            continue;
        }
        r.statusLine = line.toStdString();
        int const state = m.captured(1).toInt();
        auto const st = stage.match(QString::fromUtf8(line));
        int const initStage = st.hasMatch() ? st.captured(1).toInt() : -1;
        if (state != r.state || initStage != r.initStage) {
            r.states.push_back({now(), state, initStage});
        }
        r.state = state;
        r.initStage = initStage;
    }
    if (r.status.state() == QAbstractSocket::UnconnectedState && r.server.started() &&
        r.server.running()) {
        // The server may have lost it: the line is taken again.
        r.status.connectToHost(QHostAddress(QHostAddress::LocalHost), 63356);
    }
}

// Keeps the last complete stream line "(f1 , f2 , ... , f6)" of what
// arrived; the rest waits for the next read.
void SystemRig::readStream()
{
    Impl& r = *d;
    static QRegularExpression const frame(
        QStringLiteral("\\((-?\\d+\\.\\d+) , (-?\\d+\\.\\d+) , (-?\\d+\\.\\d+) , (-?\\d+\\.\\d+) , "
                       "(-?\\d+\\.\\d+) , (-?\\d+\\.\\d+)\\)"));
    if (!r.stream.isOpen()) {
        return;
    }
    r.streamBuffer += QString::fromLatin1(r.stream.readAll());
    int end = -1;
    auto matches = frame.globalMatch(r.streamBuffer);
    while (matches.hasNext()) {
        auto const m = matches.next();
        for (int k = 0; k < 6; ++k) {
            r.streamed[std::size_t(k)] = m.captured(k + 1).toDouble();
        }
        end = m.capturedEnd();
    }
    if (end >= 0) {
        r.streamBuffer.remove(0, end);
    }
    if (r.streamBuffer.size() > 4096) {
        r.streamBuffer.clear(); // no frame in that much text: start again
    }
}

void SystemRig::sample()
{
    Impl& r = *d;
    readStatus();
    readStream();
    if (r.sim) {
        // The stand-in reports the TCP pose on RTDE itself; the primary
        // interface's (which the driver reads for zeroing) follows here.
        std::array<double, 6> const q = joints();
        if (!r.haveLastQ || q != r.lastQ) {
            r.sim->primary().setTcpPose(
                controllersim::RobotPrograms::flangePose(q, r.opt.robotType, r.opt.robotSubType));
            r.lastQ = q;
            r.haveLastQ = true;
        }
    }
    if (r.tickHook) {
        r.tickHook();
    }
}

// --- commands --------------------------------------------------------------

std::optional<std::string> SystemRig::request(std::string const& line, int client, int timeoutMs)
{
    Impl& r = *d;
    auto& socket = r.clients[client];
    if (!socket) {
        socket = std::make_unique<QTcpSocket>();
    }
    if (socket->state() != QAbstractSocket::ConnectedState) {
        socket->abort();
        socket->connectToHost(QHostAddress(QHostAddress::LocalHost), 63355);
        if (!waitFor([&] { return socket->state() == QAbstractSocket::ConnectedState; },
                     scaled(5000), "the command port 63355")) {
            return std::nullopt;
        }
    }
    socket->readAll(); // what came unasked ("SET ZERO DONE" to every client) is not the reply
    socket->write(QByteArray::fromStdString(line) + "\n");
    QByteArray reply;
    if (!waitFor(
            [&] {
                reply += socket->readAll();
                return reply.contains('\n');
            },
            scaled(timeoutMs), "the reply to \"" + line + "\"")) {
        return std::nullopt;
    }
    return reply.left(reply.indexOf('\n')).toStdString();
}

bool SystemRig::command(std::string const& line, int client)
{
    d->waitingOn = &d->server;
    auto const reply = request(line, client);
    if (!reply) {
        return false;
    }
    std::string expected = line + " DONE";
    std::transform(expected.begin(), expected.end(), expected.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (*reply != expected) {
        return fail("\"" + line + "\" got the reply \"" + *reply + "\"", &d->server);
    }
    return true;
}

void SystemRig::closeClient(int client)
{
    auto found = d->clients.find(client);
    if (found != d->clients.end()) {
        found->second->abort();
        d->clients.erase(found);
    }
}

bool SystemRig::startGuiding()
{
    Impl& r = *d;
    r.waitingOn = &r.server;
    // A machine loaded with parallel builds can stall a program past one of
    // the system's 200 ms watchdogs: the server then falls back to ON_INIT
    // or ON_READY (the watchdog working) and drops a start in progress, also
    // one just ACTIVE whose program has no answer accepted yet. The operator
    // asks again once it is READY; a third fall-back is a failure.
    auto const fellBackTo = [this](bool& fellBack) {
        fellBack = fellBack || d->state == 0 || d->state == 1;
        return fellBack && d->state == kReady;
    };
    for (int attempt = 1;; ++attempt) {
        std::size_t const runsBefore = r.sim->programs().runCount();
        if (!command("SET VELTRA ON")) {
            return false;
        }
        bool fellBack = false;
        if (!waitFor([&] { return d->state == kActive || fellBackTo(fellBack); }, scaled(10000),
                     "hand guiding to become ACTIVE after \"SET VELTRA ON\" (last status: " +
                         r.statusLine + ")")) {
            return false;
        }
        if (d->state == kActive) {
            fellBack = false;
            r.events.emplace_back(now(), "hand guiding ACTIVE");
            if (!waitFor(
                    [&] {
                        auto const all = r.sim->programs().runs();
                        return (all.size() > runsBefore && !all.back().answers.empty()) ||
                               fellBackTo(fellBack);
                    },
                    scaled(5000), "the robot program's first accepted answer")) {
                return false;
            }
            if (!fellBack) {
                return true;
            }
            if (d->state != kReady && !waitForReady(scaled(20000), "a fall-back after ACTIVE")) {
                return false;
            }
        }
        if (attempt == 3) {
            return fail("the server fell back through its start three times after \"SET VELTRA "
                        "ON\"",
                        &r.server);
        }
        r.events.emplace_back(now(), "\"SET VELTRA ON\" again: the server fell back during "
                                     "its start");
    }
}

bool SystemRig::stopGuiding()
{
    Impl& r = *d;
    if (!command("SET VELTRA OFF")) {
        return false;
    }
    if (!waitForReady(scaled(5000), "\"SET VELTRA OFF\"")) {
        return false;
    }
    r.events.emplace_back(now(), "moviraserver READY again");
    return waitFor([this] { return !d->sim->programs().programRunning(); }, scaled(3000),
                   "the robot program to stop");
}

// --- the arm and the wrench ------------------------------------------------

void SystemRig::placeArm(std::array<double, 6> const& q)
{
    Impl& r = *d;
    {
        std::lock_guard<std::mutex> lock(r.servoMutex);
        r.ignoreArm = true;
    }
    r.sim->programs().placeArm(q);
    {
        std::lock_guard<std::mutex> lock(r.servoMutex);
        r.ignoreArm = false;
    }
    r.sim->primary().setTcpPose(
        controllersim::RobotPrograms::flangePose(q, r.opt.robotType, r.opt.robotSubType));
    r.lastQ = q;
    r.haveLastQ = true;
}

std::array<double, 6> SystemRig::joints() const
{
    if (!d->sim) {
        return d->lastQ; // between two stand-ins
    }
    std::array<double, 6> q{};
    auto const state = d->sim->primary().state();
    for (std::size_t j = 0; j < 6; ++j) {
        q[j] = state.joints[j].qActual;
    }
    return q;
}

void SystemRig::setWrench(std::array<double, 6> const& wrench)
{
    Impl& r = *d;
    r.applied = wrench;
    if (isG5()) {
        r.sim->programs().setTcpForce(wrench, true);
        return;
    }
    std::array<std::int16_t, 6> raw{};
    for (std::size_t k = 0; k < 6; ++k) {
        double const v = std::round(wrench[k] * (k < 3 ? 100.0 : 1000.0));
        double const low = std::numeric_limits<std::int16_t>::min();
        double const high = std::numeric_limits<std::int16_t>::max();
        // NaN stays 0: the sensor's int16 cannot carry one.
        raw[k] = std::isnan(v) ? 0 : static_cast<std::int16_t>(std::clamp(v, low, high));
    }
    r.sensor->setWrench(raw, raw);
}

// --- the servo record and its checks ---------------------------------------

std::vector<controllersim::ProgramRun> SystemRig::runs() const
{
    std::vector<controllersim::ProgramRun> all;
    {
        std::lock_guard<std::mutex> lock(d->servoMutex);
        all = d->archived;
    }
    if (d->sim) {
        auto const current = d->sim->programs().runs();
        all.insert(all.end(), current.begin(), current.end());
    }
    return all;
}

std::vector<ExecutedTarget> SystemRig::executed() const
{
    std::lock_guard<std::mutex> lock(d->servoMutex);
    return d->executed;
}

RecordMark SystemRig::mark() const
{
    RecordMark m;
    auto const all = runs();
    if (!all.empty() && !all.back().ended) {
        m.run = all.size() - 1;
        m.answer = all.back().answers.size();
    } else {
        m.run = all.size();
    }
    {
        std::lock_guard<std::mutex> lock(d->servoMutex);
        m.executed = d->executed.size();
    }
    m.state = d->states.size();
    m.time = now();
    return m;
}

controllersim::MotionLimits SystemRig::limits() const
{
    Impl& r = *d;
    if (!r.limitsKnown && r.server.started()) {
        JointLimits const logged = limitsFromServerLog(readTextFile(r.server.logPath()));
        if (logged.known) {
            for (std::size_t j = 0; j < 6; ++j) {
                r.limits.qMin[j] = logged.minimum[j] + kClampInsideLoggedLimits;
                r.limits.qMax[j] = logged.maximum[j] - kClampInsideLoggedLimits;
                r.limits.speed[j] = logged.speed[j];
            }
            r.limits.robotType = r.opt.robotType;
            r.limits.robotSubType = r.opt.robotSubType;
            r.limitsKnown = true;
        }
    }
    return r.limits;
}

std::vector<std::string> SystemRig::motionFaults(RecordMark const& from) const
{
    controllersim::MotionLimits const l = limits();
    if (!d->limitsKnown) {
        return {"the server's log names no joint limits: the motion cannot be checked"};
    }
    std::vector<std::string> faults;
    auto const all = runs();
    for (std::size_t k = from.run; k < all.size(); ++k) {
        auto const& run = all[k];
        std::size_t const first = k == from.run ? from.answer : 0;
        for (auto const& f : controllersim::motionFaults(run.startJoints, run.answers, l, first)) {
            faults.push_back("run " + std::to_string(k + 1) + ", " + f);
        }
    }
    return faults;
}

bool SystemRig::motionStopped(RecordMark const& from, std::string* why) const
{
    auto const all = runs();
    auto const moves = executed();
    std::string reasons;
    int const allowedMs = watchdogMs() + scaled(kWatchdogMarginMs);
    for (std::size_t k = from.run; k < all.size(); ++k) {
        auto const& run = all[k];
        std::string const name = "run " + std::to_string(k + 1);
        if (!run.ended) {
            reasons += name + " has not ended; ";
            continue;
        }
        if (!run.answers.empty()) {
            qint64 const after = run.endedAtMs - run.answers.back().atMs;
            if (after > allowedMs) {
                reasons += name + " ended (" + run.endReason + ") " + std::to_string(after) +
                           " ms after its last accepted answer, above " +
                           std::to_string(allowedMs) + " ms; ";
            }
        }
        std::size_t executedInRun = 0;
        for (auto const& m : moves) {
            executedInRun += m.run == static_cast<int>(k) ? 1 : 0;
        }
        if (executedInRun > run.answers.size()) {
            reasons += name + " executed " + std::to_string(executedInRun) + " targets for " +
                       std::to_string(run.answers.size()) + " accepted answers; ";
        }
    }
    if (why) {
        *why = reasons;
    }
    return reasons.empty();
}

std::size_t SystemRig::answersSince(RecordMark const& from) const
{
    auto const all = runs();
    std::size_t count = 0;
    for (std::size_t k = from.run; k < all.size(); ++k) {
        std::size_t const size = all[k].answers.size();
        std::size_t const first = k == from.run ? std::min(from.answer, size) : 0;
        count += size - first;
    }
    return count;
}

} // namespace demo
