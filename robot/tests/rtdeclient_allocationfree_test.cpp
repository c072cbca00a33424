// The servo path's reads of the robot clients, and the RTDE receive path over
// a real socket, cause no heap traffic once warmed up. This program replaces
// the global allocation functions (allocationcounter.h), so it is a test
// program of its own.
//
// Addresses: 127.0.11.0/24, one per fixture.

#include "rtdeclientprotocolv1.h"
#include "urprimaryclient.h"

#include "controllersim.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>

#include <array>
#include <vector>

#include "allocationcounter.h"

using namespace UR;
using Out = RTDEOutputRegisterType;

namespace {

std::vector<Out> const serverOutputs = {Out::actual_q, Out::target_qd, Out::actual_TCP_pose,
                                        Out::actual_TCP_force, Out::runtime_state};

QVariantList six(double first)
{
    QVariantList list;
    for (int k = 0; k < 6; ++k) {
        list.append(first + k);
    }
    return list;
}

// What the servo step reads of every data package: positions resolved once,
// values into fixed arrays.
struct ServoReader
{
    explicit ServoReader(RTDEDataPackage const& package)
        : q(package.position(Out::actual_q)), qd(package.position(Out::target_qd)),
          pose(package.position(Out::actual_TCP_pose)),
          force(package.position(Out::actual_TCP_force)),
          state(package.position(Out::runtime_state))
    {}

    bool readAll(RTDEDataPackage const& package)
    {
        return package.read(q, joints) && package.read(qd, speeds) && package.read(pose, tcp) &&
               package.read(force, wrench) && package.read(state, runtimeState);
    }

    int q, qd, pose, force, state;
    std::array<double, 6> joints{}, speeds{}, tcp{}, wrench{};
    quint32 runtimeState = 0;
};

// The stand-in streams at 500 Hz; after a warm-up of 50 packages the test
// thread (client, event loop and the reads of every package) takes no heap
// memory over the next 250 packages. The stand-in serves in a thread of its
// own, so only this thread's allocations are counted.
TEST(RTDEReceiveAllocations, StreamAt500HzAllocatesNothingPerPackageAfterWarmUp)
{
    ALLOCATIONCOUNTER_REQUIRE();
    controllersim::ControllerSim sim(testsupport::nextLoopbackAddress(11));
    ASSERT_TRUE(sim.started());
    sim.rtde().setOutput("actual_q", six(1.0));
    sim.rtde().setOutput("actual_TCP_force", six(10.0));
    sim.rtde().setOutput("runtime_state", 2);
    sim.rtde().setStreamRate(500);

    RTDEClientProtocolV1 client;
    ASSERT_TRUE(client.connectToHost(sim.address()));
    ASSERT_TRUE(client.configureOutput(serverOutputs));
    ServoReader reader(client.getOutputData());

    constexpr int warmUp = 50;
    constexpr int counted = 250;
    int packages = 0;
    int readsFailed = 0;
    long atWarmUp = -1;
    long atEnd = -1;
    QEventLoop loop;
    QObject::connect(&client, &RTDEClientBase::newData, &loop, [&] {
        ++packages;
        if (!reader.readAll(client.getOutputData())) {
            ++readsFailed;
        }
        if (packages == warmUp) {
            atWarmUp = allocationcounter::threadCount();
        } else if (packages == warmUp + counted) {
            atEnd = allocationcounter::threadCount();
            loop.quit();
        }
    });
    // Generous: 300 packages take 0.6 s at the stream's rate.
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    limit.start(30000);
    ASSERT_TRUE(client.sendStart());
    loop.exec();

    // The scan that delivers the last counted package may hold more behind
    // it, and goes on emitting after the loop was told to quit.
    ASSERT_GE(packages, warmUp + counted) << "the stream did not arrive in time";
    EXPECT_EQ(readsFailed, 0);
    EXPECT_EQ(atEnd - atWarmUp, 0) << "allocations over " << counted << " packages";
    EXPECT_EQ(reader.joints, (std::array<double, 6>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(reader.wrench, (std::array<double, 6>{10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(reader.runtimeState, 2u);
}

// The fixed-array reads of the robot state allocate nothing; the read
// forms that return a vector do (which shows that the count sees them).
TEST(ServoReadAllocations, FixedArrayReadsAllocateNothing)
{
    ALLOCATIONCOUNTER_REQUIRE();
    PrimaryClient primary;
    primary.setTCPOffset(0.0, 0.0, 0.12, 0.0, 0.0, 0.5);
    RTDEDataPackage package;
    package.append(std::make_unique<RTDEValueVector6D>(QStringLiteral("actual_q")));
    package.append(std::make_unique<RTDEValueUInt32>(QStringLiteral("runtime_state")));
    int const q = package.position(Out::actual_q);
    int const state = package.position(Out::runtime_state);

    std::array<double, 6> offset{}, tcp{}, joints{};
    quint32 runtimeState = 7;
    long const before = allocationcounter::threadCount();
    for (int i = 0; i < 100; ++i) {
        primary.readTCPOffset(offset);
        primary.readTCP(tcp);
        primary.readQActual(joints);
        EXPECT_TRUE(package.read(q, joints));
        EXPECT_TRUE(package.read(state, runtimeState));
        EXPECT_FALSE(package.read(state, joints)) << "wrong type";
        EXPECT_FALSE(package.read(-1, runtimeState)) << "not in the package";
    }
    EXPECT_EQ(allocationcounter::threadCount() - before, 0);
    EXPECT_EQ(offset[2], 0.12);
    EXPECT_EQ(runtimeState, 0u);

    long const vectors = allocationcounter::threadCount();
    EXPECT_EQ(primary.TCPOffset()[5], 0.5);
    EXPECT_GE(allocationcounter::threadCount() - vectors, 1);
}

} // namespace
