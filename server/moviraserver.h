#pragma once

#include "contacttransition.h"
#include "deadband.h"
#include "driverzeroorder.h"
#include "exponentialfilter.h"
#include "forcenode.h"
#include "forcesensorinterface.h"
#include "loglinelimiter.h"
#include "movirawrench.h"
#include "peerallowlist.h"
#include "peerlistener.h"
#include "programlink.h"
#include "repeatedlinelimiter.h"
#include "robotlimits.h"
#include "robotprogramframecodec.h"
#include "rtdeclientprotocolv1.h"
#include "rtdeoutputregistertype.h"
#include "screw.h"
#include "setzerorequestprocessor.h"
#include "ur_dashboard_server_interface.h"
#include "urkin.h"
#include "urpose.h"
#include "urprimaryclient.h"
#include "vectorxd.h"

#include <QBitArray>
#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QTcpServer;
class QTcpSocket;

// The hand-guiding server: owns the links to the robot controller (primary
// interface, dashboard server, RTDE), the robot model, the robot limits, the
// sensor-driver client and its two listening sockets, the robot-program link
// (63354) and the status line (63356), and runs the state machine that takes
// hand guiding from not ready through READY to ACTIVE and back, one step per
// 16 ms tick.
//
// Life cycle: construct (nothing connected), start() (primary link, the
// first configuration data within 1000 ms, dashboard link, both listeners,
// the tick), and the one-time set-up when the first configuration data
// arrives (model, calibration, robot program text, limits). Destruction
// releases everything; every socket has one owner.
//
// Who may connect (PeerAllowList): the robot-program link takes only the
// robot's address (and 127.0.0.1 when the robot is on this computer); the
// status line takes loopback, the robot's address and the
// front-end hosts of the environment variable MOVIRA_FRONTEND_HOSTS
// (comma-separated addresses). Other peers are closed with a log line
// (PeerListener), and so are status clients beyond __maxStatusClients.
//
// Status line (port 63356), written to a new client at once and to every
// client each tick: one line of UTF-8 text,
//   {"INIT_STAGE": i, "STATE": s, "CONTACT": c, "MODE": m, "REORIENTATION": r, "VISIBLE": 1}
// followed by "\n", the values decimal integers. A client that does not read
// is dropped once more than __maxStatusBacklog bytes wait for it. What a
// status client sends is read and dropped.
//
// Robot-program link (port 63354): the frames of RobotProgramFrameCodec, one
// request and one answer per servo period; answers go out only in
// WAITING_FOR_ROBOT_PROGRAM and ACTIVE. One connection is the link; others
// from the robot wait. Sending the robot program closes every connection
// made before it (they belong to an earlier program, or to none), so only a
// connection made after the send is served. A link unanswered for
// programLinkSilenceMs (the program's own 0.3 s watchdog has ended any
// program behind it) gives way to the newest waiting connection, or to the
// next one that comes.
//
// Single thread (the Qt event loop). Some waits run nested event loops (the
// first configuration data, the dashboard's "stop"), the sensor attach and
// RTDE set-up block the thread for bounded times.
class MoviraServer : public QObject
{
    Q_OBJECT

public:
    // Health, published as INIT_STAGE.
    enum ErrorsEnum : int
    {
        PRIMARY_CLIENT_ERROR = 0,
        RTDE_CLIENT_ERROR = 1,
        SENSOR_ERROR = 3,
        ROBOT_NOT_RUNNING = 4,
        PROGRAM_RUNNING = 5,
        TARGETSPEEDFRACTION = 6,
        TEACHBUTTON_PRESSED = 7,
        NO_ERROR = 8
    };

    // Server states, published as STATE.
    enum State : int
    {
        ON_INIT = 0,
        ON_READY = 1,
        READY = 2,
        ON_START_RTDE = 3,
        WAITING_FOR_RTDE = 4,
        WAITING_FOR_ACCEPTABLE_WRENCH = 5,
        WAITING_FOR_ROBOT_PROGRAM = 6,
        ACTIVE = 7
    };

