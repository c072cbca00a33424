// The front-end's command socket (ClientListener) and event socket
// (ServerMessageSender) on their common base, against real TCP clients on
// loopback.

#include "clientlistener.h"
#include "servermessagesender.h"

#include "connectionchurn.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kSubnet = 41;
constexpr int kWaitMs = 10000;

using testsupport::processEventsUntil;

std::string str(QByteArray const& bytes)
{
    return bytes.toStdString();
}

// A front-end client that collects what it receives.
class Client
{
public:
    explicit Client(QHostAddress const& source = QHostAddress("127.0.0.1"))
    {
        socket.bind(source, 0);
        QObject::connect(&socket, &QTcpSocket::readyRead, &context,
                         [this] { received += socket.readAll(); });
    }
    bool connectTo(QHostAddress const& host, quint16 port)
    {
        socket.connectToHost(host, port);
        return processEventsUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; },
                                  kWaitMs);
    }
    void send(QByteArray const& bytes)
    {
        socket.write(bytes);
        socket.flush();
    }
    bool waitFor(QByteArray const& ending)
    {
        return processEventsUntil([&] { return received.endsWith(ending); }, kWaitMs);
    }
    bool waitClosed()
    {
        return processEventsUntil(
            [&] { return socket.state() == QAbstractSocket::UnconnectedState; }, kWaitMs);
    }

    QTcpSocket socket;
    QByteArray received;
    QObject context; // declared last: the lambdas connected through it end first
};

// A listener on its own loopback address and the signals it emitted, as
// "name(argument)" texts.
class ClientListenerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(listener.startListening());
        QObject::connect(&listener, &ClientListener::setVeltra, &context, [this](QString s) {
            emitted.push_back("setVeltra(" + s.toStdString() + ")");
        });
        QObject::connect(&listener, &ClientListener::setContact, &context, [this](QString s) {
            emitted.push_back("setContact(" + s.toStdString() + ")");
        });
        QObject::connect(&listener, &ClientListener::setMode, &context, [this](QString s) {
            emitted.push_back("setMode(" + s.toStdString() + ")");
        });
        QObject::connect(&listener, &ClientListener::setReorient, &context, [this](QString s) {
            emitted.push_back("setReorient(" + s.toStdString() + ")");
        });
        QObject::connect(&listener, &ClientListener::setZero, &context,
                         [this] { emitted.push_back("setZero()"); });
        // The server's answer to "GET STATE", as a direct connection gives it.
        QObject::connect(&listener, &ClientListener::getState, &context, [this] {
            emitted.push_back("getState()");
            listener.sendMoviraState(QStringLiteral("READY"));
        });
    }

    // Writes each read and waits until the listener has run a command for
    // it, so that each arrives as a read of its own.
    void sendReads(Client& client, std::vector<QByteArray> const& reads)
    {
        for (QByteArray const& read : reads) {
            quint64 const before = listener.commandsTaken();
            client.send(read);
            ASSERT_TRUE(
                processEventsUntil([&] { return listener.commandsTaken() > before; }, kWaitMs))
                << "read not taken: " << str(read);
        }
    }

    testsupport::LogCapture log;
    QHostAddress const address = testsupport::nextLoopbackAddress(kSubnet);
    ClientListener listener{PeerAllowList().allowLoopback(), address};
    std::vector<std::string> emitted;
    QObject context; // declared last: the lambdas connected through it end first
};

