// A quit signal that comes while the sensor object waits in a nested event
// loop (a pause of the tool calibration, of the bootloader handshake, of the
// stream stop) abandons the operation: it fails as on a time-out and nothing
// more reaches the sensor. Each row runs its operation from the application's
// own event loop, as the driver does, and raises SIGTERM through the driver's
// quit handling while the operation waits; the sensor stand-in on a
// pseudo-terminal records every byte it got.
#include "eventloopwaits.h"
#include "logcapture.h"
#include "quitrequest.h"
#include "quitsignal.h"
#include "sensor.h"
#include "sensorsim.h"
#include "unixsignals.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <chrono>
#include <csignal>
#include <functional>
#include <iomanip>
#include <memory>
#include <ostream>

using namespace std::chrono_literals;

namespace sensorsim {
// "410 <- 0x0000" in the test's messages.
void PrintTo(RegisterWrite const& write, std::ostream* out)
{
    *out << write.address << " <-";
    for (std::uint16_t const v : write.values) {
        *out << " 0x" << std::hex << std::setw(4) << std::setfill('0') << v << std::dec;
    }
}
} // namespace sensorsim

using sensorsim::RegisterWrite;
using Writes = std::vector<RegisterWrite>;

namespace {

struct QuitRow
{
    char const* what;
    // The stand-in's state before the operation (its logs are cleared after).
    std::function<void(sensorsim::SensorSim&)> prepare;
    std::function<bool(Sensor&)> operation;
    // Polled every 5 ms in the driver's thread from the operation's start;
    // the quit is raised the first time it holds (elapsed ms since the start).
    std::function<bool(sensorsim::SensorSim&, qint64)> quitWhen;
    // What the sensor got in all, once the operation has ended.
    Writes writes;
    int bootloaderSyncs;
    bool streaming; // the stream runs on: no stop reached it
};

class QuitDuringWait : public ::testing::Test
{
protected:
    void SetUp() override
    {
        sim.setIdentity(2, {'A', 'B', '2', 3, 1, 4}, {'F', 'X', 'Y', 0, 0, 42}, 2018);
        std::string error;
        ASSERT_TRUE(sim.start(&error)) << error;
        catchUnixSignals({SIGTERM}, {});
    }

    void TearDown() override
    {
        std::signal(SIGTERM, SIG_DFL);
        fundamentals::QuitRequest::clear();
    }

    // Runs `row` inside QCoreApplication::exec(), as the driver's tick would;
    // the application's quit ends exec() once the operation has returned.
    void run(QuitRow const& row)
    {
        row.prepare(sim);
        Sensor sensor([] { return QVector<SerialPortEntry>(); });
        ASSERT_TRUE(sensor.connectToDevice(QString::fromStdString(sim.slavePath())));
        sim.clearLogs();

        bool result = true;
        testsupport::QuitDuringRun const run =
            testsupport::runRaisingQuitSignal([&] { result = row.operation(sensor); },
                                              [&](qint64 ms) { return row.quitWhen(sim, ms); });
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_TRUE(run.raised) << "the quit came while the operation waited";
        ASSERT_TRUE(run.returned);
        EXPECT_FALSE(result) << "the abandoned operation reports its failure";

        // Whatever the driver wrote is on the line by now; the stand-in
        // takes it within a moment.
        qint64 const received = sim.bytesReceived();
        sim.waitFor([&] { return sim.bytesReceived() != received; }, 300ms);
        EXPECT_EQ(sim.writes(), row.writes);
        EXPECT_EQ(sim.bootloaderSyncs(), row.bootloaderSyncs);
        EXPECT_EQ(sim.streaming(), row.streaming);
    }

    sensorsim::SensorSim sim;
};

TEST_F(QuitDuringWait, NothingReachesTheSensorAfterTheQuitAndTheOperationFails)
{
    if (!testsupport::signalsReachThisProcess()) {
        GTEST_SKIP() << "signals are not delivered reliably under the 32-bit build's emulator";
    }
    QuitRow const rows[] = {
        // The quit comes in the step's 2 s pause, after its second write:
        // register 410 is never written.
        {"tool calibration step", [](sensorsim::SensorSim&) {},
         [](Sensor& s) { return s.calibrateTool(Sensor::CALIB_TOOL_STEP_1); },
         [](sensorsim::SensorSim& sim, qint64) { return sim.writes().size() >= 2; },
         Writes{{411, {0x0106}}, {411, {0x0006}}}, 0, false},
        // The first wait of the handshake runs after the first sync byte
        // (the 200 ms before it block the thread): the quit comes there,
        // and none of the ten retries goes out.
        {"bootloader detection",
         [](sensorsim::SensorSim& sim) {
             sim.setInBootloader(true);
             sim.setBootloaderSilentSyncs(-1);
         },
         [](Sensor& s) { return s.detectBootloader(10); },
         [](sensorsim::SensorSim&, qint64 ms) { return ms >= 250; }, Writes{}, 1, false},
        // The stop's first 100 ms pause: neither the close message nor the
        // stop register goes out, and the stream runs on.
        {"stream stop", [](sensorsim::SensorSim& sim) { sim.setStreaming(true); },
         [](Sensor& s) { return s.stopStream(); },
         [](sensorsim::SensorSim&, qint64 ms) { return ms >= 30; }, Writes{}, 0, true},
    };
    for (QuitRow const& row : rows) {
        SCOPED_TRACE(row.what);
        testlog::LogCapture log;
        run(row);
        fundamentals::QuitRequest::clear();
        // The pseudo-terminal is the next row's afresh.
        sim.stop();
        sim.setStreaming(false);
        sim.setInBootloader(false);
        std::string error;
        ASSERT_TRUE(sim.start(&error)) << error;
    }
}

// A wait begun once the quit is noted does not wait, and a write refused
// for it says so once.
TEST_F(QuitDuringWait, AfterTheQuitWaitsReturnAtOnceAndSerialWritesAreRefusedWithOneLine)
{
    Sensor sensor([] { return QVector<SerialPortEntry>(); });
    ASSERT_TRUE(sensor.connectToDevice(QString::fromStdString(sim.slavePath())));
    sim.clearLogs();
    testlog::LogCapture log;
    fundamentals::QuitRequest::set();
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(qSleepWhileProcessingEvents(2000));
    QTimer never;
    EXPECT_TRUE(qWaitForSignalWhileProcessingEvents(never, SIGNAL(timeout()), 5000));
    EXPECT_FALSE(sensor.calibrateTool(Sensor::CALIB_TOOL_STEP_1));
    EXPECT_FALSE(sensor.startStreamForceMoments());
    EXPECT_LT(clock.elapsed(), 1000) << "no retries, no pauses";
    sim.waitFor([&] { return sim.bytesReceived() > 0; }, 300ms);
    EXPECT_EQ(sim.bytesReceived(), 0);
    int refusals = 0;
    for (QString const& line : log.infoLines()) {
        refusals +=
            line.startsWith("Serial write refused on ") && line.endsWith(": the driver is quitting")
                ? 1
                : 0;
    }
    EXPECT_EQ(refusals, 1);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