    // Where the server listens and what it reads; the defaults are the
    // program's. Tests bind their own loopback addresses.
    struct Settings
    {
        // Address both listeners bind. Any: every local address, and the
        // robot program is told the local address of the primary link. A
        // specific address: the robot program is told that address.
        QHostAddress listenAddress = QHostAddress::Any;
        quint16 streamerPort = 63354;
        quint16 statusPort = 63356;
        // The sensor driver's command and stream ports.
        quint16 sensorCommandPort = 63350;
        quint16 sensorStreamPort = 63351;
        // Resource (or file) of the hand-guiding robot program.
        QString robotProgramPath = QStringLiteral(":/veltra_position.py");
        // Peers taken on the robot-program link and on the status line;
        // unset: PeerAllowList::forRobot and PeerAllowList::forFrontEnds of
        // the robot address.
        std::optional<PeerAllowList> streamerPeers;
        std::optional<PeerAllowList> statusPeers;
        // Install the quit-signal handlers (the program does; a test that
        // builds several servers may leave them out).
        bool catchSignals = true;
        // Period of the tick; 0 starts no timer (a test calls tick()).
        int tickPeriodMs = 16;
        // How long the program link may go without an answered request
        // before a newer connection takes it: the robot program's watchdog.
        int programLinkSilenceMs = 300;
        // Lines that repeat while a peer is down (each failed attach of the
        // sensor driver, each silent program link a newer connection takes):
        // the first, then at most one in each such interval, which carries
        // the count of those left out.
        int repeatedLineIntervalMs = 10000;
    };

    MoviraServer(QHostAddress robotAddress, QHostAddress sensorAddress, Settings settings);
    MoviraServer(QHostAddress robotAddress, QHostAddress sensorAddress);
    ~MoviraServer() override;

    MoviraServer(MoviraServer const&) = delete;
    MoviraServer& operator=(MoviraServer const&) = delete;

    bool start();
    void stop();

    // One-time set-up on the first configuration data (connected until it
    // has run once).
    void initializeURScriptProgram();

    // The server's quit signals: the shared quit handling (unixsignals.h),
    // which notes the quit in the handler and makes the event loop quit,
    // after setting every ignored signal to be ignored; each signal the
    // event loop (or takeQuitSignals) takes from it is logged on level 2.
    static void catchUnixSignals(std::vector<int> const& quitSignals,
                                 std::vector<int> const& ignoreSignals);

    // One tick: the state machine, then the status line to every client.
    void tick();

    // The status line for the current members, line feed included.
    QByteArray statusLine() const;

    // Read-only views for the program's other objects and for tests.
    int currentState() const { return state; }
    ErrorsEnum currentInitStage() const { return initStage; }
    QString const& getLocalAddress() const { return localAddress; }
    QString const& getRobotProgram() const { return robotProgram; }
    double getSavedSpeedFraction() const { return savedSpeedFraction; }
    int getStateWaitCounter() const { return stateWaitCounter; }
    bool isContactOn() const { return contactOn; }
    bool errorBit(ErrorsEnum bit) const { return errors.testBit(bit); }
    std::shared_ptr<UR::PrimaryClient> const& getPrimaryClient() const { return primaryClient; }
    std::shared_ptr<UR::Kinematics> const& getKinematics() const { return kinematics; }
    ForceSensorInterface const* getSensor() const { return sensor; }
    RobotLimits const* getRobotLimits() const { return robotLimits; }
    MoviraWrench const& getFilteredWrench() const { return filteredWrench; }
    UR::ForceNode const* getForceNode() const { return forceNode.get(); }
    PeerAllowList const& getStreamerPeers() const { return streamerPeers; }
    PeerAllowList const& getStatusPeers() const { return statusPeers; }

    // The address chosen by the rule for a robot at `robotAddress` from the
    // given interface addresses: 127.0.0.1 for a robot at 127.0.0.1,
    // otherwise the first IPv4 address that is not loopback, else 127.0.0.1.
    static QString chooseLocalAddress(QHostAddress const& robotAddress,
                                      QList<QHostAddress> const& interfaceAddresses);
    // The robot program text with every placeholder filled: time step,
    // multiplier, frame sizes, the server's address, and the generation
    // marker "#<generation name>" removed (none for a generation the name
    // tables do not hold).
    static QString fillRobotProgram(QString text, QString const& localAddress,
                                    UR::RobotSubType generation);
    // The fraction as the speed-slider command prints it: shortest of fixed
    // and exponent form, 6 significant digits.
    static QString speedSliderCommand(double fraction);

