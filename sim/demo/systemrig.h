#pragma once

#include "childprocess.h"
#include "motionlimits.h"
#include "pushmotion.h"

#include <array>
#include <csignal>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QTcpSocket;

namespace controllersim {
class ControllerSim;
} // namespace controllersim

namespace sensorsim {
class SensorSim;
} // namespace sensorsim

namespace demo {

// A UR5 pose away from its singularities and joint limits.
inline constexpr std::array<double, 6> kHomeJoints = {0.1, -1.2, 1.4, -1.6, -1.5, 0.2};

struct SystemRigOptions
{
    // The programs to run (made absolute at start()).
    std::string moviraserver;
    std::string torvadur;
    std::string privateDev; // with-private-dev
    // Folder for the programs' logs, the controller root folder and the
    // driver's "./fuser"; empty: a new /tmp/movira-rig-XXXXXX.
    std::string runDir;
    // The robot the controller stand-in reports: UR5 (1), G3 (2) by default.
    // On G5 (3) the server reads the TCP force from RTDE: the sensor stand-in
    // and torvadUR are not started, and setWrench() sets the controller's TCP
    // force in the tool axes.
    int robotType = 1;
    int robotSubType = 2;
    // Every time-out of the rig is multiplied by this (1 to 100; loaded or
    // sanitizer builds).
    double timeScale = 1.0;
    std::array<double, 6> home = kHomeJoints;
    // "NAME=value" entries added to torvadUR's environment.
    std::vector<std::string> driverEnvironment;
    // The open-file limit (soft and hard) of both programs, set on each as it
    // starts; 0 leaves them the one they inherit from this process.
    int openFileLimit = 0;
};

// One change of the server's status line (63356).
struct StateChange
{
    double time; // s since the rig started
    int state;
    int initStage;
};

// One target the controller stand-in executed (its arm observer).
struct ExecutedTarget
{
    double time = 0.0; // s since the rig started, by the servo cycles of its run
    int run = -1;      // index into SystemRig::runs()
    int cycle = 0;     // servo cycle of that run, 8 ms each
    std::array<double, 6> q{};
};

// A point in the servo record: a row checks only what came after its mark.
struct RecordMark
{
    std::size_t run = 0;      // runs() index of the run going on at the mark (or the next one)
    std::size_t answer = 0;   // answers of that run before the mark
    std::size_t executed = 0; // executed() entries before the mark
    std::size_t state = 0;    // states() entries before the mark
    double time = 0.0;
};

// The whole system on this machine, as one object: the controller stand-in
// (sim/controller, in this process, on 127.0.0.1 with its real ports), the
// sensor stand-in on a pseudo-terminal (sim/sensor, in this process), the real
// torvadUR under with-private-dev (the pseudo-terminal as its /dev/ttyUSB7,
// started in the run folder where "./fuser" says no one else holds the line)
// and the real moviraserver (-a 127.0.0.1 -f 127.0.0.1 -u <run>/urroot: an
// empty controller root, so the robot type's default limits hold). movira-demo
// and the fault-table tests run the system through it.
//
// The process must be in a network namespace of its own before it makes any
// thread (enterOwnNetworkNamespace(), privatenetwork.h): the programs bind
// the system's fixed ports on 127.0.0.1. A QCoreApplication must exist. Every
// operation runs in the thread that made the rig; every wait is bounded and
// runs the event loop.
//
// The programs are started and ended by their own process ids (ChildProcess,
// tied to this thread: they end with it), never through QProcess. stop()
// (and the destructor) ends the server first, then the driver, then
// whatever is left in this network namespace.
//
// The servo record: every target the stand-in executed (executed()) and,
// per program run, the answers it accepted (runs(): the stand-in's runs, the
// runs of earlier stand-ins made before restartController() first). A row
// takes mark() before its fault and checks the record after it:
//   - motionFaults(mark): every accepted answer after the mark keeps the
//     limits (limits(): 0.2 rad per 8 ms step, each joint's speed as the
//     server uses it, the flange's 0.7 m/s and 3 rad/s by the stand-in's own
//     forward kinematics, the joints inside the clamp range or no further out
//     than where the run began); empty when all hold;
//   - motionStopped(mark, why): every run after the mark has ended, each no
//     later than the program's watchdog (plus a margin scaled by timeScale)
//     after its last accepted answer, and the arm executed nothing that was
//     not an accepted answer.
//
// Failures give false with the reason in failure() (with the tail of the log
// of the program concerned); a wait also fails at once when a program the rig
// started ends on its own.
class SystemRig
{
public:
    explicit SystemRig(SystemRigOptions options);
    ~SystemRig();
    SystemRig(SystemRig const&) = delete;
    SystemRig& operator=(SystemRig const&) = delete;

    // Stand-ins up, the driver streaming (not on G5), the server READY.
    bool start();
    // Ends everything started (idempotent). The notes (how each program
    // ended, what was left behind) are in stopNotes() and leftovers().
    void stop();
    // start() found it cannot run here (no private /dev for the driver):
    // a reason to skip, not a failure.
    bool cannotRunHere() const;
    std::string const& failure() const;
    // Sets the failure text (and appends `program`'s log tail); false.
    bool fail(std::string const& message, ChildProcess const* program = nullptr);

