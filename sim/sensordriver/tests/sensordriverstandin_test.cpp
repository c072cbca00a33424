#include "sensordriverstandin.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QTcpSocket>

#include <gtest/gtest.h>

namespace {

using sensordriversim::SensorDriverStandIn;
using sensordriversim::Wrench;

constexpr int kSubnet = 21;

class SensorDriverStandInTest : public ::testing::Test
{
protected:
    // Every test below relies on both ports listening, so it stops here if either failed to bind.
    void SetUp() override { ASSERT_TRUE(standIn.started()); }

    // Reads from the socket until `done(bytes)` holds.
    template <typename Done>
    QByteArray readUntil(QTcpSocket& s, Done done)
    {
        QByteArray bytes;
        QElapsedTimer clock;
        clock.start();
        while (!done(bytes) && clock.elapsed() < 5000) {
            if (s.waitForReadyRead(100)) {
                bytes += s.readAll();
            }
        }
        return bytes;
    }

    QHostAddress const address = testsupport::nextLoopbackAddress(kSubnet);
    SensorDriverStandIn standIn{address, 63350, 63351};
};

TEST_F(SensorDriverStandInTest, StreamsTheDriversLinesBackToBackFromConnect)
{
    standIn.setWrench({1.25, -0.5, 12, 0.01, 0, -0.123});
    QTcpSocket s;
    s.connectToHost(address, 63351);
    ASSERT_TRUE(s.waitForConnected(2000));
    QByteArray const line = "(1.250000 , -0.500000 , 12.000000 , 0.010000 , 0.000000 , -0.123000)";
    QByteArray const bytes =
        readUntil(s, [&](QByteArray const& b) { return b.size() >= 3 * line.size(); });
    ASSERT_GE(bytes.size(), 3 * line.size());
    // The three lines must follow one another with no separator.
    EXPECT_EQ(bytes.left(3 * line.size()), line + line + line);
    // "%f" rounds -0.0000004 to six places but keeps its sign, giving "-0.000000"; 1e7 is printed
    // in full, not in exponent form.
    EXPECT_EQ(SensorDriverStandIn::formatFrame({-0.0000004, 2, 3, 4, 5, 1e7}),
              "(-0.000000 , 2.000000 , 3.000000 , 4.000000 , 5.000000 , 10000000.000000)");

    // Paused: nothing more after what was under way; raw bytes still go out.
    standIn.setPaused(true);
    // Drains whatever was under way until the socket stays quiet for 50 ms, so that only the raw
    // bytes are read next.
    readUntil(s, [&](QByteArray const&) { return !s.waitForReadyRead(50); });
    s.readAll();
    standIn.sendRaw("(raw)");
    EXPECT_EQ(readUntil(s, [](QByteArray const& b) { return b.size() >= 5; }), "(raw)");

    // Two lines in one write, each line cut in two.
    standIn.setTwoFramesPerWrite(true);
    standIn.setSplitFrames(10, 1);
    standIn.setPaused(false);
    QByteArray const more =
        readUntil(s, [&](QByteArray const& b) { return b.size() >= 4 * line.size(); });
    // Lines cut after 10 bytes, 1 ms apart, and sent two per write must still join into unbroken
    // lines once the reads are put together.
    EXPECT_EQ(more.left(4 * line.size()), line + line + line + line);

    standIn.closeStreamClients();
    // The socket may have seen the close already, or sees it within 2 s.
    EXPECT_TRUE(s.state() == QAbstractSocket::UnconnectedState || s.waitForDisconnected(2000));
}

TEST_F(SensorDriverStandInTest, AnswersFirmwareAndZeroRawAndZeroesAfterTheDelay)
{
    standIn.setModel(1);
    standIn.setWrench({3, 0, 0, 0, 0, 0.5});
    standIn.setZeroDelayMs(200);
    QTcpSocket s;
    s.connectToHost(address, 63350);
    ASSERT_TRUE(s.waitForConnected(2000));

    s.write("get fwv");
    // Model 1 gives a 9-byte reply whose third character is '1'.
    EXPECT_EQ(readUntil(s, [](QByteArray const& b) { return b.size() >= 9; }), "FT1-1.4.0");
    s.write("GET");
    s.flush();
    // "GET" is flushed on its own first, so " FWV" completes a keyword over two writes and "SET
    // ZRO" follows in the same write; the 12 bytes are the 9-byte firmware and "ACK".
    s.write(" FWVSET ZRO");
    EXPECT_EQ(readUntil(s, [](QByteArray const& b) { return b.size() >= 12; }), "FT1-1.4.0ACK");
    // With a 200 ms zero delay, the "ACK" arrives before the wrench is zeroed.
    EXPECT_EQ(standIn.streamedWrench(), (Wrench{3, 0, 0, 0, 0, 0.5})); // not yet zeroed
    EXPECT_TRUE(testsupport::pollUntil([&] { return standIn.streamedWrench() == Wrench{}; }, 5000));
    // Keywords are recorded in the case they were sent in.
    EXPECT_EQ(standIn.commands(), (QList<QByteArray>{"get fwv", "GET FWV", "SET ZRO"}));

    standIn.setModel(0);
    s.write("GET FWV");
    EXPECT_EQ(readUntil(s, [](QByteArray const& b) { return b.size() >= 7; }), "UNKNOWN");
}

} // namespace

int main(int argc, char** argv)
{
    // The Qt sockets used by the tests are created after this application object.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