    static const double __controlTimeStepSec;
    static const int __streamerPort;
    static const int __statusPort;
    static const int __streamerUpdatePeriod;
    static const double __streamerUpdateFrequency;
    static const double __maxInactiveDelay;
    static const double __maximumAngularSpeedForSquaring;
    static const std::array<double, 4> __forceNodeConstants;
    struct URScriptSocketParams
    {
        int bytesPerValue;
        int dataSizeFromUrScript;
        int dataSizeToUrScript;
        double serverDataMultiplier;
        double serverDataMultiplierInverse;
    };
    static const URScriptSocketParams __urScriptSocketParams;
    static const fundamentals::VectorXd<int, 4u> __debugLevel;
    static const QString __zeroSensorProgram;
    static const std::string __mainRobotProgram;
    static const std::map<ErrorsEnum, std::string> __veltraErrorListNames;
    // Bytes a status client may leave unread before it is dropped.
    static const qint64 __maxStatusBacklog;
    // Program connections that wait at most; a newer one closes the oldest
    // (ProgramLink::__maxWaitingLinks).
    static const int __maxWaitingProgramLinks;
    // Status clients connected at a time.
    static const int __maxStatusClients;
    // Connections of the program link at a time: the link, the ones that
    // wait and the newest, which takes the place of the oldest waiting one
    // (ProgramLink::__maxClients).
    static const int __maxProgramLinkClients;

signals:
    void setZeroResult(bool result);
    void replyMoviraState(QString state);
    void sendVeltraFailedZeroError();
    void veltraControlStarted();

public slots:
    void onSetVeltra(QString const& state);
    void onGetState();
    void onSetContact(QString const& state);
    // "SET MODE": "FREE", "TRANSLATION", "SCARA", "PLAN", "DOMINANTAXIS".
    void onSetMode(QString const& mode);
    // "SET REORIENTATION": "ON" (only while INIT_STAGE is NO_ERROR), "OFF".
    void onSetReorient(QString const& state);
    // "SET ZERO": the zeroing order for this robot's generation, then the
    // processor's verdict, setZeroResult(true or false).
    void onSetZero();

private slots:
    void onTimerSocketUpdateTimeout();
    void onSocketStreamerConnection();
    void onURScriptSocketDisconnected();
    void onSocketStatusConnection();
    void onPrimaryClientDisconnected();
    void onForceSensorDisconnected();
    void onFirstConfigurationDataUpdated();
    void onURScriptSocketDataReceived();
    void onSocketForceSensorDataReceived();
    void onRTDEForceSensorDataReceived();
    void onRTDEFirstDataReceived();
    void onForceSensorWatchdogTimeout();
    void onRTDEWatchdogTimeout();
    void onRTDEDataPackage();
    void onTimerAfterReorientTimeout();
    void onSendVeltraFailedZeroError();
    // Sensor zeroing: the verdicts, and the end of a zeroing that ran RTDE
    // for itself.
    void onSensorZeroed();
    void onSensorZeroFailed();
    void onSensorZeroResultWhenMoviraOff();
    void onDriverZeroOrderFinished(bool sent);

private:
    using Vector6 = fundamentals::VectorXd<double, 6u>;

    void stateMachineUpdate();
    bool initDriver();
    void attachSensorDriver();
    void writeStatusToSocket(QTcpSocket* socket);
    void startSequence();
    void setSpeedSliderFraction(double fraction);
    void setSpeedSliderToMax();
    void raiseSpeedSliderWithoutWaiting();
    void saveSpeedSliderValue();
    void restoreSpeedSliderValue();
    bool sendVeltraProgramToRobot();
    bool isRobotValid();
    bool primaryLinkUp() const;
    bool robotModelUsable();
    // initDriver's tests, in order; initStage names the first that fails.
    bool readinessTests();

