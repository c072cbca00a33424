/*
 * Stands in for the controller's program runner. take() splits the bytes clients send into units:
 * def/sec blocks and single lines. handleUnit() records each unit, starts a main program, or
 * applies a speed line to the primary service. startMain() records a ProgramRun, publishes the
 * running state to the primary and RTDE services, and then either opens the hand-guiding link
 * found in a socket_open call, driven every 8 ms by onServoTick(), or arms a timer for the summed
 * sleep() time. onLinkReadable() checks each answer frame and moves the arm, which updates the
 * joints, actual_q, the TCP pose and the force. Public methods run their work through
 * inOwnThread(), and test faults lose, delay or drop frames on the way.
 */
#include "robotprograms.h"

#include "primaryservice.h"
#include "rtdeservice.h"
#include "threadcall.h"

#include <QRegularExpression>
#include <QTcpSocket>
#include <QTimer>
#include <QVariantList>

#include <algorithm>
#include <cmath>

#include <sys/socket.h>

// The hand-guiding program's link, as this stand-in writes and reads it:
// every value a 32-bit signed integer, big-endian, eight per frame.
//   request (program -> server): [7, servo counter, six torques x 1e6]
//   answer  (server -> program): [counter, six joint targets x 1e6, gain]

namespace controllersim {

namespace {

constexpr int kServoPeriodMs = 8;
constexpr int kWatchdogMs = 300;
constexpr int kFrameBytes = 32;
constexpr double kMultiplier = 1e6;
// An answer whose largest joint change from the current targets exceeds this ends the run.
constexpr double kLargestStep = 0.2; // rad

// RTDE runtime_state values.
constexpr unsigned kStopped = 1;
// Written to RTDE runtime_state by publishRunning().
constexpr unsigned kRunning = 2;
constexpr unsigned kPaused = 4;

void putInt32(QByteArray& out, std::int32_t value)
{
    // The unsigned cast keeps the two's-complement bits, so -1 is written as FF FF FF FF.
    auto const u = static_cast<std::uint32_t>(value);
    out.append(static_cast<char>((u >> 24) & 0xFF));
    out.append(static_cast<char>((u >> 16) & 0xFF));
    out.append(static_cast<char>((u >> 8) & 0xFF));
    out.append(static_cast<char>(u & 0xFF));
}

std::int32_t getInt32(char const* p)
{
    auto const b = [p](int i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(p[i]));
    };
    // The inverse of putInt32: bytes 00 00 01 00 give 256, and FF FF FF FF give -1.
    return static_cast<std::int32_t>((b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3));
}

bool startsWith(QByteArray const& text, char const* prefix)
{
    return text.startsWith(prefix);
}

// Length of the unit at the front of `buffer` (leading blanks removed), 0
// while it is not complete. A function definition ends with the first line
// that is "end" at the start of the line.
int unitLength(QByteArray const& buffer)
{
    // Example: "def a\nend\n" finds "\nend" at 5, and after is 9. The character there is '\n', so
    // the result is 10, the whole text.
    if (startsWith(buffer, "def ") || startsWith(buffer, "sec ")) {
        int from = 0;
        for (;;) {
            int const at = buffer.indexOf("\nend", from);
            if (at < 0) {
                return 0;
            }
            int const after = at + 4;
            if (after == buffer.size()) {
                return 0; // the line end may still come
            }
            char const next = buffer.at(after);
            if (next == '\n') {
                return after + 1;
            }
            if (next == '\r' && after + 1 < buffer.size() && buffer.at(after + 1) == '\n') {
                return after + 2;
            }
            // "\nend" followed by something other than a line end, as in "\nendx", is not the end,
            // so the search continues past it.
            from = after;
        }
    }
    int const end = buffer.indexOf('\n');
    // Any other unit is one line, its newline included; a line without its newline waits for more
    // bytes.
    return end < 0 ? 0 : end + 1;
}

} // namespace

template <typename F>
auto RobotPrograms::inOwnThread(F f) const -> decltype(f())
{
    // Public methods wrap their work in this: it hands the lambda to callInThreadOf with this
    // object and returns the lambda's result.
    return callInThreadOf(this, std::move(f));
}

