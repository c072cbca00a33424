#include "forcesensorfactory.h"
#include "forcesensorinterface.h"
#include "forcesensorkr110.h"
#include "forcesensorkr220.h"
#include "sensordriverstandin.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocale>
#include <QPointer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using sensordriversim::SensorDriverStandIn;
using Values = std::array<double, 6>;

// This program's loopback subnet (sim/controller/README.md).
constexpr int kSubnet = 20;

// Deletes a sensor object and then runs the deferred deletion of its socket.
struct SensorDeleter
{
    void operator()(ForceSensorInterface* s) const
    {
        delete s;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};
using SensorPtr = std::unique_ptr<ForceSensorInterface, SensorDeleter>;

Values wrenchOf(Eigen::Wrench const& w)
{
    return {w[0], w[1], w[2], w[3], w[4], w[5]};
}

// The sensor driver played by the stand-in on an address of this fixture,
// and one sensor object reading its stream.
class ForceSensorTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(standIn.started()); }

    SensorPtr makeSensor(unsigned char key)
    {
        SensorPtr s(ForceSensorFactory::getInstance().create(key));
        if (s) {
            QObject::connect(s.get(), &ForceSensorInterface::newData, [this] { ++newData; });
        }
        return s;
    }

    // A connected model-2 sensor (values as streamed) whose stream is paused
    // with nothing left in flight and the newData count at 0.
    SensorPtr quietSensor()
    {
        SensorPtr s = makeSensor(2);
        EXPECT_TRUE(s->connectSensor(host.c_str()));
        standIn.setPaused(true);
        Values const marker{-7.0, 7.0, -7.0, 0.7, -0.7, 0.07};
        standIn.sendRaw(SensorDriverStandIn::formatFrame(marker));
        EXPECT_TRUE(testsupport::processEventsUntil(
            [&] { return wrenchOf(s->getWrench()) == marker; }, 5000));
        newData = 0;
        return s;
    }

    // Sends the bytes in one write and waits until the sensor holds `tail`
    // bytes for the next read or has delivered one more frame.
    void sendAndWait(ForceSensorInterface& s, QByteArray const& bytes, int tailBytes = 0)
    {
        int const before = newData;
        standIn.sendRaw(bytes);
        EXPECT_TRUE(testsupport::processEventsUntil(
            [&] { return newData > before || (tailBytes > 0 && s.tailSize() == tailBytes); },
            5000));
    }

    QHostAddress const address = testsupport::nextLoopbackAddress(kSubnet);
    std::string const host = address.toString().toStdString();
    SensorDriverStandIn standIn{address};
    int newData = 0;
};

TEST_F(ForceSensorTest, EachModelMapsTheStreamAndStoresTheFirstFrameUnannounced)
{
    struct Case
    {
        unsigned char key;
        Values expected;
    };
    Case const cases[] = {
        {1, {2, -1, 3, 0.2, -0.1, 0.3}}, // KR110: the x-y plane turned by -90 degrees
        {2, {1, 2, 3, 0.1, 0.2, 0.3}},   // KR220: as streamed
    };
    standIn.setWrench({1, 2, 3, 0.1, 0.2, 0.3});
    for (Case const& c : cases) {
        SCOPED_TRACE(int(c.key));
        SensorPtr s(ForceSensorFactory::getInstance().create(c.key));
        ASSERT_TRUE(s);
        EXPECT_EQ(s->forceDeadzone(), 4.0);
        EXPECT_EQ(s->torqueDeadzone(), 0.4);
        ASSERT_TRUE(s->connectSensor(host.c_str()));
        // The first frame came inside connectSensor, before anyone listened.
        EXPECT_TRUE(s->hasNewReading());
        EXPECT_EQ(wrenchOf(s->getWrench()), c.expected);
        EXPECT_FALSE(s->hasNewReading());

        // Later frames are announced.
        int announced = 0;
        QObject context; // the lambda below ends with it, before the locals it uses
        QObject::connect(s.get(), &ForceSensorInterface::newData, &context, [&] { ++announced; });
        ASSERT_TRUE(testsupport::processEventsUntil([&] { return announced >= 3; }, 5000));
        EXPECT_EQ(wrenchOf(s->getWrench()), c.expected);
    }
}

