#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QPointer>

#include <array>
#include <functional>
#include <map>
#include <string>
#include <vector>

class QTcpSocket;
class QTimer;

namespace controllersim {

class PrimaryService;
class RtdeService;

// One text the primary interface took as a unit.
struct ReceivedProgram
{
    enum class Kind
    {
        Main,      // "def name():" ... "end": replaces the running program
        Secondary, // "sec name():" ... "end": runs beside it
        SpeedLine, // "set speed<fraction>"
        Other      // any other line
    };
    Kind kind = Kind::Main;
    QByteArray text; // exactly as received, line ends included
};

// One answer of the server that passed the program's checks.
struct AcceptedAnswer
{
    int counter = 0;
    std::array<double, 6> q{}; // joint targets, rad
    int gain = 0;
    qint64 atMs = 0; // since the program started
    // From its request going out to the server to this answer coming in.
    double waitedMs = 0.0;
};

// Faults of the hand-guiding program's link, each for the next `count`
// requests or answers (a negative count: every one until set again). A lost
// request never goes out and a dropped answer never reaches the program: in
// both cases the program goes on waiting for that answer, sends nothing
// more, and its watchdog ends it, as on the robot. A late request goes out
// `delayMs` after the program sent it; the program waits for its answer
// meanwhile (its watchdog still runs).
struct LinkFaults
{
    int loseRequests = 0;
    int dropAnswers = 0;
    int delayRequests = 0;
    int delayMs = 0;
};

// What became of one main program.
struct ProgramRun
{
    QByteArray text;
    // textmsg lines the emulation wrote, in order ("watchdog timeout", ...).
    std::vector<std::string> messages;
    int requestsSent = 0;    // frames of the program link sent to the server
    int answersAccepted = 0; // answers that passed every check
    int requestsLost = 0;    // requests a LinkFaults kept from going out
    int requestsDelayed = 0; // requests a LinkFaults held back
    int answersDropped = 0;  // answers a LinkFaults threw away
    bool linked = false;     // the program's socket connected
    bool ended = false;
    std::string endReason; // "replaced", "stopped", "watchdog timeout", ...
    std::vector<AcceptedAnswer> answers;
    qint64 endedAtMs = -1;               // since the program started
    std::array<double, 6> startJoints{}; // where the arm was when it started
};

// The controller's running of URScript programs, as the server relies on it:
// a text that defines a function with `def` runs as the new robot program
// and ends the one that runs; one that defines it with `sec` runs beside it;
// the line "set speed<f>" moves the speed slider when f lies in [0, 1]. The
// primary state reports "program running" for as long as a main program's
// emulation runs, and RTDE's runtime_state follows (2 running, 1 stopped,
// 4 paused).
//
// A main program that opens a socket (`socket_open("a.b.c.d", port, ...)`)
// is emulated as the hand-guiding robot program: from the controller's own
// address it connects to that address and port, and every 8 ms servo cycle,
// with no request outstanding, sends one request of eight big-endian int32
// [7, servo counter, six joint torques x 1e6]. Each 32-byte answer [counter,
// six joint targets x 1e6, servo gain] is checked as the program checks it:
// a counter that differs ends the program ("bad data received from
// server"), a gain outside 100..500 halts it, a joint step above 0.2 rad
// halts it; a good answer resets the 0.3 s watchdog and moves the arm (the
// primary joint positions and RTDE actual_q) to the targets. No good answer
// for 0.3 s ends it with "watchdog timeout"; before it decides so, the
// program takes what its socket holds (after a pause of the stand-in's own
// thread, the server's answer can be waiting there unread). A main program without a socket
// runs for the sum of its sleep(<seconds>) calls, or until it is stopped
// when it has none.
//
// Lives in the stand-in's thread; its public operations may be called from
// any thread.
class RobotPrograms : public QObject
{
    Q_OBJECT

public:
    RobotPrograms(QHostAddress controllerAddress, PrimaryService& primary, RtdeService& rtde);
    ~RobotPrograms() override;

    // Every unit received on the primary interface, in order.
    std::vector<ReceivedProgram> received() const;
    // Every main program started, in order.
    std::vector<ProgramRun> runs() const;
    // How many main programs started (cheaper than runs().size()).
    std::size_t runCount() const;
    bool programRunning() const;
    bool programPaused() const;

