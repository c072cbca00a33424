// exec runs every 8 ms beside a moving arm and must cause no heap traffic:
// this program counts every allocation while the node guides a simulated
// arm, in each frame, nominal and calibrated.

#include "allocationcounter.h"
#include "simulatedarm.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using simarm::Vec6;

TEST(ForceNodeAllocation, ExecAllocatesNothing)
{
    for (bool calibrated : {false, true}) {
        for (auto frame : {UR::ForceNodeZOZudParameters::BaseFrame,
                           UR::ForceNodeZOZudParameters::ToolFrame,
                           UR::ForceNodeZOZudParameters::MotionFrame}) {
            SCOPED_TRACE(testing::Message() << calibrated << " frame " << frame);
            auto model = simarm::ur5(calibrated);
            UR::ForceNode node(1, nullptr, model);
            simarm::configureAsServer(node);
            node.setForceControlFrameType(frame);
            node.reset();
            simarm::Arm arm(model, Vec6(0.0, -1.57, 1.57, -1.57, -1.57, 0.0),
                            simarm::Response::DelayedLag);
            simarm::Loop loop(node, arm);
            // The analytic solver builds its records at its first call.
            loop.cycle([](UR::URPose const&) { return Vec6(); });
            long const before = allocationcounter::count();
            for (int k = 0; k < 300; ++k) {
                // A guided to-and-fro motion that stays in reach.
                double const s = std::sin(0.05 * k);
                double const c = std::cos(0.05 * k);
                loop.cycle([&](UR::URPose const& tcp) {
                    return simarm::baseToTool(tcp, Vec6(8.0 * s, 6.0 * c, -4.0 * s, 0.2 * c, 0.0,
                                                        0.5 * s));
                });
            }
            EXPECT_EQ(allocationcounter::count() - before, 0);
            EXPECT_EQ(node.faultState, UR::ForceNode::NoFault);
        }
    }
}

} // namespace