    // Wrench input and RTDE (the pieces the state machine needs).
    bool connectRTDE();
    void disconnectRTDE();
    void filterWrench();
    void sensorLost(char const* why);
    bool isG5() const;

    // Control step pieces used by the state machine and the link.
    void runOneControlLoopIteration();
    void updateSpeedCmd(bool reset);
    UR::URPose currentToolFlangePose() const;
    void setOnContact(bool on);
    void setForceNodeParameters();
    void setReorientationOff();
    void sendDataToURScript();
    double servoGain() const;

    // The latest RTDE output value of a recipe variable; false (out
    // unchanged) when the output data holds none, so no read can throw.
    bool rtdeVector6(UR::RTDEOutputRegisterType type, Vector6& out) const;
    bool rtdeUInt32(UR::RTDEOutputRegisterType type, std::uint32_t& out) const;

    // Moves the state machine. A move that ends hand guiding (out of
    // WAITING_FOR_ROBOT_PROGRAM or ACTIVE into any other state) writes one
    // line naming `cause`, at once and each time, so that no run ends
    // without a word at its time. What bounds these lines is that each run
    // needs a start, which has lines of its own that are bounded.
    void setState(int newState, QString const& cause);
    void setState(int newState);
    // The robot program of this run holds the link and is answered: a link
    // taken after the program was sent (the send closes every earlier one),
    // connected, and not yet unanswered for programLinkSilenceMs.
    bool programLinkLive() const;

    ErrorsEnum initStage = NO_ERROR;
    int programRunningCounter = 0;
    int inactivityCounter = 0;
    int dominantAxis = -1;
    QTimer initRetryTimer;
    int state = ON_INIT;
    std::array<std::string, 8> stateNames;
    int mode = 0;
    QBitArray errors;
    ForceSensorInterface* sensor = nullptr;
    PeerListener* streamerServer = nullptr;
    PeerListener* statusServer = nullptr;
    QList<QTcpSocket*> statusClients;
    // The robot program's link, as programLink chose it (null: none).
    QTcpSocket* urScriptSocket = nullptr;
    // Which connection of the listener is the link (a child of this object).
    ProgramLink* programLink = nullptr;
    QTimer* updateTimer = nullptr;
    QTimer* sensorWatchdogTimer = nullptr;
    QTimer* rtdeWatchdogTimer = nullptr;
    UR::RTDEClientProtocolV1 rtdeClient;
    double savedSpeedFraction = -1.0;
    // A saved slider value that a run raised the slider from and that no
    // ON_READY has written back yet; a later save leaves it alone.
    bool speedRestorePending = false;
    // A value written back that the controller's reports may not show yet
    // (they still show the run's 1.0): a save within kRestoreConfirmMs of
    // the write keeps the written value rather than a reported 1.0.
    bool restoreUnconfirmed = false;
    QElapsedTimer sinceRestore;
    bool rtdeDataReceived = false;
    // The TCP force RTDE delivers is not a number: logged once per streak
    // (bounded by rtdeLinkLines).
    bool tcpForceNotFinite = false;
    Eigen::Twist speedCommand;
    Eigen::Vector6d speedGains;
    MoviraWrench filteredWrench;
    QString robotAddress;
    QString sensorAddress;
    QString localAddress;
    std::shared_ptr<UR::PrimaryClient> primaryClient;
    std::shared_ptr<UR::DashboardServerInterface> dashboardClient;
    std::shared_ptr<UR::Kinematics> kinematics;
    QString robotProgram;
    Eigen::Screw wrenchFilterAlpha;
    int stateWaitCounter = 0;
    Eigen::Vector6d jointTargets;
    // The targets last answered to the robot program in this run: each
    // step's flange speed is measured from them (from the actual joints
    // before the run's first answer).
    Eigen::Vector6d answeredTargets;
    bool targetsAnswered = false;
    // jointTargets were computed from joints measured in this run (the
    // reset step's actual_q, or a full step on it): only those are answered.
    // False from the reset step without actual_q, and after a full step
    // that had none, whose targets are an earlier run's or the initial ones.
    bool targetsMeasured = false;
    RobotLimits* robotLimits = nullptr;
    std::unique_ptr<UR::ForceNode> forceNode;
    double forceDeadzone = 0.0;
    double torqueDeadzone = 0.0;
    bool contactOn = false;
    bool visible = true;
    bool reorientationOn = false;
    bool nodeParametersSet = false;
    Eigen::Wrench rawWrench;
    fundamentals::VectorXd<bool, 6u> savedIsForceMode;
    UR::URPose referencePose;
    QTimer* reorientCooldownTimer = nullptr;
    int urScriptCounter = 0;
    fundamentals::ExponentialFilter<Vector6> impactFilter;
    int impactRampCounter = -1;
    // Samples in a row that found an impact (0: none under way).
    int impactSamples = 0;
    RobotProgramFrameCodec::RequestReader urScriptBuffer;
    Vector6 jointTorques;
    RobotProgramFrameCodec::Answer dataToUrScript{};
    ContactTransition contactTransition;
    Vector6 scaledJointTargets;