TEST_F(ClientListenerTest, ExchangeTable)
{
    struct Exchange
    {
        char const* what;
        std::vector<QByteArray> reads; // each arrives as one read
        char const* replies;
        std::vector<std::string> signalsEmitted;
    };
    QByteArray const nulCut("GET VERSION\0junk", 16);
    QByteArray const nulCutLine("get version\0junk\n", 17);
    Exchange const table[] = {
        {"lower case, line feed", {"get version\n"}, "GET VERSION MVX-1.2.0\n", {}},
        {"argument upper-cased", {"SET MODE free\n"}, "SET MODE FREE DONE\n", {"setMode(FREE)"}},
        {"GET STATE without terminator", {"GET STATE"}, "GET STATE READY\n", {"getState()"}},
        {"GET STATE with line feed", {"get state\n"}, "GET STATE READY\n", {"getState()"}},
        {"carriage return stays in the command", {"GET VERSION\r\n"}, "", {}},
        {"carriage return stays in the argument",
         {"SET MODE FREE\r\n"},
         "SET MODE FREE\r DONE\n",
         {"setMode(FREE\r)"}},
        {"double space", {"SET  MODE FREE\n"}, "", {}},
        {"leading space", {" SET MODE FREE\n"}, "", {}},
        {"fourth word ignored but replied",
         {"SET MODE FREE X\n"},
         "SET MODE FREE X DONE\n",
         {"setMode(FREE)"}},
        {"no argument", {"SET MODE\n"}, "SET MODE DONE\n", {"setMode()"}},
        {"one word", {"VERSION\n"}, "", {}},
        {"unknown command", {"GET SPEED\n"}, "", {}},
        {"NUL cut, no line feed", {nulCut}, "GET VERSION MVX-1.2.0\n", {}},
        {"NUL cut in a line", {nulCutLine}, "GET VERSION MVX-1.2.0\n", {}},
        {"GET VERSION without terminator", {"GET VERSION"}, "GET VERSION MVX-1.2.0\n", {}},
        {"SET VELTRA", {"SET VELTRA ON\n"}, "SET VELTRA ON DONE\n", {"setVeltra(ON)"}},
        {"DONE whatever the argument",
         {"set veltra maybe\n"},
         "SET VELTRA MAYBE DONE\n",
         {"setVeltra(MAYBE)"}},
        {"SET REORIENTATION",
         {"SET REORIENTATION ON\n"},
         "SET REORIENTATION ON DONE\n",
         {"setReorient(ON)"}},
        {"SET CONTACT", {"SET CONTACT OFF\n"}, "SET CONTACT OFF DONE\n", {"setContact(OFF)"}},
        {"SET ZERO answers later", {"SET ZERO\n"}, "", {"setZero()"}},
        {"two commands in one read",
         {"GET VERSION\nSET MODE PLAN\n"},
         "GET VERSION MVX-1.2.0\nSET MODE PLAN DONE\n",
         {"setMode(PLAN)"}},
        {"one command split over two reads",
         {"GET VERSION\nSET MO", "DE SCARA\n"},
         "GET VERSION MVX-1.2.0\nSET MODE SCARA DONE\n",
         {"setMode(SCARA)"}},
        {"empty lines", {"\n\nSET CONTACT ON\n"}, "SET CONTACT ON DONE\n", {"setContact(ON)"}},
        // Without a line feed and nothing kept, a read is a command by
        // itself: the first piece is taken and fails, the second is a line.
        {"split with no line feed before it", {"SET MO", "DE FREE\n"}, "", {}},
    };
    QByteArray const probe = "GET VERSION\n";
    QByteArray const probeReply = "GET VERSION MVX-1.2.0\n";
    for (Exchange const& row : table) {
        SCOPED_TRACE(row.what);
        emitted.clear();
        Client client;
        ASSERT_TRUE(client.connectTo(address, ClientListener::__clientListenerPort));
        sendReads(client, row.reads);
        // A probe behind the exchange: its answer comes after any reply.
        client.send(probe);
        ASSERT_TRUE(client.waitFor(probeReply)) << str(client.received);
        EXPECT_EQ(str(client.received), std::string(row.replies) + str(probeReply));
        EXPECT_EQ(emitted, row.signalsEmitted);
    }
}

TEST_F(ClientListenerTest, CommandsAreLoggedUpperCasedWithoutLineFeed)
{
    Client client;
    ASSERT_TRUE(client.connectTo(address, ClientListener::__clientListenerPort));
    client.send("set mode free x\n");
    ASSERT_TRUE(client.waitFor("DONE\n"));
    EXPECT_EQ(log.count("ClientListener::onReadyRead message: SET MODE FREE X"), 1);
    EXPECT_EQ(log.count("CommunicationSocket::writeQStringToSocket message: SET MODE FREE X DONE"),
              1);
}

TEST_F(ClientListenerTest, OverlongLineIsDroppedUpToItsLineFeed)
{
    Client client;
    ASSERT_TRUE(client.connectTo(address, ClientListener::__clientListenerPort));
    // A kept tail that grows past the bound, then the end of that line and
    // a command behind it: the line is dropped whole, the command runs.
    QByteArray const overlong = "SET VELTRA ON" + QByteArray(ClientListener::__maxLineLength, 'x');
    client.send("GET VERSION\n" + overlong);
    ASSERT_TRUE(client.waitFor("MVX-1.2.0\n"));
    ASSERT_TRUE(processEventsUntil(
        [&] { return log.countStartingWith("ClientListener: line of more than") == 1; }, kWaitMs));
    client.send("more of it\nSET MODE FREE\n");
    ASSERT_TRUE(client.waitFor("SET MODE FREE DONE\n"));
    EXPECT_EQ(str(client.received), "GET VERSION MVX-1.2.0\nSET MODE FREE DONE\n");
    EXPECT_EQ(emitted, std::vector<std::string>{"setMode(FREE)"});
}

