// The kinematics model is asked for the Jacobian, its measures, the TCP pose
// and the inverse near the current joints in every 8 ms control step, which
// must cause no heap traffic; its other queries allocate nothing either. This program replaces the
// global allocation functions to count every heap allocation while those calls run.

#include "urkin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "allocationcounter.h"

using allocationcounter::g_allocations;

namespace {

using UR::Kinematics;

volatile double g_sink = 0.0;

TEST(KinematicsAllocationFree, CountingSeesHeapAllocations)
{
    ALLOCATIONCOUNTER_REQUIRE();
    long const before = g_allocations.load();
    auto* k = new Kinematics(UR::RobotType::UR5, UR::RobotSubType::G5);
    delete k;
    EXPECT_GT(g_allocations.load() - before, 0);
}

// One control step's queries, for the nominal and the calibrated model.
TEST(KinematicsAllocationFree, ControlStepQueries)
{
    ALLOCATIONCOUNTER_REQUIRE();
    for (bool withCalibration : {false, true}) {
        SCOPED_TRACE(withCalibration);
        Kinematics k(UR::RobotType::UR10, UR::RobotSubType::G5);
        k.setTcpOffset(UR::URPose(0.0, 0.01, 0.12, 0.0, 0.0, 0.4));
        if (withCalibration) {
            UR::UrCalibration c;
            c.delta_a = Kinematics::Vector6dDbl(1e-4, -2e-4, 3e-4, 0.0, 1e-4, 0.0);
            c.delta_d = Kinematics::Vector6dDbl(2e-4, 0.0, -1e-4, 3e-4, 0.0, -2e-4);
            c.delta_alpha = Kinematics::Vector6dDbl(1e-4, 0.0, -1e-4, 2e-4, 0.0, 0.0);
            c.delta_theta = Kinematics::Vector6dDbl(-1e-4, 2e-4, 0.0, 0.0, 1e-4, -1e-4);
            k.setCalibration(c);
        }
        double q[6] = {0.3, -1.2, 1.5, -0.9, -1.4, 2.0};
        UR::URPose const target = k.getTcpPose(q);
        double sols[48];
        double frames[6][16];
        // The analytic solver's branch records are built at the first
        // inverse call of the thread.
        k.inverse(target, sols, 0.0);
        double warm[6];
        k.getInverseFromTcpPose(target, q, warm, 0.0);
        int solved = 0;
        int solvedAll = 0;
        long const before = g_allocations.load();
        double sum = 0.0;
        for (int step = 0; step < 100; ++step) {
            q[0] += 1e-4;
            Kinematics::Matrix6dRowMajor const J = k.jacobian(q);
            double raw[36];
            k.jacobian(q, raw);
            sum += k.cond(J) + k.rcond(J) + k.sensitivityWorstCase(J) +
                   k.sensitivityPositionNormL2(J) + k.sensitivityOrientationNormL2(J) +
                   k.sensitivityPositionInf(J) + k.sensitivityOrientationNormInf(J) +
                   k.dexterity(J) + raw[7];
            Eigen::Twist const twist(Eigen::Vector6d(0.01, 0.0, -0.02, 0.0, 0.1, 0.0));
            sum += k.jointRates(twist, q).sum();

            UR::URPose const tcp = k.getTcpPose(q);
            UR::URPose const flange = k.getToolFlangePose(q);
            Kinematics::Matrix4dRowMajor T;
            k.forward(q, T);
            double rawT[16];
            k.forward(q, rawT);
            Eigen::Affine3d affine;
            k.forward(q, affine);
            sum += tcp[0] + flange[1] + T(0, 3) + rawT[3] + affine(2, 3);
            k.forwardAll(q, frames[0], frames[1], frames[2], frames[3], frames[4], frames[5]);
            sum += frames[2][3];
            solvedAll += k.inverse(T, sols, 0.0) != 0 ? 1 : 0;

            double out[6] = {q[0], q[1], q[2], q[3], q[4], q[5]};
            solved += k.getInverseFromTcpPose(target, q, out, q[5]) != 0 ? 1 : 0;
            sum += out[0];
            if (withCalibration) {
                Kinematics::Matrix6dRowMajor Jc;
                UR::URPose pose;
                k.jacobianAndForwardCalibrated(q, Jc, pose);
                sum += k.inverseQNearCalibrated(T.data(), q, out, 0.0) + pose[2] + Jc(1, 1);
            }
        }
        g_sink = sum;
        EXPECT_EQ(g_allocations.load() - before, 0);
        EXPECT_EQ(solved, 100);
        EXPECT_EQ(solvedAll, 100);
    }
}

} // namespace