    Settings settings;
    QHostAddress robotHost;
    PeerAllowList streamerPeers;
    PeerAllowList statusPeers;
    bool modelRefusalLogged = false;
    // The readiness stage last logged: each change of INIT_STAGE gets a line.
    ErrorsEnum loggedInitStage = NO_ERROR;
    // Lines a repeating front-end, robot program or an outage can repeat:
    // the first, then one every repeatedLineIntervalMs with the count of
    // those left out, each kind on its own so that a new one is told at once.
    // Status clients dropped for not reading, per peer address; status
    // clients gone, per cause (the socket's error).
    RepeatedLineLimiter droppedStatusLines{settings.repeatedLineIntervalMs};
    RepeatedLineLimiter goneStatusLines{settings.repeatedLineIntervalMs};
    // Re-orientation switched on or off, each on its own.
    RepeatedLineLimiter reorientationLines{settings.repeatedLineIntervalMs};
    // The readiness lines: each stage not ready, the server ready, and a
    // start that did not get as far as its run (per cause).
    RepeatedLineLimiter readinessLines{settings.repeatedLineIntervalMs};
    // RTDE set up for a run and closed after it, or not set up (per cause):
    // a front-end that turns hand guiding on and off decides how often. RTDE
    // silent, and the start of each streak of TCP forces or poses not finite
    // (a controller that alternates them starts one every other package).
    RepeatedLineLimiter rtdeLinkLines{settings.repeatedLineIntervalMs};
    // Robot-program links whose peers went, per state and cause (the
    // socket's error): each run's program closes its link as it ends.
    RepeatedLineLimiter linkClosedLines{settings.repeatedLineIntervalMs};
    // Requests of the robot program left unanswered, and the link's bytes
    // thrown away, per cause (the state outside hand guiding, no link, no
    // joints measured, ...): outside hand guiding a program may send for up
    // to its 0.3 s watchdog at every motion's end.
    RepeatedLineLimiter unansweredLines{settings.repeatedLineIntervalMs};
    // An impact detected, and its end.
    RepeatedLineLimiter impactLines{settings.repeatedLineIntervalMs};
    // The sensor driver attached (its version, the stream connected) and
    // lost (per cause): a driver that comes and goes decides how often.
    RepeatedLineLimiter sensorLinkLines{settings.repeatedLineIntervalMs};
    // Attaching the sensor driver, retried every 100 ms while it is down:
    // its first line, and the line of each cause of failure, each bounded
    // on its own so that a new cause is told at once.
    enum class AttachFailure : std::size_t
    {
        NoWrench,
        NoCommandPort,
        NoFirmwareVersion,
        UnnamedModel,
        UnknownModel,
        NoStream,
        Count
    };
    void sensorAttachFailed(AttachFailure cause, QString const& line);
    RepeatedLineLimiter sensorAttachLines{settings.repeatedLineIntervalMs};
    // The link's handler runs (a nested event loop may call it again), and
    // a re-check of the link's bytes is posted.
    bool servingRequest = false;
    bool requestRecheckQueued = false;