TEST_F(ForceSensorTest, AReadDeliversItsLastCompleteFrameAndKeepsTheCutOneForTheNext)
{
    SensorPtr s = quietSensor();
    Values const a{1, 1, 1, 0.1, 0.1, 0.1};
    Values const b{2, -2, 2, -0.2, 0.2, -0.2};
    Values const c{3, 3, -3, 0.3, 0.3, 0.3};
    Values const d{-4.5, 4.25, 4.125, 0.4, 0.4, -0.4};

    // Two frames in one read: the second wins, announced once.
    sendAndWait(*s, SensorDriverStandIn::formatFrame(a) + SensorDriverStandIn::formatFrame(b));
    EXPECT_EQ(newData, 1);
    EXPECT_EQ(wrenchOf(s->getWrench()), b);

    // A complete frame and the first half of the next: the complete one now,
    // the cut one once its end arrives, and only once.
    QByteArray const cut = SensorDriverStandIn::formatFrame(d);
    QByteArray const head = cut.left(30);
    sendAndWait(*s, SensorDriverStandIn::formatFrame(c) + head);
    EXPECT_EQ(newData, 2);
    EXPECT_EQ(wrenchOf(s->getWrench()), c);
    ASSERT_TRUE(
        testsupport::processEventsUntil([&] { return s->tailSize() == head.size(); }, 5000));

    // The head alone again, in a read of its own: still nothing complete.
    standIn.sendRaw(cut.mid(30, 10));
    ASSERT_TRUE(
        testsupport::processEventsUntil([&] { return s->tailSize() == head.size() + 10; }, 5000));
    EXPECT_EQ(newData, 2);

    sendAndWait(*s, cut.mid(40));
    EXPECT_EQ(newData, 3);
    EXPECT_EQ(wrenchOf(s->getWrench()), d);
    EXPECT_EQ(s->tailSize(), 0);
}

TEST_F(ForceSensorTest, AStreamWhoseEveryLineIsSplitAcrossWritesIsDelivered)
{
    SensorPtr s = makeSensor(2);
    Values const w{5.5, -6.25, 7.0, 0.125, -0.5, 0.75};
    standIn.setWrench(w);
    ASSERT_TRUE(s->connectSensor(host.c_str()));
    standIn.setSplitFrames(25, 3);
    newData = 0;
    std::vector<Values> seen;
    QObject context; // the lambda below ends with it, before the locals it uses
    QObject::connect(s.get(), &ForceSensorInterface::newData, &context,
                     [&] { seen.push_back(wrenchOf(s->getWrench())); });
    ASSERT_TRUE(testsupport::processEventsUntil([&] { return newData >= 20; }, 10000));
    for (Values const& v : seen) {
        EXPECT_EQ(v, w);
    }
}

TEST_F(ForceSensorTest, FramesWithOtherNumbersOrSeparatorsAreIgnored)
{
    SensorPtr s = quietSensor();
    std::string const rest = " , 0.000000 , 0.000000 , 0.000000 , 0.000000 , 0.000000)";
    std::string const bad[] = {
        "(+1.000000" + rest,                                                  // plus sign
        "(1.0e+01" + rest,                                                    // exponent
        "(1E1" + rest,                                                        // exponent only
        "(1,500000" + rest,                                                   // decimal comma
        "(1" + rest,                                                          // no point
        "(.5" + rest,                                                         // no leading digit
        "(1." + rest,                                                         // no decimals
        "(1.000000 ,0.000000 , 0.000000 , 0.000000 , 0.000000 , 0.000000)",   // one blank missing
        "(1.000000, 0.000000 , 0.000000 , 0.000000 , 0.000000 , 0.000000)",   // one blank missing
        "(1.000000  , 0.000000 , 0.000000 , 0.000000 , 0.000000 , 0.000000)", // two blanks
        "(1.000000 ; 0.000000 , 0.000000 , 0.000000 , 0.000000 , 0.000000)",  // semicolon
        "(1.000000 , 0.000000 , 0.000000 , 0.000000 , 0.000000)",             // five numbers
        "(1.000000 , 0.000000 , 0.000000 , 0.000000 , 0.000000 , 0.000000 , 1.0)", // seven
        "( 1.000000 , 0.000000 , 0.000000 , 0.000000 , 0.000000 , 0.000000)",      // blank inside
        "(--1.000000" + rest,                                                      // two signs
        "(\xd9\xa1.000000" + rest, // Arabic-Indic one
    };
    double good = 0.0;
    for (std::string const& b : bad) {
        SCOPED_TRACE(b);
        good += 1.0;
        Values const g{good, 0, 0, 0, 0, 0};
        // The bad frame comes last in its read: were it taken, it would win.
        int const before = newData;
        sendAndWait(*s, SensorDriverStandIn::formatFrame(g) + QByteArray::fromStdString(b));
        EXPECT_EQ(newData, before + 1);
        EXPECT_EQ(wrenchOf(s->getWrench()), g);
    }
    // A bad frame alone announces nothing; the next good one is taken.
    standIn.sendRaw(QByteArray::fromStdString(bad[0]));
    Values const last{9, 8, 7, 0.6, 0.5, 0.4};
    int const before = newData;
    sendAndWait(*s, SensorDriverStandIn::formatFrame(last));
    EXPECT_EQ(newData, before + 1);
    EXPECT_EQ(wrenchOf(s->getWrench()), last);
}