// 10 000 commands in one write: every one is answered, in the order sent, to
// a client that reads; no more than the bound run before the event loop gets
// control again (one turn of the client; a read event that comes in the same
// round as a turn that finished its bytes may add one more).
TEST_F(ClientListenerTest, AFloodInOneWriteIsAnsweredInOrderInBoundedTurns)
{
    Client client;
    ASSERT_TRUE(client.connectTo(address, ClientListener::__clientListenerPort));
    testsupport::EventLoopRounds rounds;
    std::vector<int> roundOfCommand;
    QObject::connect(&listener, &ClientListener::setMode,
                     [&] { roundOfCommand.push_back(rounds.count); });
    int const total = 10000;
    QByteArray flood;
    QByteArray expected;
    for (int i = 0; i < total; ++i) {
        QByteArray const line = "SET MODE M" + QByteArray::number(i);
        flood += line + "\n";
        expected += line + " DONE\n";
    }
    client.send(flood);
    ASSERT_TRUE(
        processEventsUntil([&] { return client.received.size() >= expected.size(); }, 4 * kWaitMs))
        << client.received.size() << " of " << expected.size() << " bytes";
    EXPECT_TRUE(client.received == expected);
    ASSERT_EQ(roundOfCommand.size(), std::size_t(total));
    int most = 0;
    for (std::size_t i = 0; i < roundOfCommand.size();) {
        std::size_t j = i;
        while (j < roundOfCommand.size() && roundOfCommand[j] == roundOfCommand[i]) {
            ++j;
        }
        most = std::max(most, int(j - i));
        i = j;
    }
    EXPECT_LE(most, 2 * ClientListener::__maxCommandsPerTurn);
    EXPECT_GE(roundOfCommand.back() - roundOfCommand.front(),
              total / (2 * ClientListener::__maxCommandsPerTurn) - 1);
}

// Two clients flood at once: their turns alternate, neither waits for the
// other's whole flood.
TEST_F(ClientListenerTest, FloodingClientsTakeTurns)
{
    Client first;
    Client second;
    ASSERT_TRUE(first.connectTo(address, ClientListener::__clientListenerPort));
    ASSERT_TRUE(second.connectTo(address, ClientListener::__clientListenerPort));
    std::string order;
    QObject::connect(&listener, &ClientListener::setMode,
                     [&](QString mode) { order += mode.toStdString(); });
    QByteArray a;
    QByteArray b;
    for (int i = 0; i < 2000; ++i) {
        a += "SET MODE A\n";
        b += "SET MODE B\n";
    }
    first.send(a);
    second.send(b);
    ASSERT_TRUE(processEventsUntil([&] { return order.size() == 4000; }, 4 * kWaitMs))
        << order.size();
    // The first 2000 commands run are not all of one client.
    std::string const firstHalf = order.substr(0, 2000);
    EXPECT_NE(firstHalf.find('A'), std::string::npos);
    EXPECT_NE(firstHalf.find('B'), std::string::npos);
}

