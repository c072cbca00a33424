// The fault table's controller rows: the whole system (faulttable.h) with
// the controller stand-in restarted mid-run, its RTDE stream stalled, its
// primary link lost, a NaN TCP force on a G5 stand-in, and a second
// front-end switching modes while the arm is guided.

#include "faulttable.h"

#include "controllersim.h"

// The plain run every row builds on: guided, released, READY again, every
// target within the limits.
TEST_F(FaultTable, GuidingOnAndOffKeepsTheLimits)
{
    ASSERT_NO_FATAL_FAILURE(startGuiding());
    rig().setWrench({10, 0, 0, 0, 0, 0});
    ASSERT_TRUE(rig().runFor(500)) << context();
    rig().setWrench({});
    ASSERT_TRUE(rig().runFor(300)) << context();
    EXPECT_GT(rig().answersSince(rowMark), 50u);
    ASSERT_TRUE(rig().stopGuiding()) << context();
    expectWithinLimits();
    expectMotionStopped();
}