    SystemRigOptions const& options() const;
    std::string const& runDir() const;
    bool isG5() const;
    int scaled(int ms) const;
    double now() const; // s since the rig was made

    // Runs the event loop until `done` holds; false when `timeoutMs` (not
    // scaled) passes first or a started program ends (reason in failure()).
    bool waitFor(std::function<bool()> const& done, int timeoutMs, std::string const& what);
    // Runs the event loop for `ms`; false when a started program ended.
    bool runFor(int ms);

    // The status line, read every 8 ms.
    int serverState() const;
    int serverInitStage() const;
    std::string const& lastStatus() const;
    std::vector<StateChange> const& states() const;
    bool statusConnected() const;
    static std::string stateName(int state);
    // Waits for STATE 2 (READY).
    bool waitForReady(int timeoutMs, std::string const& after);

    // A command on 63355 through front-end `client` (0 the rig's own; others
    // are opened on first use): sends `line` + "\n" and waits for the reply
    // line. command() wants the reply `line` + " DONE" (upper case);
    // request() returns whatever line came (nullopt on a time-out).
    bool command(std::string const& line, int client = 0);
    std::optional<std::string> request(std::string const& line, int client = 0,
                                       int timeoutMs = 5000);
    void closeClient(int client);

    // "SET VELTRA ON", STATE 7 (ACTIVE), and the robot program's answers
    // accepted by the stand-in.
    bool startGuiding();
    // "SET VELTRA OFF", READY, the robot program ended.
    bool stopGuiding();

    controllersim::ControllerSim& controller();
    sensorsim::SensorSim& sensor(); // not on G5
    ChildProcess& driver();
    ChildProcess& server();
    std::string nameOf(ChildProcess const& program) const;

    // Ends torvadUR with `signal` and waits for its end (the rig then no
    // longer fails a wait because it ended).
    bool killDriver(int signal = SIGKILL);
    // Starts torvadUR (again) and waits until it streams the sensor and
    // serves its wrench stream on 63351.
    bool startDriver();
    // Destroys the controller stand-in and makes a new one at the same
    // address after `downMs`, reporting the same robot and the arm where it
    // was; a program that ran is stopped first (it goes down with the
    // controller); the runs so far are kept in runs().
    bool restartController(int downMs = 0);

    // The operator's wrench, N and N m: at the sensor stand-in (raw int16
    // = N x 100, N m x 1000, saturating at the int16 range), or on G5 the
    // controller's TCP force in the tool axes.
    // Ends a push() under way.
    void setWrench(std::array<double, 6> const& wrench);
    std::array<double, 6> wrench() const;
    // The operator's push: `wrench` (as setWrench()) until the flange has
    // gone `reach` from where it is now, then no wrench. The rig looks on its
    // 8 ms tick, in every wait of the rig, by the joints the stand-in
    // reports: however long a row's waits take, the push carries the arm no
    // further than its reach (and what it coasts on after).
    void push(std::array<double, 6> const& wrench, PushReach const& reach = PushReach());
    // The push's wrench is still applied.
    bool pushing() const;
    // The share of its reach the last push covered (reachCovered()); 0
    // before one.
    double pushCovered() const;
    // Runs the event loop until the last push covered `share` of its reach
    // (1: it has ended); false when `timeoutMs` (not scaled) passes first or
    // a started program ends (reason in failure()). A push that ended
    // another way (setWrench()) counts as covered.
    bool waitForPush(double share, int timeoutMs);
    // The driver's latest stream line on 63351 (zeros before one).
    std::array<double, 6> streamedWrench() const;

    // The arm at rest at `q` (no program may be running).
    void placeArm(std::array<double, 6> const& q);
    std::array<double, 6> joints() const; // as the stand-in reports them

    // The servo record.
    std::vector<controllersim::ProgramRun> runs() const;
    std::vector<ExecutedTarget> executed() const;
    RecordMark mark() const;
    // The limits a motion must keep, from the server's log once it is READY
    // (the robot type's defaults until then).
    controllersim::MotionLimits limits() const;
    std::vector<std::string> motionFaults(RecordMark const& from) const;
    bool motionStopped(RecordMark const& from, std::string* why) const;
    // Accepted answers after the mark, over every run.
    std::size_t answersSince(RecordMark const& from) const;
    int watchdogMs() const { return 300; }

    // Called every 8 ms after the status line and the stream were read (the
    // demo's trace).
    void setTickHook(std::function<void()> hook);

    // What stop() saw.
    std::vector<std::string> const& stopNotes() const;
    std::vector<std::string> const& leftovers() const;
    // One line per RTDE session of the stand-in (its recipes and packages),
    // taken by stop() before the stand-in goes.
    std::vector<std::string> const& rtdeNotes() const;
    // Milestones (time, what) of start(), startGuiding() and stopGuiding().
    std::vector<std::pair<double, std::string>> const& milestones() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;

    bool makeController();
    bool connectWithRetry(QTcpSocket& socket, int port, int timeoutMs, std::string const& what);
    void sample();
    void readStatus();
    void readStream();
};

} // namespace demo