// Twenty clients flood at once: all of them together run no more commands
// between two rounds of the event loop than the pass allows (one pass may
// end and the next begin within a round), where each client's own bound
// alone would let twenty turns run; every command is still answered, and a
// client that asks once meanwhile is answered long before the floods end.
TEST_F(ClientListenerTest, ManyFloodingClientsTogetherKeepThePassBound)
{
    constexpr int kClients = 20;
    constexpr int kEach = 200;
    std::vector<std::unique_ptr<Client>> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.push_back(std::make_unique<Client>());
        ASSERT_TRUE(clients.back()->connectTo(address, ClientListener::__clientListenerPort)) << c;
    }
    ASSERT_TRUE(processEventsUntil([&] { return listener.clients().size() == kClients; }, kWaitMs));
    QByteArray flood;
    for (int i = 0; i < kEach; ++i) {
        flood += "SET MODE FREE\n";
    }
    for (auto const& client : clients) {
        client->send(flood);
    }
    // One more client asks once while they flood: it waits for a few passes,
    // not for the floods.
    Client asking;
    ASSERT_TRUE(asking.connectTo(address, ClientListener::__clientListenerPort));
    asking.send("GET VERSION\n");
    testsupport::EventLoopRounds rounds;
    int answeredAfter = -1; // flood commands run before the answer came
    int floodCommands = 0;
    QObject::connect(&asking.socket, &QTcpSocket::readyRead, &rounds, [&] {
        if (answeredAfter < 0) {
            answeredAfter = floodCommands;
        }
    });
    std::map<int, int> commandsInRound;
    QObject::connect(&listener, &ClientListener::setMode, &rounds, [&] {
        ++floodCommands;
        ++commandsInRound[rounds.count];
    });
    QByteArray const replies = QByteArray("SET MODE FREE DONE\n").repeated(kEach);
    ASSERT_TRUE(processEventsUntil(
        [&] {
            return std::all_of(clients.begin(), clients.end(),
                               [&](auto const& c) { return c->received.size() >= replies.size(); });
        },
        4 * kWaitMs));
    for (auto const& client : clients) {
        EXPECT_TRUE(client->received == replies);
    }
    EXPECT_EQ(str(asking.received), "GET VERSION MVX-1.2.0\n");
    EXPECT_GE(answeredAfter, 0);
    EXPECT_LT(answeredAfter, kClients * kEach / 4) << "the one question waited for the floods";
    int most = 0;
    for (auto const& [round, count] : commandsInRound) {
        most = std::max(most, count);
    }
    EXPECT_LE(most, 2 * ClientListener::__maxCommandsPerPass);
    // Well below the twenty turns of 8 that each client's bound allows.
    EXPECT_LT(most, kClients * ClientListener::__maxCommandsPerTurn / 2);
}

// What a peer sends decides neither the length of a log line nor how many
// lines it causes: a long command and the reply that repeats it are cut with
// their size; an overlong line and a mass of unknown text leave a few
// lines with the count of those left out; the commands of the table keep
// their own budget.
TEST_F(ClientListenerTest, PeerTextInTheLogIsCutAndRepeatsAreLimited)
{
    Client client;
    ASSERT_TRUE(client.connectTo(address, ClientListener::__clientListenerPort));
    QByteArray const longMode(3000, 'F');
    client.send("SET MODE " + longMode + "\n");
    ASSERT_TRUE(client.waitFor(longMode + " DONE\n"));
    auto lineStarting = [&](std::string const& start) {
        for (std::string const& line : log.lines()) {
            if (line.compare(0, start.size(), start) == 0) {
                return line;
            }
        }
        return std::string();
    };
    std::string const command = lineStarting("ClientListener::onReadyRead message: SET MODE FFF");
    // 200 characters of the text: "SET MODE " and 191 of the F.
    std::string const shown = "SET MODE " + std::string(191, 'F');
    EXPECT_EQ(command, "ClientListener::onReadyRead message: " + shown + "... (3009 characters)");
    std::string const write =
        lineStarting("CommunicationSocket::writeQStringToSocket message: SET MODE FFF");
    EXPECT_EQ(write, "CommunicationSocket::writeQStringToSocket message: " + shown +
                         "... (3014 characters)");

    testsupport::LogCapture flood;
    client.send(QByteArray(60000, 'V') + "\n");
    QByteArray junk;
    for (int i = 0; i < 2000; ++i) {
        junk += "XYZZY PLUGH " + QByteArray::number(i) + "\n";
    }
    client.send(junk + "SET VELTRA ON\n");
    ASSERT_TRUE(client.waitFor("SET VELTRA ON DONE\n"));
    EXPECT_EQ(flood.countStartingWith("ClientListener: line of more than"), 1);
    EXPECT_EQ(flood.count("ClientListener::onReadyRead message: SET VELTRA ON"), 1);
    EXPECT_LE(flood.countStartingWith("ClientListener::onReadyRead message: XYZZY PLUGH"), 10);
    std::size_t logged = 0;
    for (std::string const& line : flood.lines()) {
        logged += line.size();
    }
    EXPECT_LT(logged, 8000u);
}

