#include "setzerorequestprocessor.h"

#include "testsupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr int kWaitMs = 10000;

// A processor watching `wrench`. Before each of its polls the fixture runs
// `beforePoll` with the poll's number (1, 2, ...), which sets the wrench and
// notes samples, so a test says what each poll sees.
class SetZeroRequestProcessorTest : public ::testing::Test
{
protected:
    struct Verdict
    {
        std::string kind;
        int poll;
        qint64 msSinceRequest;
    };

    void SetUp() override
    {
        auto* poll = processor.findChild<QTimer*>(QStringLiteral("pollTimer"));
        ASSERT_NE(poll, nullptr);
        // Connected before the processor's own slot, so it runs first.
        QObject::connect(poll, &QTimer::timeout, &context, [this] {
            ++polls;
            if (beforePoll) {
                beforePoll(polls);
            }
        });
        QObject::connect(&processor, &SetZeroRequestProcessor::sensorZeroed, &context, [this] {
            verdicts.push_back({"zeroed", polls, sinceRequest.elapsed()});
        });
        QObject::connect(&processor, &SetZeroRequestProcessor::sensorZeroFailed, &context, [this] {
            verdicts.push_back({"failed", polls, sinceRequest.elapsed()});
        });
    }

    void request(bool orderSent = true)
    {
        sinceRequest.start();
        processor.processRequest(orderSent);
    }

    bool waitForVerdict()
    {
        return testsupport::processEventsUntil([&] { return !verdicts.empty(); }, kWaitMs);
    }

    // After a verdict: nothing more comes and the processor is idle.
    void expectOnlyOneVerdict()
    {
        testsupport::runEventsFor(5 * SetZeroRequestProcessor::__pollIntervalMs);
        EXPECT_EQ(verdicts.size(), 1u);
        EXPECT_FALSE(processor.isRunning());
    }

    Eigen::Wrench wrench;
    SetZeroRequestProcessor processor{wrench};
    std::function<void(int)> beforePoll;
    int polls = 0;
    QElapsedTimer sinceRequest;
    std::vector<Verdict> verdicts;
    QObject context; // declared last: the lambdas connected through it end first
};

TEST_F(SetZeroRequestProcessorTest, AlreadyZeroSucceedsAtTheSixthPoll)
{
    beforePoll = [this](int) { processor.noteNewSample(); };
    request();
    ASSERT_TRUE(waitForVerdict());
    EXPECT_EQ(verdicts[0].kind, "zeroed");
    EXPECT_EQ(verdicts[0].poll, 6);
    EXPECT_GE(verdicts[0].msSinceRequest, 5 * SetZeroRequestProcessor::__pollIntervalMs);
    expectOnlyOneVerdict();
}

// Five near-zero polls, then the wrench of the row, then near zero again:
// a wrench that is not near zero starts the count afresh (success at the
// twelfth poll), one that is keeps it (success at the sixth).
TEST_F(SetZeroRequestProcessorTest, NearZeroBoundsAreStrict)
{
    double const nan = std::numeric_limits<double>::quiet_NaN();
    struct Row
    {
        char const* what;
        Eigen::Wrench sixth;
        int successAt;
    };
    Row const rows[] = {
        {"zero", Eigen::Wrench(0, 0, 0, 0, 0, 0), 6},
        {"just inside", Eigen::Wrench(4.999, 0, 0, 0, 0.499, 0), 6},
        {"exactly 5 N on one axis", Eigen::Wrench(5, 0, 0, 0, 0, 0), 12},
        {"exactly 5 N as a norm", Eigen::Wrench(3, 0, -4, 0, 0, 0), 12},
        {"exactly 0.5 Nm", Eigen::Wrench(0, 0, 0, 0, 0, -0.5), 12},
        {"exactly 0.5 Nm as a norm", Eigen::Wrench(0, 0, 0, 0.3, 0.4, 0), 12},
        {"large force, small torque", Eigen::Wrench(40, 0, 0, 0, 0, 0), 12},
        {"NaN", Eigen::Wrench(nan, 0, 0, 0, 0, 0), 12},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.what);
        polls = 0;
        verdicts.clear();
        beforePoll = [&](int poll) {
            wrench = poll == 6 ? row.sixth : Eigen::Wrench(1, -1, 2, 0.1, 0, -0.2);
            processor.noteNewSample();
        };
        request();
        ASSERT_TRUE(waitForVerdict());
        EXPECT_EQ(verdicts[0].kind, "zeroed");
        EXPECT_EQ(verdicts[0].poll, row.successAt);
        expectOnlyOneVerdict();
    }
}

