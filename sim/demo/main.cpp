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

#include "flangekinematics.h"
#include "privatenetwork.h"
#include "pushmotion.h"
#include "systemrig.h"

#include <QCoreApplication>
#include <QFile>

#include <array>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using demo::SystemRig;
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

// The options, from usage.txt (a resource of this program): scripts/run prints
// the same file for its --help without building anything.
void usage(FILE* to)
{
    QFile text(QStringLiteral(":/movira-demo/usage.txt"));
    if (!text.open(QIODevice::ReadOnly)) {
        std::fprintf(to, "usage: movira-demo (its usage text is missing from the program)\n");
        return;
    }
    QByteArray const bytes = text.readAll();
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), to);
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

// How far one scripted push may carry the flange: once it has gone that
// far, its wrench is off for the rest of its time. The script is timed, and a
// slow build stretches what the arm makes of a time; the way is not.
demo::PushReach const kScriptReach{0.15, 0.5};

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

class Run
{
public:
    explicit Run(Options options) : opt(std::move(options)), rig(rigOptions(opt)) {}

    int exec()
    {
        pushes = script(opt.brief);
        rig.setTickHook([this] { sample(); });
        bool ok = rig.start() && guide();
        stopped = true;
        rig.stop();
        // Both programs end on SIGTERM with exit code 0.
        for (demo::ChildProcess* p : {&rig.driver(), &rig.server()}) {
            if (ok && (p->endedBySignal() || p->exitCode() != 0)) {
                ok = rig.fail(rig.nameOf(*p) + " ended with " + p->howItEnded() + " when stopped",
                              p);
            }
        }
        if (rig.cannotRunHere()) {
            std::printf("skipped: %s\n", rig.failure().c_str());
            return kSkipped;
        }
        if (opt.trace.empty()) {
            opt.trace = rig.runDir() + "/trace.csv";
        }
        writeTrace();
        printSummary(ok);
        if (!ok || !rig.leftovers().empty()) {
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
    static demo::SystemRigOptions rigOptions(Options const& o)
    {
        demo::SystemRigOptions r;
        r.moviraserver = o.moviraserver;
        r.torvadur = o.torvadur;
        r.privateDev = o.privateDev;
        r.runDir = o.runDir;
        r.timeScale = o.timeScale;
        return r;
    }

    double now() const { return rig.now(); }

    // The rig's waits, ended early by an interrupt.
    bool waitFor(std::function<bool()> const& done, int timeoutMs, std::string const& what)
    {
        bool cut = false;
        bool const held = rig.waitFor(
            [&] {
                cut = interrupted != 0;
                return cut || done();
            },
            timeoutMs, what);
        if (cut) {
            return rig.fail("interrupted while waiting for " + what);
        }
        return held;
    }

    // Every 8 ms, after the rig read the status line and the stream: the
    // scripted wrench at the sensor, and a row of the trace.
    void sample()
    {
        if (stopped) {
            return;
        }
        demo::TraceSample s;
        s.time = now();
        s.q = rig.joints();
        s.flange = ur5FlangePose(s.q);
        if (scriptStart >= 0.0) {
            double t = s.time - scriptStart;
            for (std::size_t i = 0; i < pushes.size(); ++i) {
                auto const& p = pushes[i];
                if (t < p.duration()) {
                    if (i != pushIndex) {
                        pushIndex = i;
                        pushStart = s.flange;
                        pushEnded = false;
                    }
                    pushEnded =
                        pushEnded || demo::reachCovered(pushStart, s.flange, kScriptReach) >= 1.0;
                    if (!pushEnded) {
                        s.wrench = p.at(t);
                    }
                    break;
                }
                t -= p.duration();
            }
        }
        if (s.wrench != rig.wrench()) {
            rig.setWrench(s.wrench);
        }
        s.state = rig.serverState();
        s.streamed = rig.streamedWrench();
        trace.push_back(s);
    }

    bool guide()
    {
        if (!rig.startGuiding()) {
            return false;
        }
        double total = 0.0;
        for (auto const& p : pushes) {
            total += p.duration();
        }
        scriptStart = now();
        bool stayedActive = true;
        if (!waitFor(
                [&] {
                    if (rig.serverState() != 7 && stayedActive) {
                        stayedActive = false;
                        notes.emplace_back(now(), "left ACTIVE during the pushes");
                    }
                    return now() - scriptStart > total;
                },
                rig.scaled(static_cast<int>(total * 1000)) + 5000, "the scripted pushes to end")) {
            return false;
        }
        scriptEnd = now();
        if (!rig.stopGuiding()) {
            return false;
        }
        // A few more status lines, so that the trace ends at rest.
        double const end = now();
        waitFor([&] { return now() - end > 0.3; }, 2000, "the end of the run");
        return true;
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
        std::printf("   run folder: %s (torvadUR.log, moviraserver.log)\n", rig.runDir().c_str());
        for (auto const& [t, what] : events()) {
            std::printf("   %6.2f s  %s\n", t, what.c_str());
        }

        std::printf("\n== States on the status line (port 63356)\n");
        for (auto const& s : rig.states()) {
            std::printf(
                "   %6.2f s  %-34s INIT_STAGE %d\n", s.time,
                (SystemRig::stateName(s.state) + " (" + std::to_string(s.state) + ")").c_str(),
                s.initStage);
        }
        if (rig.states().empty()) {
            std::printf("   none received\n");
        }

        if (scriptStart >= 0.0) {
            printPushes();
        }

        std::printf("\n== Programs\n");
        std::printf("   torvadUR:     %s\n", rig.driver().howItEnded().c_str());
        std::printf("   moviraserver: %s\n", rig.server().howItEnded().c_str());
        for (auto const& note : rig.stopNotes()) {
            std::printf("   %s\n", note.c_str());
        }
        for (auto const& left : rig.leftovers()) {
            std::printf("   left behind by the programs and ended: %s\n", left.c_str());
        }
        auto const runs = rig.runs();
        for (std::size_t i = 0; i < runs.size(); ++i) {
            auto const& r = runs[i];
            std::printf("   robot program %zu: %s, %d requests, %d answers accepted, ended: %s\n",
                        i + 1, r.linked ? "linked to 63354" : "never linked", r.requestsSent,
                        r.answersAccepted, r.ended ? r.endReason.c_str() : "no");
        }
        if (runs.empty()) {
            std::printf("   no robot program was sent\n");
        }
        for (auto const& note : rig.rtdeNotes()) {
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
                        rig.leftovers().empty() ? "nothing left running"
                                                : "processes were left behind (above)");
        } else {
            std::printf("== FAILED: %s\n== Everything started was stopped.\n",
                        rig.failure().c_str());
        }
        std::fflush(stdout);
    }

    void printPushes()
    {
        demo::JointLimits const limits =
            demo::limitsFromServerLog(demo::readTextFile(rig.runDir() + "/moviraserver.log"));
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
        // Every target the stand-in executed, exact per 8 ms servo period.
        std::vector<demo::TraceSample> executed;
        for (auto const& target : rig.executed()) {
            demo::TraceSample s;
            s.time = target.time;
            s.q = target.q;
            s.flange = ur5FlangePose(target.q);
            executed.push_back(s);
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

    // The rig's milestones and this run's own, in time order.
    std::vector<std::pair<double, std::string>> events() const
    {
        auto all = rig.milestones();
        all.insert(all.end(), notes.begin(), notes.end());
        std::stable_sort(all.begin(), all.end(),
                         [](auto const& a, auto const& b) { return a.first < b.first; });
        return all;
    }

    Options opt;
    SystemRig rig;
    std::vector<Push> pushes;
    std::vector<demo::TraceSample> trace;
    std::vector<std::pair<double, std::string>> notes;
    // The scripted push under way: where the flange was when it began, and
    // whether it has gone its reach.
    std::size_t pushIndex = std::size_t(-1);
    demo::FlangePose pushStart;
    bool pushEnded = false;
    double scriptStart = -1.0;
    double scriptEnd = -1.0;
    std::string traceNote;
    int followed = 0;
    int unstreamed = 0;
    bool stopped = false;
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
    std::string why;
    switch (demo::enterOwnNetworkNamespace(&why)) {
    case demo::NetworkNamespace::Entered:
        break;
    case demo::NetworkNamespace::CannotHere:
        std::printf("skipped: movira-demo: %s\n", why.c_str());
        return kSkipped;
    case demo::NetworkNamespace::Failed:
        std::printf("FAILED: %s\n", why.c_str());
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
