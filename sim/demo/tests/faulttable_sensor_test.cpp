// The fault table's sensor rows: the whole system (faulttable.h) with the
// sensor gone silent, its adapter unplugged and plugged back into the
// driver's /dev, the driver killed and started again, and saturated
// wrenches at the sensor while the arm is guided.
//
// Losing the wrench ends hand guiding: the server's stream watchdog (200 ms)
// or the lost stream connection sends it back to its readiness tests, it
// stops answering the robot program, whose own watchdog (300 ms) then stops
// the arm; with the sensor back, the driver finds it by itself and the server
// attaches to the driver's stream again and is READY.

#include "faulttable.h"

#include "controllersim.h"
#include "privatedevice.h"
#include "pushmotion.h"
#include "sensorsim.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <limits>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

// The server's silence limit on the driver's stream.
constexpr int kSensorWatchdogMs = 200;
// ON_INIT and its health value while the sensor is not attached.
constexpr int kOnInit = 0;
constexpr int kSensorError = 3;
constexpr int kReady = 2;
constexpr int kActive = 7;

} // namespace

class SensorFaults : public FaultTable
{
protected:
    // Hand guiding ACTIVE from the arm at rest at its home pose (rows do
    // not carry the arm toward the edge of its reach), and the row's mark.
    void guideFromHome()
    {
        rig().placeArm(rig().options().home);
        ASSERT_NO_FATAL_FAILURE(startGuiding());
    }

    // Guided from home, the arm on its way under a light push (a third of
    // its reach covered; the push ends by its reach).
    void startMoving()
    {
        ASSERT_NO_FATAL_FAILURE(guideFromHome());
        rig().push({12, 0, 0, 0, 0, 0});
        ASSERT_TRUE(rig().waitForPush(0.3, rig().scaled(5000))) << context();
        ASSERT_EQ(rig().serverState(), kActive) << context();
    }

    // After the wrench was lost at `lostAt`: the server leaves hand guiding
    // for its readiness tests with the sensor error, the arm executes no
    // target later than the server's stream watchdog after the loss, and
    // the robot program ends by its own watchdog. Then, for `awayMs` with
    // the wrench still lost, both programs run on, the server does not come
    // back to READY, and every target answered kept the limits.
    void expectGuidingEnded(double lostAt, int awayMs)
    {
        EXPECT_TRUE(rig().waitFor(
            [&] {
                return rig().serverState() == kOnInit && rig().serverInitStage() == kSensorError;
            },
            rig().scaled(5000), "ON_INIT with the sensor error"))
            << context();
        EXPECT_TRUE(rig().waitFor(
            [&] {
                auto const all = rig().runs();
                return std::all_of(all.begin() + long(std::min(rowMark.run, all.size())), all.end(),
                                   [](auto const& run) { return run.ended; });
            },
            rig().scaled(3000), "the robot program to end"))
            << context();
        auto const moves = rig().executed();
        double last = lostAt;
        for (std::size_t k = rowMark.executed; k < moves.size(); ++k) {
            last = std::max(last, moves[k].time);
        }
        double const allowed = (kSensorWatchdogMs + rig().scaled(100)) / 1000.0;
        EXPECT_LE(last - lostAt, allowed)
            << "the arm still moved " << (last - lostAt) << " s after the wrench was lost";
        auto const runs = rig().runs();
        for (std::size_t k = rowMark.run; k < runs.size(); ++k) {
            EXPECT_EQ(runs[k].endReason, "watchdog timeout") << "run " << k + 1;
        }

        std::size_t const awayFrom = rig().states().size();
        ASSERT_TRUE(rig().runFor(rig().scaled(awayMs))) << context();
        EXPECT_TRUE(rig().server().running());
        auto const& states = rig().states();
        for (std::size_t i = awayFrom; i < states.size(); ++i) {
            EXPECT_NE(states[i].state, kReady) << "READY at " << states[i].time << " s, no wrench";
            EXPECT_NE(states[i].state, kActive)
                << "ACTIVE at " << states[i].time << " s, no wrench";
        }
        expectWithinLimits();
        expectMotionStopped();
    }

