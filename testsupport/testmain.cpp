#include <QCoreApplication>

#include <gtest/gtest.h>

// The main of the test programs of foundations/ and robot/: the one
// QCoreApplication that sockets, timers and event loops need, made before
// any test runs.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