TEST_F(ForceSensorTest, NumbersAreReadWithAPointWhateverTheLocale)
{
    QLocale const previousQt;
    std::string const previousC = std::setlocale(LC_ALL, nullptr);
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    std::setlocale(LC_ALL, "de_DE.UTF-8"); // where installed; Qt's default changes regardless

    SensorPtr s = quietSensor();
    Values const v{1.5, -2.25, 1234.125, 0.015625, -0.5, 1e-6};
    sendAndWait(*s, SensorDriverStandIn::formatFrame(v));
    EXPECT_EQ(wrenchOf(s->getWrench()), v);

    std::setlocale(LC_ALL, previousC.c_str());
    QLocale::setDefault(previousQt);
}

TEST_F(ForceSensorTest, TheFirmwareReplyPicksTheModel)
{
    struct Case
    {
        int model;
        char const* className; // null: no object
    };
    Case const cases[] = {{1, "ForceSensorKR110"}, {2, "ForceSensorKR220"}, {0, nullptr}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.model);
        standIn.setModel(c.model);
        QTcpSocket command;
        command.connectToHost(address, SensorDriverStandIn::kDefaultCommandPort);
        ASSERT_TRUE(command.waitForConnected(2000));
        command.write("GET FWV");
        ASSERT_TRUE(command.waitForReadyRead(2000));
        QByteArray const reply = command.readAll();
        unsigned char key = 0;
        bool const known = ForceSensorFactory::modelKeyFromFirmwareVersion(reply, key);
        SensorPtr s(known ? ForceSensorFactory::getInstance().create(key) : nullptr);
        if (c.className == nullptr) {
            EXPECT_EQ(reply, "UNKNOWN");
            EXPECT_FALSE(known);
        } else {
            ASSERT_TRUE(s);
            EXPECT_STREQ(s->metaObject()->className(), c.className);
        }
    }
}

TEST(ForceSensorFactoryTest, KeysWithoutAModelGiveNoObjectAndRegistrationKeepsTheFirst)
{
    ForceSensorFactory& f = ForceSensorFactory::getInstance();
    for (int key : {0, 3, 9, 255}) {
        EXPECT_EQ(f.create(static_cast<unsigned char>(key)), nullptr) << key;
    }
    EXPECT_FALSE(f.registerSensor(1, &newForceSensor<ForceSensorKR220>));
    EXPECT_FALSE(f.registerSensor(7, nullptr));
    SensorPtr one(f.create(1));
    EXPECT_NE(dynamic_cast<ForceSensorKR110*>(one.get()), nullptr);

    struct Reply
    {
        QByteArray text;
        int key; // -1: none
    };
    Reply const replies[] = {{"FT2-1.4.0", 2}, {"FT1", 1}, {"ab7", 7},  {"UNKNOWN", -1},
                             {"FT", -1},       {"", -1},   {"FTx2", -1}};
    for (Reply const& r : replies) {
        unsigned char key = 0;
        bool const found = ForceSensorFactory::modelKeyFromFirmwareVersion(r.text, key);
        EXPECT_EQ(found, r.key >= 0) << r.text.constData();
        if (found) {
            EXPECT_EQ(key, r.key) << r.text.constData();
        }
    }
}