RobotPrograms::RobotPrograms(QHostAddress controllerAddress, PrimaryService& primary,
                             RtdeService& rtde)
    : QObject(nullptr), ownAddress(controllerAddress), primaryService(primary), rtdeService(rtde)
{
    servoTimer = new QTimer(this);
    servoTimer->setTimerType(Qt::PreciseTimer);
    servoTimer->setInterval(kServoPeriodMs);
    connect(servoTimer, &QTimer::timeout, this, &RobotPrograms::onServoTick);
    endTimer = new QTimer(this);
    endTimer->setSingleShot(true);
    endTimer->setTimerType(Qt::PreciseTimer); // never before the sleeps' sum
    // endMain() returns at once if the program has already ended another way.
    connect(endTimer, &QTimer::timeout, this, [this] { endMain("program end"); });
}

RobotPrograms::~RobotPrograms()
{
    if (link) {
        // abort() drops the connection at once, without waiting for pending writes.
        link->abort();
        delete link;
    }
}

std::vector<ReceivedProgram> RobotPrograms::received() const
{
    return inOwnThread([this] { return units; });
}

std::vector<ProgramRun> RobotPrograms::runs() const
{
    return inOwnThread([this] { return allRuns; });
}

std::size_t RobotPrograms::runCount() const
{
    return inOwnThread([this] { return allRuns.size(); });
}

bool RobotPrograms::programRunning() const
{
    return inOwnThread([this] { return running; });
}

bool RobotPrograms::programPaused() const
{
    return inOwnThread([this] { return paused; });
}

void RobotPrograms::startByHand(QByteArray const& text)
{
    // As with a received def, a program that is still running ends as "replaced" before the new
    // one starts.
    inOwnThread([this, text] {
        if (running) {
            endMain("replaced");
        }
        startMain(text);
    });
}

bool RobotPrograms::stopProgram()
{
    // Returns false, and records nothing, when no program runs.
    return inOwnThread([this] {
        if (!running) {
            return false;
        }
        endMain("stopped");
        return true;
    });
}

void RobotPrograms::pauseProgram()
{
    // While paused, onServoTick() returns at once, so neither requests nor the watchdog run;
    // runtime_state shows paused.
    inOwnThread([this] {
        if (running) {
            paused = true;
            publishRunning();
        }
    });
}

void RobotPrograms::setJointTorques(std::array<double, 6> const& newTorques)
{
    inOwnThread([this, newTorques] { torques = newTorques; });
}

void RobotPrograms::setArmObserver(std::function<void(int, std::array<double, 6> const&)> observer)
{
    inOwnThread([this, observer] { armObserver = observer; });
}

void RobotPrograms::dropProgramLink()
{
    // Only the socket is aborted here; how the run ends is left to the link's signal handlers.
    inOwnThread([this] {
        if (link) {
            link->abort();
        }
    });
}

void RobotPrograms::take(int linkIndex, QByteArray const& bytes)
{
    inOwnThread([this, linkIndex, bytes] {
        // The buffers are kept per client index, so partial units from different clients never
        // mix. Bytes short of a complete unit stay here for the next call.
        QByteArray& buffer = pending[linkIndex];
        buffer += bytes;
        for (;;) {
            int blanks = 0;
            while (blanks < buffer.size() &&
                   (buffer.at(blanks) == '\n' || buffer.at(blanks) == '\r' ||
                    buffer.at(blanks) == ' ' || buffer.at(blanks) == '\t')) {
                ++blanks;
            }
            buffer.remove(0, blanks);
            int const length = unitLength(buffer);
            if (length == 0) {
                return;
            }
            ReceivedProgram unit;
            unit.text = buffer.left(length);
            buffer.remove(0, length);
            if (startsWith(unit.text, "def ")) {
                unit.kind = ReceivedProgram::Kind::Main;
            } else if (startsWith(unit.text, "sec ")) {
                unit.kind = ReceivedProgram::Kind::Secondary;
            } else if (startsWith(unit.text, "set speed")) {
                unit.kind = ReceivedProgram::Kind::SpeedLine;
            } else {
                unit.kind = ReceivedProgram::Kind::Other;
            }
            handleUnit(unit);
        }
    });
}