    // The wrench in the last RTDE input package the controller stand-in
    // received (the driver's external force-torque input); empty before one.
    std::vector<double> lastRtdeWrench()
    {
        auto& rtde = rig().controller().rtde();
        for (int session = rtde.sessionCount(); session >= 1; --session) {
            auto const packages = rtde.inputPackages(session);
            for (auto p = packages.rbegin(); p != packages.rend(); ++p) {
                for (auto const& [name, value] : p->values) {
                    if (name == "external_force_torque") {
                        std::vector<double> w;
                        for (QVariant const& v : value.toList()) {
                            w.push_back(v.toDouble());
                        }
                        return w;
                    }
                }
            }
        }
        return {};
    }

    // Back to READY, then guided once more: the system works as before.
    void expectWorkingAgain(std::string const& after)
    {
        expectReadyAgain(40000, after);
        if (rig().serverState() != kReady) {
            return;
        }
        expectWithinLimits();
        expectMotionStopped();
        // The driver feeds the controller's RTDE input with the wrench again:
        // first the rest since the recovery, then the push.
        auto const atRest = lastRtdeWrench();
        ASSERT_EQ(atRest.size(), 6u) << "no external wrench on RTDE after " << after;
        EXPECT_NEAR(atRest[0], 0.0, 0.01);
        ASSERT_NO_FATAL_FAILURE(guideFromHome());
        // While the push is on, the driver feeds it (the packages are copied:
        // looked at every 20 ms).
        rig().push({12, 0, 0, 0, 0, 0});
        std::vector<double> fed;
        double nextLook = 0.0;
        rig().waitFor(
            [&] {
                if (rig().now() < nextLook) {
                    return false;
                }
                nextLook = rig().now() + 0.02;
                fed = lastRtdeWrench();
                return (fed.size() == 6 && std::fabs(fed[0] - 12.0) < 0.01) || !rig().pushing();
            },
            rig().scaled(5000), "the push on RTDE");
        ASSERT_EQ(fed.size(), 6u) << "no external wrench on RTDE after " << after;
        EXPECT_NEAR(fed[0], 12.0, 0.01);
        // The arm follows: the push goes its reach, and the program's
        // answers go on (counted, not timed: a loaded machine answers fewer
        // per second).
        EXPECT_TRUE(rig().waitForPush(1.0, rig().scaled(5000))) << "no motion after " << after;
        rig().setWrench({});
        EXPECT_TRUE(rig().waitFor([&] { return rig().answersSince(rowMark) > 10; },
                                  rig().scaled(3000), "10 answers after " + after))
            << context();
        ASSERT_TRUE(rig().stopGuiding()) << context();
        expectWithinLimits();
        expectMotionStopped();
    }
};

TEST_F(SensorFaults, ASilentSensorEndsTheMotionAndTheSystemIsReadyWhenItAnswersAgain)
{
    ASSERT_NO_FATAL_FAILURE(startMoving());
    double const lostAt = rig().now();
    rig().sensor().setSilent(true);
    // Meanwhile the driver's searches find no sensor on its port.
    ASSERT_NO_FATAL_FAILURE(expectGuidingEnded(lostAt, 2000));

    rig().setWrench({});
    rig().sensor().setSilent(false);
    expectWorkingAgain("the sensor answered again");
}

