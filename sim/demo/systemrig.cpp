// SystemRig: construction, the accessors, the bounded waits and failures,
// the periodic sample (the server's status line, the driver's wrench stream,
// the flange pose the primary interface reports) and the arm and the
// wrench the stand-ins are given. The other parts are defined beside it:
// systemrigprocesses.cpp (start, stop, the driver and the controller
// stand-in started again), systemrigcommands.cpp (the command port, guiding
// on and off) and systemrigmotionchecks.cpp (the servo record and its
// checks).

#include "systemrig.h"

#include "systemriginternal.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <limits>

namespace demo {

namespace {

// The names are indexed by the server's STATE value, 0 to 7; stateName() writes any other value as
// "state N".
char const* const kStateNames[] = {"ON_INIT",
                                   "ON_READY",
                                   "READY",
                                   "ON_START_RTDE",
                                   "WAITING_FOR_RTDE",
                                   "WAITING_FOR_ACCEPTABLE_WRENCH",
                                   "WAITING_FOR_ROBOT_PROGRAM",
                                   "ACTIVE"};

} // namespace

// The clock starts here, so now() and every time the rig records count from the rig's
// construction.
SystemRig::SystemRig(SystemRigOptions options) : d(std::make_unique<Impl>())
{
    d->opt = std::move(options);
    d->clock.start();
}

SystemRig::~SystemRig()
{
    // The destructor runs stop(), which does nothing more for a rig that was already stopped.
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
    // Subtype 3 is G5: SystemRigOptions describes it as the robot on which the server reads the
    // TCP force from RTDE.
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
    // Results are truncated toward zero: with timeScale 2.5, 1000 ms becomes 2500 and 3 ms becomes
    // 7.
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
    // Any program that is not the driver is named as the server.
    return &program == &d->driver ? "torvadUR" : "moviraserver";
}

bool SystemRig::fail(std::string const& message, ChildProcess const* program)
{
    d->failure = message;
    // Only a started program has a log, and the last 15 lines of it are appended.
    if (program && program->started()) {
        d->failure += "\n  " + program->logPath() + " ends with:\n" + program->logTail(15);
    }
    return false;
}

bool SystemRig::waitFor(std::function<bool()> const& done, int timeoutMs, std::string const& what)
{
    QElapsedTimer waited;
    waited.start();
    // Each pass checks both programs first, skipping the driver while it is expected to be down,
    // so that a program's end fails the wait at once rather than at the time-out. Then comes the
    // time-out. After that the event loop runs for up to 5 ms and the thread sleeps 1 ms, which
    // lets the sockets' reads and the 8 ms tick proceed.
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
            // The seconds are cut to four characters, so 2500 ms reads "2.50". waitingOn picks the
            // program whose log tail goes with the time-out.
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
    // The bound is one second above the pause, so the wait ends by reaching `until`, and it fails
    // only when a program ends.
    return waitFor([&] { return now() >= until; }, ms + 1000, "the end of a pause");
}

bool SystemRig::statusConnected() const
{
    return d->status.state() == QAbstractSocket::ConnectedState;
}

bool SystemRig::waitForReady(int timeoutMs, std::string const& after)
{
    // On a time-out, the server's log tail is the one appended.
    d->waitingOn = &d->server;
    return waitFor([this] { return d->state == kReady; }, timeoutMs,
                   "moviraserver to be READY" + (after.empty() ? "" : " after " + after) +
                       " (last status: " + (d->statusLine.empty() ? "none" : d->statusLine) + ")");
}

void SystemRig::readStatus()
{
    Impl& r = *d;
    // The patterns are built once. A line without STATE is skipped, and a missing INIT_STAGE reads
    // as -1.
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
        // An entry is added only when the state or the stage differs from the last line, so
        // states() holds changes, not every status line.
        if (state != r.state || initStage != r.initStage) {
            r.states.push_back({now(), state, initStage});
        }
        r.state = state;
        r.initStage = initStage;
    }
    // The status socket reconnects to 63356 only while the server runs; after the server ends, the
    // socket stays unconnected.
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
    // Every complete frame in the buffer is parsed, and the last one wins. Text up to the end of
    // that frame is dropped, while a partial frame after it stays for the next read.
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
    // Status and stream are read first, so that the push check and the tick hook see this tick's
    // values.
    readStatus();
    readStream();
    if (r.sim) {
        // The stand-in reports the TCP pose on RTDE itself; the primary
        // interface's (which the driver reads for zeroing) follows here.
        std::array<double, 6> const q = joints();
        // The primary interface's pose is recomputed only when the joints changed since the last
        // time it was set.
        if (!r.haveLastQ || q != r.lastQ) {
            r.sim->primary().setTcpPose(
                controllersim::RobotPrograms::flangePose(q, r.opt.robotType, r.opt.robotSubType));
            r.lastQ = q;
            r.haveLastQ = true;
        }
    }
    if (r.pushing) {
        r.pushCovered = reachCovered(r.pushStart, ur5FlangePose(joints()), r.pushReach);
        // Once the flange has gone its reach, a zero wrench is applied, and setWrench() also
        // clears `pushing`.
        if (r.pushCovered >= 1.0) {
            setWrench({});
        }
    }
    if (r.tickHook) {
        r.tickHook();
    }
}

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
    // The pose and lastQ are set here directly, so the next sample() finds the joints unchanged
    // and does not recompute the pose.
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

void SystemRig::push(std::array<double, 6> const& wrench, PushReach const& reach)
{
    Impl& r = *d;
    // setWrench() clears `pushing`, so it has to come before the push's own state is set.
    setWrench(wrench);
    r.pushStart = ur5FlangePose(joints());
    r.pushReach = reach;
    r.pushCovered = 0.0;
    r.pushing = true;
}

bool SystemRig::pushing() const
{
    return d->pushing;
}

double SystemRig::pushCovered() const
{
    return d->pushCovered;
}

bool SystemRig::waitForPush(double share, int timeoutMs)
{
    // A push that ended early through setWrench() also satisfies the wait.
    return waitFor([&] { return !d->pushing || d->pushCovered >= share; }, timeoutMs,
                   "the push to carry the flange " + std::to_string(share).substr(0, 4) +
                       " of its reach");
}

void SystemRig::setWrench(std::array<double, 6> const& wrench)
{
    Impl& r = *d;
    // Any new wrench ends a push under way.
    r.pushing = false;
    r.applied = wrench;
    if (isG5()) {
        r.sim->programs().setTcpForce(wrench, true);
        return;
    }
    std::array<std::int16_t, 6> raw{};
    for (std::size_t k = 0; k < 6; ++k) {
        // Forces are scaled by 100 and torques by 1000, then rounded and clamped to the int16
        // range. For example, 12.345 N becomes 1235, 40 N m becomes 32767, and -400 N becomes
        // -32768.
        double const v = std::round(wrench[k] * (k < 3 ? 100.0 : 1000.0));
        double const low = std::numeric_limits<std::int16_t>::min();
        double const high = std::numeric_limits<std::int16_t>::max();
        // NaN stays 0: the sensor's int16 cannot carry one.
        raw[k] = std::isnan(v) ? 0 : static_cast<std::int16_t>(std::clamp(v, low, high));
    }
    r.sensor->setWrench(raw, raw);
}

} // namespace demo