void RobotPrograms::handleUnit(ReceivedProgram unit)
{
    units.push_back(unit);
    switch (unit.kind) {
    case ReceivedProgram::Kind::Main:
        if (running) {
            endMain("replaced");
        }
        startMain(unit.text);
        break;
    case ReceivedProgram::Kind::SpeedLine: {
        bool ok = false;
        // mid(9) skips "set speed", so "set speed 0.5\n" gives 0.5. Unparsable values, and values
        // outside 0..1, are ignored.
        double const fraction = unit.text.mid(9).trimmed().toDouble(&ok);
        if (ok && fraction >= 0.0 && fraction <= 1.0) {
            primaryService.setSpeedFraction(fraction);
        }
        break;
    }
    case ReceivedProgram::Kind::Secondary:
    // These are only recorded.
    case ReceivedProgram::Kind::Other:
        break;
    }
}

void RobotPrograms::startMain(QByteArray const& text)
{
    allRuns.push_back(ProgramRun{});
    currentRun = allRuns.size() - 1;
    allRuns[currentRun].text = text;
    {
        // The joints at start are taken from the primary state, which moveArmTo() keeps current.
        auto const state = primaryService.state();
        for (std::size_t j = 0; j < 6; ++j) {
            allRuns[currentRun].startJoints[j] = state.joints[j].qActual;
        }
    }
    running = true;
    paused = false;
    publishRunning();

    sinceStart.start();
    haveLagged = false;
    // The statics are compiled once. Only the first socket_open is used; it captures the host and
    // the port.
    static QRegularExpression const socketOpen(
        QStringLiteral(R"re(socket_open\(\s*"([^"]+)"\s*,\s*(\d+))re"));
    static QRegularExpression const sleepCall(
        QStringLiteral(R"re(sleep\(\s*([0-9]+(?:\.[0-9]*)?)\s*\))re"));
    QString const program = QString::fromUtf8(text);
    QRegularExpressionMatch const open = socketOpen.match(program);
    // Only a program with socket_open gets the link. Any other ends after its summed sleeps, or
    // keeps running until it is stopped or replaced when there is none.
    if (open.hasMatch()) {
        auto const state = primaryService.state();
        for (std::size_t j = 0; j < 6; ++j) {
            // Targets start at the arm's current joints, so the first answer's step is measured
            // from where the arm is.
            targets[j] = state.joints[j].qActual;
        }
        servoCounter = 0;
        streamCounter = 0;
        awaitingAnswer = false;
        linkBuffer.clear();
        auto* socket = new QTcpSocket(this);
        link = socket;
        // The program connects from the controller's own address.
        socket->bind(ownAddress);
        connect(socket, &QTcpSocket::readyRead, this, &RobotPrograms::onLinkReadable);
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            // The link == socket checks ignore late signals from a socket that an older run left
            // behind.
            if (link == socket && running) {
                endMain("link closed");
            }
        });
        connect(
            socket, &QAbstractSocket::errorOccurred, this,
            [this, socket, port = open.captured(2).toStdString()](QAbstractSocket::SocketError) {
                // An error ends the run only before the connection was made; once it is linked,
                // the disconnected handler covers loss.
                if (link == socket && running && !allRuns[currentRun].linked) {
                    allRuns[currentRun].messages.push_back("unable to connect to socket " + port);
                    endMain("unable to connect");
                }
            });
        connect(socket, &QTcpSocket::connected, this, [this, socket] {
            if (link == socket) {
                allRuns[currentRun].linked = true;
            }
        });
        socket->connectToHost(open.captured(1), static_cast<quint16>(open.captured(2).toUInt()));
        // The watchdog counts from the connection attempt, so a server that never answers still
        // times the program out.
        sinceGoodAnswer.start();
        servoTimer->start();
        return;
    }
    double seconds = 0.0;
    auto matches = sleepCall.globalMatch(program);
    while (matches.hasNext()) {
        // Example: sleep(0.5) and sleep(1) arm the end timer for 1500 ms. Only numeric-literal
        // arguments match.
        seconds += matches.next().captured(1).toDouble();
    }
    if (seconds > 0.0) {
        endTimer->start(static_cast<int>(std::lround(seconds * 1000.0)));
    }
}

void RobotPrograms::endMain(std::string const& reason)
{
    // A second call for the same run changes nothing.
    if (!running) {
        return;
    }
    servoTimer->stop();
    endTimer->stop();
    stopAfterRequestUs = -1; // a stop due was for this program only
    if (link) {
        QTcpSocket* old = link;
        link = nullptr;
        // Disconnecting first keeps the abort's signals from re-entering endMain() or recording a
        // connection error; deleteLater() allows a call from inside the socket's own signal.
        old->disconnect(this);
        old->abort();
        old->deleteLater();
    }
    ProgramRun& run = allRuns[currentRun];
    run.ended = true;
    run.endReason = reason;
    run.endedAtMs = sinceStart.isValid() ? sinceStart.elapsed() : -1;
    running = false;
    paused = false;
    publishRunning();
}

void RobotPrograms::publishRunning()
{
    bool const isRunning = running;
    bool const isPaused = paused;
    primaryService.modifyState([isRunning, isPaused](PrimaryState& s) {
        // A paused program reports programRunning as false.
        s.robotMode.programRunning = isRunning && !isPaused;
        s.robotMode.programPaused = isPaused;
    });
    rtdeService.setOutput("runtime_state", QVariant::fromValue(isPaused    ? kPaused
                                                               : isRunning ? kRunning
                                                                           : kStopped));
}

void RobotPrograms::onServoTick()
{
    if (!running || paused) {
        return;
    }
    if (sinceGoodAnswer.elapsed() >= watchdogMs) {
        // A pause of this thread can have kept an answer that came in time
        // unread in the socket: the program takes what its link holds
        // before it decides. That can end it too (a bad answer, the link
        // closed).
        takeWhatTheLinkHolds();
        if (!running) {
            return;
        }
        if (sinceGoodAnswer.elapsed() >= watchdogMs) {
            allRuns[currentRun].messages.push_back("watchdog timeout");
            endMain("watchdog timeout");
            return;
        }
    }
    ProgramRun& run = allRuns[currentRun];
    // The counter rises every tick, even while an answer is awaited, so the next request carries
    // the newest count and skipped periods show as gaps.
    ++servoCounter; // one servoj per period
    if (!link || link->state() != QAbstractSocket::ConnectedState || awaitingAnswer ||
        servoCounter <= streamCounter) {
        return;
    }
    streamCounter = servoCounter;
    QByteArray frame;
    putInt32(frame, 7);
    putInt32(frame, streamCounter);
    for (double t : torques) {
        // Torques are scaled by 1e6 and truncated toward zero: 1.5e-6 becomes 1.
        putInt32(frame, static_cast<std::int32_t>(t * kMultiplier));
    }
    // This is set before the faults, so a lost request leaves the program waiting until the
    // watchdog ends it.
    awaitingAnswer = true;
    if (takeFault(faults.loseRequests)) {
        ++run.requestsLost;
        return;
    }
    if (takeFault(faults.delayRequests)) {
        ++run.requestsDelayed;
        QPointer<QTcpSocket> const socket = link;
        std::size_t const runIndex = currentRun;
        // When the delay is over, the frame is sent only if the same socket and the same run are
        // still current.
        QTimer::singleShot(std::max(0, faults.delayMs), Qt::PreciseTimer, this,
                           [this, socket, runIndex, frame] {
                               if (socket && socket == link && running && runIndex == currentRun) {
                                   sendRequest(socket, frame);
                               }
                           });
        return;
    }
    sendRequest(link, frame);
}

void RobotPrograms::sendRequest(QTcpSocket* socket, QByteArray const& frame)
{
    // Kept for waitedMs in the accepted answer and for the stop-after-request delay.
    requestSentNs = sinceStart.nsecsElapsed();
    socket->write(frame);
    ++allRuns[currentRun].requestsSent;
    if (stopAfterRequestUs < 0) {
        return;
    }
    qint64 const delayNs = qint64(stopAfterRequestUs) * 1000;
    stopAfterRequestUs = -1;
    // Out now, so that the delay counts from the request on the wire.
    socket->flush();
    if (!running || link != socket) {
        return; // the flush found the link gone and ended the program
    }
    // Sub-millisecond delays: no timer is that fine; this thread waits.
    while (sinceStart.nsecsElapsed() - requestSentNs < delayNs) {
    }
    // Closed with a zero linger, the socket resets the connection.
    linger const reset{1, 0};
    ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    endMain("stopped after its request");
}

void RobotPrograms::takeWhatTheLinkHolds()
{
    QPointer<QTcpSocket> const socket = link;
    if (!socket || socket->state() != QAbstractSocket::ConnectedState) {
        return;
    }
    // Reads what the kernel holds (readyRead() runs onLinkReadable()); may
    // find the link closed and end the program.
    socket->waitForReadyRead(0);
    // waitForReadyRead() may have ended the program or replaced the link, so the link is checked
    // again.
    if (socket && socket == link && socket->bytesAvailable() > 0) {
        onLinkReadable();
    }
}

void RobotPrograms::stopAfterNextRequest(int delayUs)
{
    // A negative delay becomes 0; -1 stays the "no stop due" mark.
    inOwnThread([this, delayUs] { stopAfterRequestUs = std::max(0, delayUs); });
}

bool RobotPrograms::takeFault(int& count)
{
    // 0 means no fault; a positive count is used up one hit at a time; a negative count applies to
    // every frame.
    if (count == 0) {
        return false;
    }
    if (count > 0) {
        --count;
    }
    return true;
}

void RobotPrograms::setLinkFaults(LinkFaults const& newFaults)
{
    inOwnThread([this, newFaults] { faults = newFaults; });
}

void RobotPrograms::onLinkReadable()
{
    if (!link) {
        return;
    }
    linkBuffer += link->readAll();
    // The loop reads whole 32-byte frames and stops as soon as the program ends; a partial frame
    // waits in linkBuffer.
    while (running && linkBuffer.size() >= kFrameBytes) {
        std::array<std::int32_t, 8> answer{};
        for (int i = 0; i < 8; ++i) {
            answer[std::size_t(i)] = getInt32(linkBuffer.constData() + 4 * i);
        }
        linkBuffer.remove(0, kFrameBytes);
        ProgramRun& run = allRuns[currentRun];
        if (takeFault(faults.dropAnswers)) {
            // The frame is consumed, but awaitingAnswer stays set, so no new request goes out.
            ++run.answersDropped; // the program still waits for it
            continue;
        }
        awaitingAnswer = false;
        bool good = true;
        if (answer[0] != streamCounter) {
            good = false;
            run.messages.push_back(
                "Server response counter does not match the counter that was sent");
        }
        // The gain check comes before the counter check, so a bad gain halts the run even when the
        // counter also mismatches. Accepted gains run from 100 to 500.
        if (!(answer[7] > 99 && answer[7] < 501)) {
            run.messages.push_back("Server response includes invalid servojGain value of " +
                                   std::to_string(answer[7]));
            endMain("halt: servo gain");
            return;
        }
        if (!good) {
            run.messages.push_back("bad data received from server");
            endMain("bad data received from server");
            return;
        }
        std::array<double, 6> next{};
        double step = 0.0;
        for (std::size_t j = 0; j < 6; ++j) {
            next[j] = answer[j + 1] / kMultiplier;
            // Example: with a target of 0.1 rad, an answer value of 350000 gives 0.35 and a step
            // of 0.25, which halts the run.
            step = std::max(step, std::fabs(next[j] - targets[j]));
        }
        if (step > kLargestStep) {
            run.messages.push_back("max joint target displacement: " + std::to_string(step));
            endMain("halt: joint displacement");
            return;
        }
        ++run.answersAccepted;
        // Time from the last request on the wire to this answer, in ms.
        double const waitedMs = double(sinceStart.nsecsElapsed() - requestSentNs) * 1e-6;
        run.answers.push_back(
            AcceptedAnswer{answer[0], next, answer[7], sinceStart.elapsed(), waitedMs});
        sinceGoodAnswer.start();
        if (oneCycleLag) {
            // With the lag on, the arm reaches the previous accepted answer, and the first answer
            // leaves it at the old targets. targets still follows the newest answer, so the step
            // check compares against it.
            std::array<double, 6> const reach = haveLagged ? lagged : targets;
            lagged = next;
            haveLagged = true;
            targets = next;
            moveArmTo(reach);
        } else if (next != targets) {
            moveArm(next);
        }
    }
}

void RobotPrograms::moveArm(std::array<double, 6> const& q)
{
    // Unlike moveArmTo(), this also makes q the reference for the next step check.
    targets = q;
    moveArmTo(q);
}

void RobotPrograms::moveArmTo(std::array<double, 6> const& q)
{
    primaryService.modifyState([q](PrimaryState& s) {
        for (std::size_t j = 0; j < 6; ++j) {
            // Actual and target joints are both set: the arm reaches q at once.
            s.joints[j].qActual = q[j];
            s.joints[j].qTarget = q[j];
        }
    });
    QVariantList values;
    for (double v : q) {
        values.append(v);
    }
    rtdeService.setOutput("actual_q", values);
    if (armObserver) {
        // The observer gets the servo count at the time of the move.
        armObserver(servoCounter, q);
    }
    publishTcp(q);
}

void RobotPrograms::publishTcp(std::array<double, 6> const& q)
{
    auto const state = primaryService.state();
    // The flange pose is computed from the joints and the robot type and sub-type in the primary
    // configuration.
    std::array<double, 6> const flange =
        flangePose(q, state.configuration.robotType, state.configuration.robotSubType);
    // The TCP offset is zero in the tests; with one the pose is the flange's.
    QVariantList pose;
    for (double v : flange) {
        pose.append(v);
    }
    rtdeService.setOutput("actual_TCP_pose", pose);
    std::array<double, 6> force = tcpForce;
    // With tool axes, the wrench is rotated by the flange's rotation into base axes; otherwise it
    // is published as given. A quarter turn about z maps force (1, 0, 0) to (0, 1, 0).
    if (tcpForceInToolAxes) {
        // Rotation matrix of the rotation vector (Rodrigues), applied to the
        // force and the torque.
        double const rx = flange[3], ry = flange[4], rz = flange[5];
        double const angle = std::sqrt(rx * rx + ry * ry + rz * rz);
        double R[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
        if (angle > 0.0) {
            double const kx = rx / angle, ky = ry / angle, kz = rz / angle;
            double const c = std::cos(angle), sn = std::sin(angle), v = 1.0 - c;
            double const m[3][3] = {
                {kx * kx * v + c, kx * ky * v - kz * sn, kx * kz * v + ky * sn},
                {ky * kx * v + kz * sn, ky * ky * v + c, ky * kz * v - kx * sn},
                {kz * kx * v - ky * sn, kz * ky * v + kx * sn, kz * kz * v + c}};
            for (int r = 0; r < 3; ++r) {
                for (int k = 0; k < 3; ++k) {
                    R[r][k] = m[r][k];
                }
            }
        }
        // Part 0 is the force and part 1 the torque, each rotated by the same matrix.
        for (int part = 0; part < 2; ++part) {
            for (int r = 0; r < 3; ++r) {
                double sum = 0.0;
                for (int k = 0; k < 3; ++k) {
                    sum += R[r][k] * tcpForce[std::size_t(3 * part + k)];
                }
                force[std::size_t(3 * part + r)] = sum;
            }
        }
    }
    QVariantList wrench;
    for (double v : force) {
        wrench.append(v);
    }
    rtdeService.setOutput("actual_TCP_force", wrench);
}

void RobotPrograms::placeArm(std::array<double, 6> const& q)
{
    // Through moveArm(), this also resets the targets, so the next answer's step is measured from
    // the placed joints.
    inOwnThread([this, q] { moveArm(q); });
}

void RobotPrograms::setTcpForce(std::array<double, 6> const& wrench, bool inToolAxes)
{
    inOwnThread([this, wrench, inToolAxes] {
        tcpForce = wrench;
        tcpForceInToolAxes = inToolAxes;
        // The wrench is republished at the current joints, so the change shows without any
        // movement.
        auto const state = primaryService.state();
        std::array<double, 6> q{};
        for (std::size_t j = 0; j < 6; ++j) {
            q[j] = state.joints[j].qActual;
        }
        publishTcp(q);
    });
}

void RobotPrograms::setWatchdogMs(int ms)
{
    // 0 or a negative value restores the 300 ms default.
    inOwnThread([this, ms] { watchdogMs = ms > 0 ? ms : kWatchdogMs; });
}

void RobotPrograms::setOneCycleLag(bool on)
{
    inOwnThread([this, on] { oneCycleLag = on; });
}

std::array<double, 6> RobotPrograms::flangePose(std::array<double, 6> const& q, int robotType,
                                                int robotSubType)
{
    // Denavit-Hartenberg rows (a2, a3, d1, d4, d5, d6) of the arms, m.
    struct Row
    {
        double a2, a3, d1, d4, d5, d6;
    };
    static Row const g3[3] = {{-0.24365, -0.21325, 0.1519, 0.11235, 0.08535, 0.0819},
                              {-0.425, -0.39225, 0.089159, 0.10915, 0.09465, 0.0823},
                              {-0.612, -0.5723, 0.1273, 0.163941, 0.1157, 0.0922}};
    static Row const g5[3] = {{-0.24355, -0.2132, 0.15185, 0.13105, 0.08535, 0.0921},
                              {-0.425, -0.3922, 0.1625, 0.1333, 0.0997, 0.0996},
                              {-0.6127, -0.57155, 0.1807, 0.17415, 0.11985, 0.11655}};
    // Robot types: 1 UR5, 2 UR10, 3 UR3; generation 3 is G5.
    int const index = robotType == 3 ? 0 : robotType == 2 ? 2 : 1;
    // Any robot type other than 3 or 2 uses the middle row, and only sub-type 3 selects the second
    // table.
    Row const& row = robotSubType == 3 ? g5[index] : g3[index];
    double const a[6] = {0.0, row.a2, row.a3, 0.0, 0.0, 0.0};
    double const d[6] = {row.d1, 0.0, 0.0, row.d4, row.d5, row.d6};
    double const alpha[6] = {M_PI / 2, 0.0, 0.0, M_PI / 2, -M_PI / 2, 0.0};
    double T[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    for (int i = 0; i < 6; ++i) {
        double const ct = std::cos(q[std::size_t(i)]), st = std::sin(q[std::size_t(i)]);
        double const ca = std::cos(alpha[i]), sa = std::sin(alpha[i]);
        // Each joint's transform rotates by q about z, moves d along z, moves a along x and
        // rotates alpha about x; the product over the six joints is the flange in base axes.
        double const A[4][4] = {{ct, -st * ca, st * sa, a[i] * ct},
                                {st, ct * ca, -ct * sa, a[i] * st},
                                {0.0, sa, ca, d[i]},
                                {0.0, 0.0, 0.0, 1.0}};
        double P[4][4];
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 4; ++c) {
                P[r][c] = 0.0;
                for (int k = 0; k < 4; ++k) {
                    P[r][c] += T[r][k] * A[k][c];
                }
            }
        }
        std::copy(&P[0][0], &P[0][0] + 16, &T[0][0]);
    }
    // Rotation vector of the rotation part.
    double const trace = T[0][0] + T[1][1] + T[2][2];
    // Rounding can push the cosine slightly outside -1..1, which the clamp keeps acos from
    // rejecting.
    double const angle = std::acos(std::max(-1.0, std::min(1.0, (trace - 1.0) / 2.0)));
    double rv[3] = {0.0, 0.0, 0.0};
    // Near zero the rotation vector stays zero. Near a half turn, the general formula divides by a
    // sine close to 0, so the axis comes from the diagonal instead.
    if (angle > 1e-9 && angle < M_PI - 1e-6) {
        double const f = angle / (2.0 * std::sin(angle));
        rv[0] = f * (T[2][1] - T[1][2]);
        rv[1] = f * (T[0][2] - T[2][0]);
        rv[2] = f * (T[1][0] - T[0][1]);
    } else if (angle >= M_PI - 1e-6) {
        // Half-turn: the axis from the diagonal.
        double const x = std::sqrt(std::max(0.0, (T[0][0] + 1.0) / 2.0));
        double y = std::sqrt(std::max(0.0, (T[1][1] + 1.0) / 2.0));
        double z = std::sqrt(std::max(0.0, (T[2][2] + 1.0) / 2.0));
        // The diagonal gives only magnitudes; the signs of y and z come from the off-diagonal
        // sums, relative to x.
        if (T[0][1] + T[1][0] < 0.0 && x > 0.0) {
            y = -y;
        }
        if (T[0][2] + T[2][0] < 0.0 && x > 0.0) {
            z = -z;
        }
        rv[0] = angle * x;
        rv[1] = angle * y;
        rv[2] = angle * z;
    }
    // The translation column, in meters, followed by the rotation vector in radians.
    return {T[0][3], T[1][3], T[2][3], rv[0], rv[1], rv[2]};
}

} // namespace controllersim