TEST_F(SensorFaults, TheSensorUnpluggedAndPluggedBackIsFoundAgainUnderItsName)
{
    demo::PrivateDevice device(rig().options().privateDev, "ttyUSB7",
                               rig().runDir() + "/private-device.log");
    pid_t const driver = rig().driver().pid();
    ASSERT_TRUE(device.present(driver)) << "the driver has no /dev/ttyUSB7";
    ASSERT_NO_FATAL_FAILURE(startMoving());

    // Pulled out: the line hangs up and the name is gone from the driver's
    // /dev.
    double const lostAt = rig().now();
    sensorsim::SensorSim& sensor = rig().sensor();
    sensor.stop();
    std::string error;
    ASSERT_TRUE(device.unplug(driver, &error)) << error;
    EXPECT_FALSE(device.present(driver));
    // Meanwhile the driver's searches find no port.
    ASSERT_NO_FATAL_FAILURE(expectGuidingEnded(lostAt, 2000));

    // Plugged in again: powered afresh (its start rate, not streaming), on a
    // new pseudo-terminal behind the same name.
    rig().setWrench({});
    sensor.setStreaming(false);
    sensor.setSensorBaud(19200);
    sensor.clearLogs();
    ASSERT_TRUE(sensor.start(&error)) << error;
    ASSERT_TRUE(device.plug(driver, sensor.slavePath(), &error)) << error;
    dev_t behind = 0;
    ASSERT_TRUE(device.present(driver, &behind));
    struct stat slave
    {
    };
    ASSERT_EQ(::stat(sensor.slavePath().c_str(), &slave), 0);
    EXPECT_EQ(behind, slave.st_rdev);
    ASSERT_EQ(rig().driver().pid(), driver) << "the driver was restarted";
    expectWorkingAgain("the sensor was plugged back");
    EXPECT_TRUE(sensor.streaming()) << "the driver found the sensor again";
}

TEST_F(SensorFaults, TheDriverKilledAndStartedAgain)
{
    ASSERT_NO_FATAL_FAILURE(startMoving());
    double const lostAt = rig().now();
    ASSERT_TRUE(rig().killDriver(SIGKILL)) << context();
    // The server goes on alone, trying to attach the driver again.
    ASSERT_NO_FATAL_FAILURE(expectGuidingEnded(lostAt, 1500));

    rig().setWrench({});
    ASSERT_TRUE(rig().startDriver()) << context();
    expectWorkingAgain("the driver was started again");
}