    // Sensor zeroing.
    //
    // Every generation but G5 reads the sensor driver's stream, and is
    // zeroed by the driver ("SET ZRO" on its command port, sent without
    // blocking: DriverZeroOrder). The verdict's second starts once the order
    // is written, or failed; a failed order gives "FAILED" at once. A new
    // request drops the one that runs, which gets no verdict.
    //
    // G5: the controller's built-in sensor, zeroed by the secondary program
    // __zeroSensorProgram, its wrench from RTDE. With hand guiding off (RTDE
    // neither delivering nor connected) the zeroing connects RTDE itself and
    // stops it at the verdict, unless hand guiding started meanwhile (state
    // ON_START_RTDE or above), which then relies on it.
    //
    // Success needs a new wrench sample during the request: every store of
    // rawWrench tells the processor (noteNewSample).
    void setUpSensorZeroing();
    bool zeroSensor();
    bool zeroControllerSensor();

    SetZeroRequestProcessor setZeroRequestProcessor{rawWrench};
    DriverZeroOrder driverZeroOrder{nullptr, settings.repeatedLineIntervalMs};

    // The control step, impact handling, modes and re-orientation.
    //
    // The step runs for every request of the robot program and keeps off
    // everything that may block: the speed slider is raised by the tick
    // (sliderToMaxWanted), not by the step.
public:
    int currentMode() const { return mode; }
    bool isReorientationOn() const { return reorientationOn; }
    Eigen::Vector6d const& getJointTargets() const { return jointTargets; }
    Eigen::Twist const& getSpeedCommand() const { return speedCommand; }

private:
    friend class MoviraServerTestAccess;

    void executeForceNode();
    UR::URPose elementWiseKeepPoseDisplacement(UR::URPose const& pose, UR::URPose const& reference,
                                               Vector6 const& selection) const;
    void checkIfImpactOccurred();
    // Closes the log of an impact under way with the number of samples it
    // lasted.
    void endImpactLog();
    void configureDominantAxis(Eigen::Wrench const& wrench);
    void setReorientationOn();
    bool isReorientOnCooldown() const;
    Eigen::Vector3d getAngularVelocityTowardClosestOrthogonalFrameToBase() const;
    void setForceControlledAxes(fundamentals::VectorXd<bool, 6u> const& axes);
    fundamentals::VectorXd<bool, 6u> forceControlledAxes() const;
    // Stiffness 100 % on every axis not in `keep`, the others unchanged.
    void stiffenAxesOtherThan(fundamentals::VectorXd<bool, 6u> const& keep);
    // The tick's part of the step: the slider write the step asked for.
    void raiseSpeedSliderIfWanted();
    // programLink took `socket` as the link: its signals reach this
    // object's slots from now on, and a request it buffered while it waited
    // is served.
    void onProgramLinkTaken(QTcpSocket* socket);
    // Before the robot program is sent: closes the link and every waiting
    // or pending connection, all made before the send.
    void closeEarlierProgramLinks();
    // Bytes left on the link when its handler returned (they came during
    // the step, in a nested event loop, for which Qt gives no readyRead):
    // served on the event loop's next pass.
    void queueRequestRecheck();
    void onRequestRecheck();
    // The log lines of what the last read of the link threw away.
    void logLinkReadLosses();
    // The run's motion from rest at the arm's measured joints: the speed
    // layer, the force node and the limits' last targets.
    void restartMotionFromRest();

    Eigen::Wrench zeroWrenchDrift;
    Eigen::Wrench filteredDeadzoneWrench;
    static fundamentals::Deadband<Vector6> makeWrenchDeadband();
    fundamentals::Deadband<Vector6> wrenchDeadband = makeWrenchDeadband();
    UR::NodeBase::NodeInputs nodeInputs;
    UR::NodeBase::NodeOutputs nodeOutputs;
    // ACTIVE until re-orientation is first switched on: a stray "OFF" never
    // ends hand guiding.
    int stateAtReorientationOn = ACTIVE;
    bool sliderToMaxWanted = false;
};