    // Test hooks.
    // Starts a main program as if loaded and played by hand (no link).
    void startByHand(QByteArray const& text = "def by_hand():\nend\n");
    // Ends the main program, as the dashboard's "stop"; false when none ran.
    bool stopProgram();
    // Pauses the main program (runtime_state 4); its link stays silent.
    void pauseProgram();
    // Joint torques the emulated link program sends, N·m.
    void setJointTorques(std::array<double, 6> const& torques);
    // Called in the stand-in's thread each time the arm moves, with the
    // servo cycle (8 ms each, counted over the program's run) and the joints.
    void setArmObserver(std::function<void(int, std::array<double, 6> const&)> observer);
    // Drops the emulated program's link to the server at once.
    void dropProgramLink();
    // Loses, drops or delays frames of the link from now on (LinkFaults).
    void setLinkFaults(LinkFaults const& faults);
    // The running link program is stopped between its next request and the
    // read of its answer, as an operator's or a protective stop can stop it:
    // `delayUs` microseconds after that request went out it resets its link
    // (SO_LINGER {1, 0}, then close; the answer, if it came, is not read)
    // and ends ("stopped after its request"). The stand-in's thread waits
    // out the delay.
    void stopAfterNextRequest(int delayUs);
    // Places the arm (primary joints, RTDE actual_q and actual_TCP_pose).
    void placeArm(std::array<double, 6> const& q);
    // The controller's TCP force (RTDE actual_TCP_force, base axes): given
    // in base axes, or in the tool axes of the arm's pose, re-expressed in
    // base axes whenever the arm moves.
    void setTcpForce(std::array<double, 6> const& wrench, bool inToolAxes);
    // The arm reaches each answer's targets one servo period late (the
    // previous answer's targets are applied) instead of at once.
    void setOneCycleLag(bool on);
    // The program's watchdog, 300 ms; a test of motion on a loaded machine
    // may lengthen it (0 restores it).
    void setWatchdogMs(int ms);
    // The flange pose of joints q for the robot type and generation of the
    // primary state, by the stand-in's own forward kinematics (UR3, UR5 and
    // UR10, generations G3 and G5; other arms: UR5).
    static std::array<double, 6> flangePose(std::array<double, 6> const& q, int robotType,
                                            int robotSubType);

    // Called by the primary service for the bytes each client sent.
    void take(int link, QByteArray const& bytes);

private:
    template <typename F>
    auto inOwnThread(F f) const -> decltype(f());

    void handleUnit(ReceivedProgram unit);
    void startMain(QByteArray const& text);
    void endMain(std::string const& reason);
    void publishRunning();
    void onServoTick();
    void onLinkReadable();
    // Reads what the link's socket holds now, without waiting.
    void takeWhatTheLinkHolds();
    // Sends one request on the link, then the stop of stopAfterNextRequest()
    // when one is due.
    void sendRequest(QTcpSocket* socket, QByteArray const& frame);
    // Takes one from a fault's count; true when the fault applies.
    static bool takeFault(int& count);
    void moveArm(std::array<double, 6> const& q);
    // Reports the arm at q (the targets stay).
    void moveArmTo(std::array<double, 6> const& q);

    QHostAddress ownAddress;
    PrimaryService& primaryService;
    RtdeService& rtdeService;

    std::map<int, QByteArray> pending; // per primary link, not yet a whole unit
    std::vector<ReceivedProgram> units;
    std::vector<ProgramRun> allRuns;

    bool running = false;
    bool paused = false;
    QTimer* servoTimer = nullptr;
    QTimer* endTimer = nullptr;
    QPointer<QTcpSocket> link;
    QByteArray linkBuffer;
    int servoCounter = 0;
    int streamCounter = 0;
    bool awaitingAnswer = false;
    LinkFaults faults;
    QElapsedTimer sinceGoodAnswer;
    std::size_t currentRun = 0;
    std::array<double, 6> torques{};
    std::array<double, 6> targets{};
    std::array<double, 6> lagged{};
    bool haveLagged = false;
    bool oneCycleLag = false;
    int watchdogMs = 300;
    std::array<double, 6> tcpForce{};
    bool tcpForceInToolAxes = false;
    QElapsedTimer sinceStart;
    qint64 requestSentNs = 0;    // sinceStart's time of the request awaiting its answer
    int stopAfterRequestUs = -1; // stopAfterNextRequest(); -1: none due
    void publishTcp(std::array<double, 6> const& q);
    std::function<void(int, std::array<double, 6> const&)> armObserver;
};

} // namespace controllersim