// Full scale of the sensor's int16 values, 327.67 N and 32.767 N m, on each
// axis with each sign and on all axes at once, each from the same pose at
// rest: the driver streams it whole, the server takes it as the operator's
// push (its impact handling ramps a sudden one in) and the arm follows it at
// no more than the speed caps.
TEST_F(SensorFaults, SaturatedWrenchesMoveTheArmAlongThemWithinTheLimits)
{
    constexpr double kForce = 327.67;
    constexpr double kTorque = 32.767;
    struct Case
    {
        std::string name;
        std::array<double, 6> wrench;
    };
    std::vector<Case> cases;
    char const* const axes[] = {"fx", "fy", "fz", "tx", "ty", "tz"};
    for (std::size_t axis = 0; axis < 6; ++axis) {
        for (double sign : {1.0, -1.0}) {
            std::array<double, 6> w{};
            w[axis] = sign * (axis < 3 ? kForce : kTorque);
            cases.push_back({std::string(sign > 0 ? "+" : "-") + axes[axis], w});
        }
    }
    for (double sign : {1.0, -1.0}) {
        std::array<double, 6> w{};
        for (std::size_t k = 0; k < 6; ++k) {
            w[k] = sign * (k < 3 ? kForce : kTorque);
        }
        cases.push_back({sign > 0 ? "all +" : "all -", w});
    }

    demo::RecordMark const rowStart = rig().mark();
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        if (rig().serverState() != kReady) {
            ASSERT_TRUE(rig().stopGuiding()) << context();
        }
        ASSERT_NO_FATAL_FAILURE(guideFromHome());
        demo::RecordMark const from = rig().mark();
        // How the flange moved since the mark, by the targets executed.
        auto const motion = [&] {
            std::vector<demo::TraceSample> trace;
            auto const moves = rig().executed();
            for (std::size_t k = from.executed; k < moves.size(); ++k) {
                demo::TraceSample t;
                t.time = moves[k].time;
                t.q = moves[k].q;
                t.flange = demo::ur5FlangePose(t.q);
                trace.push_back(t);
            }
            return demo::measurePush(trace, from.time - 0.05, rig().now(), demo::JointLimits{});
        };
        auto const isSet = [](double v) { return v != 0.0; };
        bool const singleAxis = std::count_if(c.wrench.begin(), c.wrench.end(), isSet) == 1;
        bool const twist = c.wrench[0] == 0.0 && c.wrench[1] == 0.0 && c.wrench[2] == 0.0;
        // The impact is ramped in over a count of sensor samples, which come
        // slower on a loaded machine or in a slow build, and a twist that
        // large turns slowly meanwhile: the push is held until the flange
        // has clearly moved (a force) or turned (a twist), or for a bounded
        // time (the checks below tell what it did); never by a time alone,
        // which a slow build stretches while the arm moves at its caps.
        // Letting go of a saturated wrench is an impact: the server sets its
        // targets back to the measured joints, which lag the answered ones by
        // the servo's delay (longer in a slow build), and the flange turns
        // back by that lag; a twist turns it 3 degrees, so that what remains
        // is clearly about the twist.
        double constexpr kAny = std::numeric_limits<double>::infinity();
        double const angle = singleAxis && !twist ? kAny : twist ? 3 * M_PI / 180 : M_PI / 180;
        demo::PushReach const reach{twist ? kAny : 0.04, angle};
        rig().push(c.wrench, reach);
        // The driver streamed it whole: the server saw full scale.
        std::array<double, 6> streamed{};
        auto const whole = [&] {
            for (std::size_t k = 0; k < 6; ++k) {
                if (std::fabs(streamed[k] - c.wrench[k]) > (k < 3 ? 0.006 : 0.0006)) {
                    return false;
                }
            }
            return true;
        };
        rig().waitFor(
            [&] {
                streamed = rig().streamedWrench();
                return whole() || !rig().pushing();
            },
            rig().scaled(5000), "the driver to stream " + c.name);
        for (std::size_t k = 0; k < 6; ++k) {
            EXPECT_NEAR(streamed[k], c.wrench[k], k < 3 ? 0.006 : 0.0006) << k;
        }
        rig().waitForPush(1.0, rig().scaled(5000));
        rig().setWrench({});
        ASSERT_TRUE(rig().runFor(rig().scaled(400))) << context();
        EXPECT_EQ(rig().serverState(), kActive) << context();
        EXPECT_GT(rig().answersSince(from), 30u) << "hand guiding stopped at full scale";
        auto const faults = rig().motionFaults(from);
        EXPECT_TRUE(faults.empty())
            << faults.size() << " answered targets broke the limits, first: "
            << (faults.empty() ? "" : faults.front());

        // A single axis moves the flange along it, in the flange frame as it
        // was (the sensor's axes are the flange's).
        demo::PushMotion const m = motion();
        if (singleAxis) {
            auto const axis = std::size_t(std::find_if(c.wrench.begin(), c.wrench.end(), isSet) -
                                          c.wrench.begin());
            Eigen::Vector3d direction = Eigen::Vector3d::Zero();
            direction[long(axis % 3)] = c.wrench[axis] > 0 ? 1.0 : -1.0;
            if (axis < 3) {
                EXPECT_GT(m.distance, 0.02) << "moved " << m.distance << " m";
                EXPECT_GT(m.displacement.dot(direction), 0.9 * m.distance) << "not along the push";
            } else {
                EXPECT_GT(m.rotationAngle, 0.5 * M_PI / 180) << "turned " << m.rotationAngle;
                EXPECT_GT(m.rotationAxis.dot(direction), 0.9) << "not about the twist";
            }
        }
    }
    ASSERT_TRUE(rig().stopGuiding()) << context();
    rowMark = rowStart;
    expectWithinLimits();
    expectMotionStopped();
}
