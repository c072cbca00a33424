// The driver's links reset by their peers (SO_LINGER {1, 0}, then close) at
// the moment the driver writes to them or waits on them: its three ports
// (63349 events, 63350 commands, 63351 wrench stream) and its RTDE writer to
// the controller. One driver server in-process against the sensor stand-in
// on a pseudo-terminal and a small RTDE controller of the test's own, on a
// thread of its own, that resets its link or a client's link on a request
// or before a data package; a command client is also reset while its
// command waits on the sensor with the event loop turning. Each row shows
// the line that names the loss and the next peer served; the sanitizer tree
// shows that no row leaves a fault behind. What the driver writes goes to
// the socket's buffer: the reset is found by the next read, Qt's or the read
// half of the writer's own wait, which ends the link. The one write the
// driver makes without reading first, the RTDE data package's flush, meets
// a reset in the second test, where no event loop runs between the reset
// and the flush.
//
// Addresses: 127.0.92.0/24 (the driver's ports, the controller).
#include "server.h"

#include "repeatedlines.h"
#include "sensorsim.h"
#include "testsupport.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kSubnet = 92;

sockaddr_in socketAddress(QHostAddress const& address, quint16 port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(address.toIPv4Address());
    return a;
}

// Ends a connection with a reset: the peer's next read or write fails.
void resetDescriptor(int fd)
{
    struct linger const reset = {1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
}

// A client of a driver port on a plain descriptor, so that the controller's
// thread can reset it while the driver waits. Reads never block; the test's
// waits run the driver's event loop meanwhile.
class RawClient
{
public:
    RawClient(QHostAddress const& address, quint16 port)
    {
        int const s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in const to = socketAddress(address, port);
        EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr const*>(&to), sizeof to), 0) << port;
        fd = s;
    }
    ~RawClient()
    {
        int const s = fd.exchange(-1);
        if (s >= 0) {
            ::close(s);
        }
    }
    RawClient(RawClient const&) = delete;
    RawClient& operator=(RawClient const&) = delete;

    // From the controller's thread too, while the test's thread leaves this
    // client alone (the rows read other clients meanwhile).
    void reset()
    {
        int const s = fd.exchange(-1);
        if (s >= 0) {
            resetDescriptor(s);
        }
    }
    void send(QByteArray const& bytes)
    {
        ASSERT_EQ(::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL),
                  ssize_t(bytes.size()));
    }
    // What the driver sent so far (since the last clear()).
    void clear()
    {
        received();
        bytes.clear();
    }
    QByteArray const& received()
    {
        char chunk[4096];
        ssize_t n = 0;
        while (fd >= 0 && (n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0) {
            bytes.append(chunk, int(n));
        }
        return bytes;
    }

private:
    std::atomic<int> fd{-1};
    QByteArray bytes;
};

QByteArray frame(char type, QByteArray const& payload)
{
    int const size = payload.size() + 3;
    return QByteArray(1, char((size >> 8) & 0xFF)) + char(size & 0xFF) + type + payload;
}

// The controller's RTDE service as the driver's writer uses it: answers
// every request (version 3.2.19171, protocol 1 accepted, one VECTOR6D
// recipe each way, start and pause done) and, while started, sends a data
// package every 8 ms. One armed trigger, met at most once, makes it run a
// hook (on its thread) and then reset the link, before or after its answer,
// or go on as usual.
class Controller
{
public:
    enum class At
    {
        Request,     // the request of type `request` has arrived
        DataPackage, // the next data package is due
    };
    enum class Then
    {
        Reset,           // before any answer
        AnswerThenReset, // the request's answer first
        GoOn,
    };
    struct Trigger
    {
        At at = At::Request;
        char request = 0;
        Then then = Then::Reset;
        std::function<void()> hook = {};
    };