TEST_F(ClientListenerTest, ZeroingVerdictGoesToEveryClient)
{
    Client asking;
    Client other;
    ASSERT_TRUE(asking.connectTo(address, ClientListener::__clientListenerPort));
    ASSERT_TRUE(other.connectTo(address, ClientListener::__clientListenerPort));
    ASSERT_TRUE(processEventsUntil([&] { return listener.clients().size() == 2; }, kWaitMs));
    bool verdict = true;
    QObject context; // the lambda below ends with it, before the locals it uses
    QObject::connect(&listener, &ClientListener::setZero, &context,
                     [&] { listener.sendSetZeroResultToClients(verdict); });
    asking.send("SET ZERO\n");
    ASSERT_TRUE(asking.waitFor("SET ZERO DONE\n"));
    ASSERT_TRUE(other.waitFor("SET ZERO DONE\n"));
    verdict = false;
    other.send("SET ZERO\n");
    ASSERT_TRUE(asking.waitFor("SET ZERO FAILED\n"));
    ASSERT_TRUE(other.waitFor("SET ZERO FAILED\n"));
    EXPECT_EQ(str(asking.received), "SET ZERO DONE\nSET ZERO FAILED\n");
    EXPECT_EQ(str(other.received), "SET ZERO DONE\nSET ZERO FAILED\n");
}

TEST_F(ClientListenerTest, ClientThatLeftIsRemovedAndLaterBroadcastsSkipIt)
{
    Client staying;
    auto leaving = std::make_unique<Client>();
    ASSERT_TRUE(staying.connectTo(address, ClientListener::__clientListenerPort));
    ASSERT_TRUE(leaving->connectTo(address, ClientListener::__clientListenerPort));
    ASSERT_TRUE(processEventsUntil([&] { return listener.clients().size() == 2; }, kWaitMs));
    leaving->socket.disconnectFromHost();
    leaving.reset();
    ASSERT_TRUE(processEventsUntil([&] { return listener.clients().size() == 1; }, kWaitMs));
    listener.sendSetZeroResultToClients(true);
    ASSERT_TRUE(staying.waitFor("SET ZERO DONE\n"));
    EXPECT_EQ(log.count("CommunicationSocket::writeQStringToSocket message: SET ZERO DONE"), 1);
}

// The server's slots may run event loops (its start sequence waits in one);
// a client that goes away meanwhile gets no reply, and the rest of its read
// is not run.
TEST_F(ClientListenerTest, ClientGoneDuringTheServersSlot)
{
    Client client;
    ASSERT_TRUE(client.connectTo(address, ClientListener::__clientListenerPort));
    QObject context; // the lambda below ends with it, before the locals it uses
    QObject::connect(&listener, &ClientListener::setVeltra, &context, [&] {
        client.socket.abort();
        processEventsUntil([&] { return listener.clients().isEmpty(); }, kWaitMs);
        testsupport::runEventsFor(20); // lets the deferred deletion happen in here
    });
    client.send("SET VELTRA ON\nSET MODE FREE\n");
    ASSERT_TRUE(processEventsUntil([&] { return !emitted.empty(); }, kWaitMs));
    ASSERT_TRUE(processEventsUntil([&] { return listener.clients().isEmpty(); }, kWaitMs));
    testsupport::runEventsFor(20);
    EXPECT_EQ(emitted, std::vector<std::string>{"setVeltra(ON)"});
    EXPECT_EQ(log.countStartingWith("CommunicationSocket: port 63355 message not written"), 1);
}

// A client dropped by the last command of its turn leaves nothing behind:
// no input is kept for its socket (which is deleted later, and whose
// address a later client may get), and every client, that later one too,
// has its read buffer bounded from its admission, before its first read.
TEST_F(ClientListenerTest, AClientDroppedByTheLastCommandOfItsTurnLeavesNoInput)
{
    Client client;
    ASSERT_TRUE(client.connectTo(address, ClientListener::__clientListenerPort));
    ASSERT_TRUE(processEventsUntil([&] { return listener.clients().size() == 1; }, kWaitMs));
    EXPECT_EQ(listener.clients().front()->readBufferSize(), ClientListener::__maxBufferedBytes);
    EXPECT_EQ(listener.inputsKept(), 1u);
    QObject context; // the lambda below ends with it, before the locals it uses
    QObject::connect(&listener, &ClientListener::getState, &context, [&] {
        // The server drops the client while it answers (an abort of its
        // socket, as a write it does not take ends it).
        if (!listener.clients().isEmpty()) {
            listener.clients().front()->abort();
        }
    });
    QByteArray turn;
    for (int i = 0; i < ClientListener::__maxCommandsPerTurn - 1; ++i) {
        turn += "GET VERSION\n";
    }
    turn += "GET STATE\n"; // the turn's last command
    client.send(turn);
    ASSERT_TRUE(processEventsUntil([&] { return listener.clients().isEmpty(); }, kWaitMs));
    EXPECT_EQ(listener.commandsTaken(), quint64(ClientListener::__maxCommandsPerTurn));
    EXPECT_EQ(listener.inputsKept(), 0u);
    testsupport::runEventsFor(20); // the dropped socket is deleted

    Client later;
    ASSERT_TRUE(later.connectTo(address, ClientListener::__clientListenerPort));
    ASSERT_TRUE(processEventsUntil([&] { return listener.clients().size() == 1; }, kWaitMs));
    EXPECT_EQ(listener.clients().front()->readBufferSize(), ClientListener::__maxBufferedBytes);
    EXPECT_EQ(listener.inputsKept(), 1u);
    later.send("GET VERSION\n");
    EXPECT_TRUE(later.waitFor("\n"));
}