TEST_F(SetZeroRequestProcessorTest, LargeWrenchFailsWhenTheSecondHasPassed)
{
    wrench = Eigen::Wrench(0, 0, 20, 0, 0, 0);
    beforePoll = [this](int) { processor.noteNewSample(); };
    request();
    ASSERT_TRUE(waitForVerdict());
    EXPECT_EQ(verdicts[0].kind, "failed");
    EXPECT_GE(verdicts[0].msSinceRequest, SetZeroRequestProcessor::__deadlineMs - 20);
    expectOnlyOneVerdict();
}

// A second request half-way restarts the polls and the second: one verdict,
// a full second after the second request.
TEST_F(SetZeroRequestProcessorTest, NewRequestRestartsBothTimersWithOneVerdict)
{
    wrench = Eigen::Wrench(0, 0, 20, 0, 0, 0);
    QElapsedTimer sinceFirst;
    sinceFirst.start();
    qint64 restartedAt = -1;
    beforePoll = [&](int) {
        processor.noteNewSample();
        if (restartedAt < 0 && sinceFirst.elapsed() >= SetZeroRequestProcessor::__deadlineMs / 2) {
            restartedAt = sinceFirst.elapsed();
            request();
        }
    };
    processor.processRequest();
    ASSERT_TRUE(waitForVerdict());
    ASSERT_GE(restartedAt, 0);
    EXPECT_EQ(verdicts[0].kind, "failed");
    EXPECT_GE(verdicts[0].msSinceRequest, SetZeroRequestProcessor::__deadlineMs - 20);
    expectOnlyOneVerdict();

    // The count starts afresh too: five good polls, a request, six more.
    polls = 0;
    verdicts.clear();
    wrench = Eigen::Wrench();
    beforePoll = [&](int poll) {
        processor.noteNewSample();
        if (poll == 5) { // between two polls, as a front-end's request comes
            QTimer::singleShot(0, &processor, [&] { processor.processRequest(); });
        }
    };
    request();
    ASSERT_TRUE(waitForVerdict());
    EXPECT_EQ(verdicts[0].kind, "zeroed");
    EXPECT_EQ(verdicts[0].poll, 11);
    expectOnlyOneVerdict();
}

// Success needs evidence that the zeroing happened: a sent order and a new
// sample during the request.
TEST_F(SetZeroRequestProcessorTest, NoSampleOrNoOrderIsAFailure)
{
    // A small wrench from a stream that has stopped.
    request();
    ASSERT_TRUE(waitForVerdict());
    EXPECT_EQ(verdicts[0].kind, "failed");
    EXPECT_GE(verdicts[0].msSinceRequest, SetZeroRequestProcessor::__deadlineMs - 20);
    expectOnlyOneVerdict();

    // A sample noted before the request is no evidence; one that comes late
    // in the window gives the success at once.
    processor.noteNewSample();
    polls = 0;
    verdicts.clear();
    beforePoll = [&](int poll) {
        if (poll == 20) {
            processor.noteNewSample();
        }
    };
    request();
    ASSERT_TRUE(waitForVerdict());
    EXPECT_EQ(verdicts[0].kind, "zeroed");
    EXPECT_EQ(verdicts[0].poll, 20);
    expectOnlyOneVerdict();

    // The order could not be sent: failure at the first poll.
    polls = 0;
    verdicts.clear();
    beforePoll = [&](int) { processor.noteNewSample(); };
    request(false);
    ASSERT_TRUE(waitForVerdict());
    EXPECT_EQ(verdicts[0].kind, "failed");
    EXPECT_EQ(verdicts[0].poll, 1);
    expectOnlyOneVerdict();
}

TEST_F(SetZeroRequestProcessorTest, StopEndsARequestWithoutVerdict)
{
    beforePoll = [&](int poll) {
        if (poll == 3) {
            processor.stop();
        }
    };
    request();
    ASSERT_TRUE(testsupport::processEventsUntil([&] { return polls >= 3; }, kWaitMs));
    testsupport::runEventsFor(5 * SetZeroRequestProcessor::__pollIntervalMs);
    EXPECT_TRUE(verdicts.empty());
    EXPECT_EQ(polls, 3);
    EXPECT_FALSE(processor.isRunning());
}

// A receiver of the verdict may ask again at once (a front-end that retries
// on failure): the new request runs to a verdict of its own.
TEST_F(SetZeroRequestProcessorTest, RequestFromTheVerdictSlotRuns)
{
    bool retried = false;
    QObject context; // the lambda below ends with it, before the locals it uses
    QObject::connect(&processor, &SetZeroRequestProcessor::sensorZeroFailed, &context, [&] {
        if (!retried) {
            retried = true;
            polls = 0;
            processor.processRequest();
        }
    });
    beforePoll = [&](int) { processor.noteNewSample(); };
    request(false);
    ASSERT_TRUE(testsupport::processEventsUntil([&] { return verdicts.size() == 2; }, kWaitMs));
    EXPECT_EQ(verdicts[1].kind, "zeroed");
    EXPECT_EQ(verdicts[1].poll, 6);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