TEST_F(ForceSensorTest, ConnectSensorFailsWithoutDriverOrDataAndKeepsNoPointer)
{
    SensorPtr s = makeSensor(2);
    EXPECT_FALSE(s->connectSensor(nullptr));
    EXPECT_FALSE(s->connectSensor(""));

    // Nobody listens on this address.
    QHostAddress const nobody = testsupport::nextLoopbackAddress(kSubnet);
    EXPECT_FALSE(s->connectSensor(nobody.toString().toUtf8().constData()));

    // A driver that accepts but sends nothing within 500 ms.
    standIn.setPaused(true);
    EXPECT_FALSE(s->connectSensor(host.c_str()));

    // The address text may go away right after the call.
    standIn.setPaused(false);
    std::unique_ptr<char[]> text(new char[host.size() + 1]);
    std::memcpy(text.get(), host.c_str(), host.size() + 1);
    ASSERT_TRUE(s->connectSensor(text.get()));
    std::memset(text.get(), 'x', host.size());
    text.reset();
    int const before = newData;
    EXPECT_TRUE(testsupport::processEventsUntil([&] { return newData > before + 2; }, 5000));
}

TEST_F(ForceSensorTest, ALostStreamIsAnnouncedAndTheObjectMayBeDeletedOnIt)
{
    ForceSensorInterface* raw = ForceSensorFactory::getInstance().create(1);
    ASSERT_NE(raw, nullptr);
    ASSERT_TRUE(raw->connectSensor(host.c_str()));
    QPointer<ForceSensorInterface> alive(raw);
    int lost = 0;
    QObject context; // the lambda below ends with it, before the locals it uses
    QObject::connect(raw, &ForceSensorInterface::disconnected, &context, [&] {
        ++lost;
        delete raw; // as the server releases it, from the signal
    });
    standIn.closeStreamClients();
    ASSERT_TRUE(testsupport::processEventsUntil([&] { return alive.isNull(); }, 5000));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(lost, 1);
}

// A thread held away from its event loop reads nothing; the stream goes on
// into the kernel. fetchPendingInput alone, with no event loop, delivers
// the last complete frame that came, once, and finds the stream's end.
TEST_F(ForceSensorTest, FetchPendingInputTakesWhatCameWhileTheThreadWasHeld)
{
    SensorPtr s = quietSensor();
    int lost = 0;
    QObject context; // the lambda below ends with it, before the locals it uses
    QObject::connect(s.get(), &ForceSensorInterface::disconnected, &context, [&] { ++lost; });
    Values const older{1, 2, 3, 0.1, 0.2, 0.3};
    Values const newest{4, 5, 6, 0.4, 0.5, 0.6};
    standIn.sendRaw(SensorDriverStandIn::formatFrame(older) +
                    SensorDriverStandIn::formatFrame(newest));
    EXPECT_TRUE(testsupport::pollUntil(
        [&] {
            s->fetchPendingInput();
            return newData > 0;
        },
        5000));
    EXPECT_EQ(newData, 1);
    EXPECT_EQ(wrenchOf(s->getWrench()), newest);
    s->fetchPendingInput();
    EXPECT_EQ(newData, 1) << "nothing more held";

    standIn.closeStreamClients();
    EXPECT_TRUE(testsupport::pollUntil(
        [&] {
            s->fetchPendingInput();
            return lost > 0;
        },
        5000));
    EXPECT_EQ(lost, 1);
    EXPECT_EQ(newData, 1);
}

TEST_F(ForceSensorTest, ATailLongerThanAFrameCanBeIsDropped)
{
    SensorPtr s = quietSensor();
    QByteArray junk("(");
    junk += QByteArray(ForceSensorInterface::__maxTailBytes + 10, '1');
    standIn.sendRaw(junk);
    // Whatever the reads, no tail beyond the bound is ever kept.
    Values const v{1, 2, 3, 4, 5, 6};
    sendAndWait(*s, SensorDriverStandIn::formatFrame(v));
    EXPECT_LE(s->tailSize(), ForceSensorInterface::__maxTailBytes);
    EXPECT_EQ(wrenchOf(s->getWrench()), v);
    EXPECT_EQ(s->tailSize(), 0);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