// Connect-and-close churn from an allowed host while the loop turns as a
// busy program's: the log grows by no more than the limiters allow, and
// clients that connect meanwhile are let in and answered.
TEST_F(ClientListenerTest, ConnectAndCloseChurnKeepsTheLogBoundedAndLetsOthersIn)
{
    QHostAddress const churner = testsupport::nextLoopbackAddress(kSubnet);
    testsupport::LogCapture churnLog;
    QElapsedTimer clock;
    clock.start();
    testsupport::ConnectionChurn churn(churner, address, ClientListener::__clientListenerPort,
                                       testsupport::kChurnCycles, testsupport::kChurnBoundMs);
    std::vector<std::unique_ptr<Client>> late;
    auto const allAnswered = [&] {
        return std::all_of(late.begin(), late.end(),
                           [](auto const& client) { return client->received.contains('\n'); });
    };
    bool const servedDuringChurn = testsupport::turnDuringChurn(
        churn,
        [&] {
            late.push_back(std::make_unique<Client>());
            late.back()->socket.connectToHost(address, ClientListener::__clientListenerPort);
            late.back()->socket.write("GET VERSION\n"); // goes out once connected
        },
        allAnswered);
    EXPECT_TRUE(servedDuringChurn) << "the late clients were not answered while the churn ran";
    EXPECT_GT(churn.cycles(), 200);
    ASSERT_EQ(late.size(), 5u);
    // The loop goes on turning as slowly until each late client has its reply.
    EXPECT_TRUE(testsupport::busyTurnsUntil(allAnswered));
    qint64 const seconds = (clock.elapsed() + 999) / 1000;
    for (auto const& client : late) {
        EXPECT_TRUE(client->waitFor("\n"));
        EXPECT_EQ(client->socket.state(), QAbstractSocket::ConnectedState);
    }
    EXPECT_EQ(churnLog.countStartingWith("Closed connection from"), 0);
    // Beside the churn's, the late clients' own lines: their command and
    // its reply, under 200 bytes for each client.
    EXPECT_LE(testsupport::logBytes(churnLog),
              seconds * testsupport::kChurnLogBytesPerSecond + qint64(late.size()) * 200);
}

TEST(ClientListenerState, StateReplyGoesOnlyToAPendingRequester)
{
    testsupport::LogCapture log;
    // A server that does not answer during the signal, and answers late.
    QHostAddress const address = testsupport::nextLoopbackAddress(kSubnet);
    ClientListener listener{PeerAllowList().allowLoopback(), address};
    ASSERT_TRUE(listener.startListening());
    int asked = 0;
    QObject context; // the lambda below ends with it, before the locals it uses
    QObject::connect(&listener, &ClientListener::getState, &context, [&] { ++asked; });
    Client client;
    ASSERT_TRUE(client.connectTo(address, ClientListener::__clientListenerPort));
    client.send("GET STATE\n");
    ASSERT_TRUE(processEventsUntil([&] { return asked == 1; }, kWaitMs));
    listener.sendMoviraState(QStringLiteral("ACTIVE"));
    client.send("GET VERSION\n");
    ASSERT_TRUE(client.waitFor("MVX-1.2.0\n"));
    EXPECT_EQ(str(client.received), "GET VERSION MVX-1.2.0\n");
    EXPECT_EQ(log.count("ClientListener: state ACTIVE not sent, no GET STATE is pending"), 1);
}