    Controller(QHostAddress const& address, quint16 port)
    {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int const on = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in const at = socketAddress(address, port);
        listening = ::bind(listener, reinterpret_cast<sockaddr const*>(&at), sizeof at) == 0 &&
                    ::listen(listener, 4) == 0;
        worker = std::thread([this] { run(); });
    }
    ~Controller()
    {
        stopping = true;
        worker.join();
        ::close(listener);
    }
    Controller(Controller const&) = delete;
    Controller& operator=(Controller const&) = delete;

    bool started() const { return listening; }
    void arm(Trigger t)
    {
        std::lock_guard<std::mutex> lock(mutex);
        armed = std::move(t);
    }
    // Armed until its trigger has done all it does: its hook has run and
    // the link is reset (when it resets it), so that what the test does
    // next meets the reset already in.
    bool isArmed()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return armed.has_value() || firing;
    }

private:
    // The armed trigger, when this moment meets it; it stays armed for
    // isArmed() until fire() has ended.
    std::optional<Trigger> take(At at, char request = 0)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!armed || armed->at != at || (at == At::Request && armed->request != request)) {
            return std::nullopt;
        }
        std::optional<Trigger> t = std::move(armed);
        armed.reset();
        firing = true;
        return t;
    }
    // Runs a trigger met, with the answer due at this moment (if any), and
    // disarms it at the end; true when the link was reset.
    bool fire(Trigger const& t, int& link, QByteArray const& due)
    {
        if (t.hook) {
            t.hook();
        }
        bool const resets = t.then != Then::GoOn;
        if (t.then == Then::AnswerThenReset) {
            sendAll(link, due);
        }
        if (resets) {
            resetDescriptor(link);
            link = -1;
        }
        std::lock_guard<std::mutex> lock(mutex);
        firing = false;
        return resets;
    }

    void sendAll(int link, QByteArray const& bytes)
    {
        ::send(link, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
    }

    static QByteArray be32(quint32 v)
    {
        QByteArray b;
        for (int shift = 24; shift >= 0; shift -= 8) {
            b.append(char((v >> shift) & 0xFF));
        }
        return b;
    }

    QByteArray answer(char type)
    {
        switch (type) {
        case 'v':
            return frame('v', be32(3) + be32(2) + be32(19171) + be32(1));
        case 'V':
        case 'S':
        case 'P':
            return frame(type, QByteArray(1, 1));
        case 'I':
            return frame('I', QByteArray(1, 1) + "VECTOR6D");
        case 'O':
            return frame('O', "VECTOR6D");
        default:
            return QByteArray();
        }
    }

    // Serves one connection until it ends.
    void serve(int link)
    {
        using Clock = std::chrono::steady_clock;
        QByteArray in;
        bool streaming = false;
        auto nextData = Clock::now();
        while (!stopping && link >= 0) {
            if (streaming && Clock::now() >= nextData) {
                nextData += std::chrono::milliseconds(8);
                QByteArray const data = frame('U', QByteArray(48, '\0'));
                if (std::optional<Trigger> t = take(At::DataPackage)) {
                    if (fire(*t, link, data)) {
                        return;
                    }
                }
                sendAll(link, data);
            }
            pollfd p{link, POLLIN, 0};
            if (::poll(&p, 1, 2) <= 0) {
                continue;
            }
            char chunk[4096];
            ssize_t const n = ::recv(link, chunk, sizeof chunk, 0);
            if (n <= 0) {
                ::close(link);
                return;
            }
            in.append(chunk, int(n));
            while (in.size() >= 3) {
                int const size = (quint8(in[0]) << 8) | quint8(in[1]);
                if (size < 3 || in.size() < size) {
                    break;
                }
                char const type = in[2];
                in.remove(0, size);
                if (std::optional<Trigger> t = take(At::Request, type)) {
                    if (fire(*t, link, answer(type))) {
                        return;
                    }
                }
                if (type == 'S') {
                    streaming = true;
                    nextData = Clock::now();
                } else if (type == 'P') {
                    streaming = false;
                }
                sendAll(link, answer(type));
            }
        }
        if (link >= 0) {
            ::close(link);
        }
    }

    void run()
    {
        // Bounded: no run of the table takes this long.
        auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!stopping && listening && std::chrono::steady_clock::now() < end) {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 5) <= 0) {
                continue;
            }
            int const link = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (link < 0) {
                continue;
            }
            serve(link);
        }
    }

    int listener = -1;
    bool listening = false;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::optional<Trigger> armed;
    bool firing = false; // a trigger taken whose fire() has not ended
    std::thread worker;
};

class LinkResetTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(controller.started());
        ASSERT_TRUE(dir.isValid());
        sensor.setIdentity(2, {'A', 'B', '2', 3, 1, 4}, {'F', 'X', 'Y', 0, 0, 42}, 2018);
        sensor.setToolMassBytes({0x3F, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        sensor.setWrench({1000, -1000, 0, 1000, 0, -500}, {100, 200, 300, 400, 500, 600});
        std::string error;
        ASSERT_TRUE(sensor.start(&error)) << error;
        QString const link = dir.filePath(QStringLiteral("ttyUSB7"));
        ASSERT_TRUE(QFile::link(QString::fromStdString(sensor.slavePath()), link));

        options.listenAddress = address;
        options.rtdeHost = controllerAddress;
        options.portLister = [link] {
            return QVector<SerialPortEntry>{{QStringLiteral("ttyUSB7"), link}};
        };
        QString const fuser = dir.filePath(QStringLiteral("fuser"));
        QFile f(fuser);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        QTextStream(&f) << "#!/bin/sh\nexit 1\n";
        f.close();
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        options.portCheckProgram = fuser;
        options.deviceFolder = dir.path() + QLatin1Char('/');
        // Every loss is named here, however close the last one of its kind
        // came: how a repeating line is bounded is driverloglines_test's.
        options.repeatedLineIntervalMs = 0;
    }

    void TearDown() override
    {
        server.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    bool waitFor(std::function<bool()> const& done, int timeoutMs = 10000)
    {
        return testsupport::processEventsUntil(done, timeoutMs);
    }

    // Sends `text` on the command client and returns the reply once it holds
    // `expected`'s length (or what came within the time).
    QByteArray ask(QByteArray const& text, QByteArray const& expected)
    {
        commands->clear();
        commands->send(text);
        waitFor([&] { return commands->received().size() >= expected.size(); });
        return commands->received();
    }

    // The stream flows: `count` more lines on the stream client.
    bool streamFlows(int count = 3)
    {
        int const from = stream->received().count(')');
        return waitFor([&] { return stream->received().count(')') >= from + count; });
    }

    // A new client of a port; it stays open until the test ends, so that
    // no row's line comes from an earlier row's client.
    RawClient* newClient(quint16 port)
    {
        clients.push_back(std::make_unique<RawClient>(address, port));
        return clients.back().get();
    }
    // A command client admitted by the driver: its first reply came.
    RawClient* admittedCommandClient()
    {
        RawClient* const client = newClient(Server::__clientSocketPort);
        client->send("GET VER");
        EXPECT_TRUE(waitFor([&] { return client->received().size() >= 9; }));
        return client;
    }

    QHostAddress const address = testsupport::nextLoopbackAddress(kSubnet);
    QHostAddress const controllerAddress = testsupport::nextLoopbackAddress(kSubnet);
    Controller controller{controllerAddress, RTDE::__RTDEPort};
    QTemporaryDir dir;
    sensorsim::SensorSim sensor;
    ServerOptions options;
    std::unique_ptr<Server> server;
    // The driver's steady clients, kept through every row.
    RawClient* events = nullptr;
    RawClient* stream = nullptr;
    RawClient* commands = nullptr;
    std::vector<std::unique_ptr<RawClient>> clients;
};

TEST_F(LinkResetTest, EachLinkResetAtAWriteOrAWaitIsLoggedDroppedAndTheNextPeerServed)
{
    // The robot's interfaces are not served here: its address is the
    // controller's, where only RTDE listens.
    server = std::make_unique<Server>(controllerAddress, options);
    events = newClient(Server::__eventSocketPort);
    stream = newClient(Server::__streamCompensatedSocketPort);
    commands = newClient(Server::__clientSocketPort);
    // An event client that the controller's thread resets in its row, taken
    // once the driver has written to it.
    RawClient* const lateEvents = newClient(Server::__eventSocketPort);
    ASSERT_TRUE(waitFor([&] { return events->received().contains("100\n200\n"); }, 20000))
        << events->received().toStdString();
    ASSERT_TRUE(waitFor([&] { return lateEvents->received().contains("200\n"); }));
    ASSERT_TRUE(streamFlows());
    ASSERT_EQ(ask("GET RTDE", "STARTED"), QByteArray("STARTED"));

    struct Row
    {
        const char* name;
        // Arms the controller and makes the driver write or wait; true when
        // what it waits for came.
        std::function<bool()> provoke;
        // What the line that names the loss holds, and how many come.
        std::string line;
        int lines;
        // The next peer of the link served.
        std::function<bool()> servesNext;
    };
    using At = Controller::At;
    using Then = Controller::Then;
    // The RTDE writer's loss announced, and its next link set up, started
    // and announced.
    auto rtdeLost = [&] {
        return waitFor([&] { return events->received().contains("201\n"); }) &&
               ask("GET RTDE", "DISCONNECTED") == "DISCONNECTED";
    };
    auto rtdeServesNext = [&] {
        events->clear();
        return ask("RTDE ON", "0") == "0" &&
               waitFor([&] { return events->received().contains("200\n"); }) && streamFlows();
    };
    // The writer streams: the controller resets the link before a data
    // package, while the tick waits for it in receive() and writes frames.
    auto resetWhileStreaming = [&](std::function<void()> hook = {}) {
        events->clear();
        controller.arm({At::DataPackage, 0, Then::Reset, std::move(hook)});
        return rtdeLost();
    };
    std::vector<Row> const rows = {
        {"63350: a command sent and the link reset at once: the reply goes to a link already reset",
         [&] {
             RawClient* const client = admittedCommandClient();
             client->send("GET SNU");
             client->reset();
             return true;
         },
         " of port 63350: ", 1, [&] { return admittedCommandClient()->received() == "NXE-1.2.1"; }},
        {"63350: the link reset while its command waits on the RTDE writer: the reply goes to a "
         "link already reset",
         [&] {
             RawClient* const client = clients.back().get(); // the row before's next peer
             controller.arm({At::Request, 'P', Then::GoOn, [client] { client->reset(); }});
             client->send("RTDE OFF");
             return waitFor([&] { return !controller.isArmed(); });
         },
         " of port 63350: ", 1,
         [&] {
             RawClient* const next = admittedCommandClient();
             next->send("GET RTDE");
             return waitFor([&] { return next->received() == "NXE-1.2.1PAUSED"; }) &&
                    ask("RTDE ON", "0") == "0";
         }},
        {"RTDE, started: the controller resets on the pause request; the writer waits for its "
         "answer",
         [&] {
             controller.arm({At::Request, 'P'});
             events->clear();
             return ask("RTDE OFF", "503") == "503" && rtdeLost();
         },
         "RTDE link to the controller closed: ", 1, rtdeServesNext},
        {"RTDE, streaming: the controller resets while the tick waits for its data package",
         [&] { return resetWhileStreaming(); }, "RTDE link to the controller closed: ", 1,
         rtdeServesNext},
        {"RTDE, set-up: the controller resets on the version request; the writer waits for its "
         "answer",
         [&] {
             if (!resetWhileStreaming()) {
                 return false;
             }
             controller.arm({At::Request, 'v'});
             return ask("RTDE ON", "501") == "501" && rtdeLost();
         },
         "RTDE link to the controller closed: ", 2, rtdeServesNext},
        {"RTDE, set-up: the controller answers the protocol request and resets at once: the next "
         "request goes to a link already reset, and the wait on its write finds the reset",
         [&] {
             if (!resetWhileStreaming()) {
                 return false;
             }
             controller.arm({At::Request, 'V', Then::AnswerThenReset});
             return ask("RTDE ON", "504") == "504" && rtdeLost();
         },
         "RTDE link to the controller closed: ", 2, rtdeServesNext},
        {"63349: an event client resets just before the writer's loss is announced: the event "
         "line goes to a link already reset",
         [&] { return resetWhileStreaming([lateEvents] { lateEvents->reset(); }); },
         " of port 63349: ", 1,
         [&] {
             RawClient* const next = newClient(Server::__eventSocketPort);
             return rtdeServesNext() && waitFor([&] { return next->received() == "200\n"; });
         }},
        {"63351: two stream clients reset while the tick waits on RTDE: that tick's lines go to "
         "links already reset",
         [&] {
             RawClient* const streamA = newClient(Server::__streamCompensatedSocketPort);
             RawClient* const streamB = newClient(Server::__streamCompensatedSocketPort);
             if (!waitFor([&] {
                     return !streamA->received().isEmpty() && !streamB->received().isEmpty();
                 })) {
                 return false;
             }
             controller.arm({At::DataPackage, 0, Then::GoOn, [streamA, streamB] {
                                 streamA->reset();
                                 streamB->reset();
                             }});
             return waitFor([&] { return !controller.isArmed(); });
         },
         " of port 63351: ", 2,
         [&] {
             RawClient* const next = newClient(Server::__streamCompensatedSocketPort);
             return waitFor([&] { return next->received().count(')') >= 3; });
         }},
        {"63350: the link reset while its command waits on the sensor (the event loop turns): a "
         "tick meanwhile drops the client, the reply goes nowhere",
         [&] {
             if (ask("STREAM OFF", "ACK") != "ACK" || !waitFor([&] {
                     return server->currentState() == Server::VK_STATE_STREAM_STOPPED &&
                            !server->isSerialLinkBusy();
                 })) {
                 return false;
             }
             // The read waits with the event loop turning; the client resets
             // as soon as it waits, and a slow sensor keeps it waiting on.
             sensor.setReplyDelay(std::chrono::milliseconds(50)); // the read allows 260 ms
             RawClient* const client = admittedCommandClient();
             bool resetWhileBusy = false;
             QTimer watch;
             QObject::connect(&watch, &QTimer::timeout, [&] {
                 if (!resetWhileBusy && server->isSerialLinkBusy()) {
                     resetWhileBusy = true;
                     client->reset();
                 }
             });
             watch.start(1);
             client->send("GET TOOL MASS");
             bool const ended =
                 waitFor([&] { return resetWhileBusy && !server->isSerialLinkBusy(); });
             sensor.setReplyDelay(std::chrono::milliseconds(0));
             return ended;
         },
         " of port 63350: ", 1,
         [&] {
             QByteArray const mass("(1.000000 , 0.000000 , 0.000000 , 0.000000)");
             RawClient* const next = admittedCommandClient();
             next->send("GET TOOL MASS");
             bool const answered = waitFor([&] { return next->received() == "NXE-1.2.1" + mass; });
             EXPECT_TRUE(answered)
                 << next->received().toStdString() << " state " << server->currentState();
             return answered && ask("STREAM ON", "ACK") == "ACK";
         }},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        testlog::LogCapture log;
        ASSERT_TRUE(row.provoke());
        auto const naming = [&] {
            std::vector<QString> found;
            for (QString const& line : log.infoLines()) {
                if (line.contains(QString::fromStdString(row.line))) {
                    found.push_back(line);
                }
            }
            return found;
        };
        EXPECT_TRUE(waitFor([&] { return int(naming().size()) >= row.lines; }));
        EXPECT_EQ(int(naming().size()), row.lines);
        EXPECT_TRUE(row.servesNext());
        EXPECT_TRUE(streamFlows());
        // Nothing but information lines: no write to a closed device, no
        // other complaint of Qt's.
        for (testlog::LogCapture::Message const& m : log.messages()) {
            EXPECT_EQ(m.type, QtInfoMsg) << m.text.toStdString();
        }
        // What the row showed, for the reader of the test's output.
        std::cout << "[ row ] " << row.name << "\n";
        for (QString const& line : naming()) {
            std::cout << "        " << line.toStdString() << "\n";
        }
    }
}

// A controller that resets the RTDE writer's set-up over and over, as one
// whose service keeps failing: the close line is written the first time,
// then once an interval with the count of those left out.
TEST_F(LinkResetTest, TheRtdeWriterClosedOverAndOverIsToldThenBounded)
{
    std::chrono::milliseconds const interval{1000};
    options.repeatedLineIntervalMs = interval.count();
    server = std::make_unique<Server>(controllerAddress, options);
    events = newClient(Server::__eventSocketPort);
    stream = newClient(Server::__streamCompensatedSocketPort);
    commands = newClient(Server::__clientSocketPort);
    ASSERT_TRUE(waitFor([&] { return events->received().contains("100\n200\n"); }, 20000))
        << events->received().toStdString();
    // The writer's link ended, and its line's interval passed, before the row.
    controller.arm({Controller::At::DataPackage, 0, Controller::Then::Reset});
    ASSERT_TRUE(waitFor([&] { return events->received().contains("201\n"); }));
    testsupport::runEventsFor(int(interval.count()) + 20);
    testsupport::RepeatedLineRow const row{
        "the controller resets on the version request of each set-up",
        QStringLiteral("RTDE link to the controller closed: "),
        [&] {
            controller.arm({Controller::At::Request, 'v'});
            return ask("RTDE ON", "501") == "501";
        },
        1,
        {},
        {}};
    testsupport::expectBoundedRepeats(row, interval);
    // The controller serves again: the writer streams.
    ASSERT_EQ(ask("RTDE ON", "0"), QByteArray("0"));
    EXPECT_TRUE(streamFlows());
}

// The writer's one write that is not followed by a read of its own: the
// data package's flush. A reset already in the kernel, unseen because no
// event loop ran since, fails that write: the link ends inside flush(), and
// nothing of the writer's is used after it.
TEST(RtdeWriterResetTest, AFlushThatMeetsTheResetEndsTheLinkInsideItAndTheNextSetUpServes)
{
    QHostAddress const address = testsupport::nextLoopbackAddress(kSubnet);
    Controller controller(address, RTDE::__RTDEPort);
    ASSERT_TRUE(controller.started());
    RTDE rtde(address, RTDE::__RTDEPort);
    int ends = 0;
    QObject::connect(&rtde, &RTDE::disconnected, [&] { ++ends; });
    RTDE::URDataObject data;
    ASSERT_EQ(rtde.initialise(RTDE::__requiredBaudRate, data), 0);
    ASSERT_EQ(data.recipeId, 1);

    controller.arm({Controller::At::DataPackage, 0, Controller::Then::Reset});
    ASSERT_TRUE(testsupport::pollUntil([&] { return !controller.isArmed(); }, 5000));
    data.values = {1, 2, 3, 4, 5, 6};
    rtde.send(data);
    EXPECT_FALSE(rtde.isConnected());
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(rtde.closeCause(), QStringLiteral("The remote host closed the connection"));
    EXPECT_TRUE(rtde.receive().isEmpty());
    rtde.send(data); // writes nothing, ends nothing again
    EXPECT_EQ(ends, 1);

    EXPECT_EQ(rtde.initialise(RTDE::__requiredBaudRate, data), 0);
    EXPECT_TRUE(rtde.isStartedState());
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