// Listeners whose allow-list names one loopback address, and clients that
// connect from it and from another one.
TEST(FrontEndPeers, ForeignPeerIsClosedAndNeverListed)
{
    QHostAddress const listenAddress = testsupport::nextLoopbackAddress(kSubnet);
    QHostAddress const allowed = testsupport::nextLoopbackAddress(kSubnet);
    QHostAddress const foreign = testsupport::nextLoopbackAddress(kSubnet);
    PeerAllowList const list = PeerAllowList().allow(allowed);
    ClientListener listener{list, listenAddress};
    ServerMessageSender sender{list, listenAddress};
    ASSERT_TRUE(listener.startListening());
    ASSERT_TRUE(sender.startListening());
    struct Port
    {
        CommunicationSocket* socket;
        quint16 port;
    };
    for (Port const p : {Port{&listener, ClientListener::__clientListenerPort},
                         Port{&sender, ServerMessageSender::__messageListenerPort}}) {
        SCOPED_TRACE(p.port);
        testsupport::LogCapture log;
        Client outsider(foreign);
        // The refusal may come before the client has seen its link stand.
        outsider.socket.connectToHost(listenAddress, p.port);
        ASSERT_TRUE(processEventsUntil(
            [&] {
                return outsider.socket.state() == QAbstractSocket::ConnectedState ||
                       outsider.socket.state() == QAbstractSocket::UnconnectedState;
            },
            kWaitMs));
        if (outsider.socket.state() == QAbstractSocket::ConnectedState) {
            outsider.send("SET VELTRA ON\n");
        }
        ASSERT_TRUE(
            processEventsUntil([&] { return log.countStartingWith("Refused") == 1; }, kWaitMs));
        ASSERT_TRUE(outsider.waitClosed());
        EXPECT_TRUE(p.socket->clients().isEmpty());
        EXPECT_EQ(log.count(QString("Refused connection from %1 on port %2")
                                .arg(foreign.toString())
                                .arg(p.port)
                                .toStdString()),
                  1);
        EXPECT_EQ(str(outsider.received), "");

        Client insider(allowed);
        ASSERT_TRUE(insider.connectTo(listenAddress, p.port));
        ASSERT_TRUE(processEventsUntil([&] { return p.socket->clients().size() == 1; }, kWaitMs));
        EXPECT_EQ(log.countStartingWith("Refused"), 1);
        insider.socket.disconnectFromHost();
        ASSERT_TRUE(processEventsUntil([&] { return p.socket->clients().isEmpty(); }, kWaitMs));
    }
    int setVeltraCount = 0;
    QObject context; // the lambda below ends with it, before the locals it uses
    QObject::connect(&listener, &ClientListener::setVeltra, &context, [&] { ++setVeltraCount; });
    testsupport::runEventsFor(20);
    EXPECT_EQ(setVeltraCount, 0);
}

// Both front-end ports keep their cap of clients: one more is closed at
// once with a log line and never listed; a place that becomes free is taken
// again.
TEST(FrontEndPeers, EachPortServesAtMostItsCapOfClients)
{
    QHostAddress const listenAddress = testsupport::nextLoopbackAddress(kSubnet);
    ClientListener listener{PeerAllowList().allowLoopback(), listenAddress};
    ServerMessageSender sender{PeerAllowList().allowLoopback(), listenAddress};
    ASSERT_TRUE(listener.startListening());
    ASSERT_TRUE(sender.startListening());
    struct Port
    {
        CommunicationSocket* socket;
        quint16 port;
        int cap;
    };
    for (Port const p :
         {Port{&listener, ClientListener::__clientListenerPort, ClientListener::__maxClients},
          Port{&sender, ServerMessageSender::__messageListenerPort,
               ServerMessageSender::__maxClients}}) {
        SCOPED_TRACE(p.port);
        testsupport::LogCapture log;
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < p.cap; ++i) {
            clients.push_back(std::make_unique<Client>());
            ASSERT_TRUE(clients.back()->connectTo(listenAddress, p.port)) << i;
        }
        ASSERT_TRUE(
            processEventsUntil([&] { return p.socket->clients().size() == p.cap; }, kWaitMs));
        Client extra;
        extra.socket.connectToHost(listenAddress, p.port);
        ASSERT_TRUE(extra.waitClosed());
        EXPECT_EQ(p.socket->clients().size(), p.cap);
        EXPECT_EQ(log.count(QString("Closed connection from 127.0.0.1 on port %1: %2 clients are "
                                    "connected")
                                .arg(p.port)
                                .arg(p.cap)
                                .toStdString()),
                  1);
        clients.front()->socket.disconnectFromHost();
        ASSERT_TRUE(
            processEventsUntil([&] { return p.socket->clients().size() == p.cap - 1; }, kWaitMs));
        Client next;
        ASSERT_TRUE(next.connectTo(listenAddress, p.port));
        ASSERT_TRUE(
            processEventsUntil([&] { return p.socket->clients().size() == p.cap; }, kWaitMs));
        EXPECT_EQ(log.countStartingWith("Closed connection from"), 1);
    }
}

TEST(ServerMessageSenderTest, EventLinesGoToEveryClientAndWhatClientsSendIsDropped)
{
    testsupport::LogCapture log;
    QHostAddress const address = testsupport::nextLoopbackAddress(kSubnet);
    ServerMessageSender sender{PeerAllowList().allowLoopback(), address};
    ASSERT_TRUE(sender.startListening());
    Client first;
    Client second;
    ASSERT_TRUE(first.connectTo(address, ServerMessageSender::__messageListenerPort));
    ASSERT_TRUE(second.connectTo(address, ServerMessageSender::__messageListenerPort));
    ASSERT_TRUE(processEventsUntil([&] { return sender.clients().size() == 2; }, kWaitMs));

    // Text sent to the event socket changes nothing and is not kept.
    QByteArray const chatter(64 * 1024, 'a');
    first.send("SET VELTRA ON\n" + chatter);
    QTcpSocket* const firstOnServer = sender.clients().front();
    ASSERT_TRUE(processEventsUntil(
        [&] { return first.socket.bytesToWrite() == 0 && firstOnServer->bytesAvailable() == 0; },
        kWaitMs));

    sender.onSendVeltraFailedZeroError();
    sender.onReleasedWithVeltraControlOff();
    std::string const lines = "ZERO ERROR VELTRA START\nDOUBLECLICK RELEASED WITH VELTRA OFF\n";
    ASSERT_TRUE(first.waitFor("WITH VELTRA OFF\n"));
    ASSERT_TRUE(second.waitFor("WITH VELTRA OFF\n"));
    EXPECT_EQ(str(first.received), lines);
    EXPECT_EQ(str(second.received), lines);
    EXPECT_EQ(
        log.count("CommunicationSocket::writeQStringToSocket message: ZERO ERROR VELTRA START"), 2);
}

// A client that never reads is dropped once the bytes waiting for it pass
// the bound; the others keep being served.
TEST(ServerMessageSenderTest, ClientThatNeverReadsIsDropped)
{
    QHostAddress const address = testsupport::nextLoopbackAddress(kSubnet);
    ServerMessageSender sender{PeerAllowList().allowLoopback(), address};
    ASSERT_TRUE(sender.startListening());
    // A raw client with a small receive window that never reads.
    int const stuck = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(stuck, 0);
    int small = 4096;
    ::setsockopt(stuck, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(ServerMessageSender::__messageListenerPort);
    where.sin_addr.s_addr = htonl(address.toIPv4Address());
    ASSERT_EQ(::connect(stuck, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
    Client reading;
    ASSERT_TRUE(reading.connectTo(address, ServerMessageSender::__messageListenerPort));
    ASSERT_TRUE(processEventsUntil([&] { return sender.clients().size() == 2; }, kWaitMs));

    testsupport::LogCapture log;
    QLoggingCategory::setFilterRules(
        QStringLiteral("default.info=false")); // the writes log their text
    QString const block(16 * 1024, QLatin1Char('e'));
    int writes = 0;
    for (; writes < 2000 && sender.clients().size() == 2; ++writes) {
        sender.broadcastToClients(block);
        processEventsUntil([&] { return reading.received.size() >= (writes + 1) * block.size(); },
                           kWaitMs);
    }
    QLoggingCategory::setFilterRules(QString());
    ::close(stuck);
    ASSERT_EQ(sender.clients().size(), 1) << writes << " writes";
    EXPECT_EQ(sender.clients().front()->peerPort(), reading.socket.localPort());
    sender.onReleasedWithVeltraControlOff();
    EXPECT_TRUE(reading.waitFor("DOUBLECLICK RELEASED WITH VELTRA OFF\n"));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
