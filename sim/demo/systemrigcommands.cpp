// SystemRig's commands on the server's command port 63355 (one socket per
// front-end client), and hand guiding switched on and off through them.

#include "systemrig.h"

#include "systemriginternal.h"

#include <QHostAddress>
#include <QTcpSocket>

#include <algorithm>

namespace demo {

namespace {

constexpr int kActive = 7;

} // namespace

std::optional<std::string> SystemRig::request(std::string const& line, int client, int timeoutMs)
{
    Impl& r = *d;
    auto& socket = r.clients[client];
    if (!socket) {
        socket = std::make_unique<QTcpSocket>();
    }
    if (socket->state() != QAbstractSocket::ConnectedState) {
        socket->abort();
        socket->connectToHost(QHostAddress(QHostAddress::LocalHost), 63355);
        if (!waitFor([&] { return socket->state() == QAbstractSocket::ConnectedState; },
                     scaled(5000), "the command port 63355")) {
            return std::nullopt;
        }
    }
    socket->readAll(); // what came unasked ("SET ZERO DONE" to every client) is not the reply
    socket->write(QByteArray::fromStdString(line) + "\n");
    QByteArray reply;
    if (!waitFor(
            [&] {
                reply += socket->readAll();
                return reply.contains('\n');
            },
            scaled(timeoutMs), "the reply to \"" + line + "\"")) {
        return std::nullopt;
    }
    return reply.left(reply.indexOf('\n')).toStdString();
}

bool SystemRig::command(std::string const& line, int client)
{
    d->waitingOn = &d->server;
    auto const reply = request(line, client);
    if (!reply) {
        return false;
    }
    std::string expected = line + " DONE";
    std::transform(expected.begin(), expected.end(), expected.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (*reply != expected) {
        return fail("\"" + line + "\" got the reply \"" + *reply + "\"", &d->server);
    }
    return true;
}

void SystemRig::closeClient(int client)
{
    auto found = d->clients.find(client);
    if (found != d->clients.end()) {
        found->second->abort();
        d->clients.erase(found);
    }
}

bool SystemRig::startGuiding()
{
    Impl& r = *d;
    r.waitingOn = &r.server;
    // A machine loaded with parallel builds can stall a program past one of
    // the system's 200 ms watchdogs: the server then falls back to ON_INIT
    // or ON_READY (the watchdog working) and drops a start in progress, also
    // one just ACTIVE whose program has no answer accepted yet. The operator
    // asks again once it is READY; a third fall-back is a failure.
    auto const fellBackTo = [this](bool& fellBack) {
        fellBack = fellBack || d->state == 0 || d->state == 1;
        return fellBack && d->state == kReady;
    };
    for (int attempt = 1;; ++attempt) {
        std::size_t const runsBefore = r.sim->programs().runCount();
        if (!command("SET VELTRA ON")) {
            return false;
        }
        bool fellBack = false;
        if (!waitFor([&] { return d->state == kActive || fellBackTo(fellBack); }, scaled(10000),
                     "hand guiding to become ACTIVE after \"SET VELTRA ON\" (last status: " +
                         r.statusLine + ")")) {
            return false;
        }
        if (d->state == kActive) {
            fellBack = false;
            r.events.emplace_back(now(), "hand guiding ACTIVE");
            if (!waitFor(
                    [&] {
                        auto const all = r.sim->programs().runs();
                        return (all.size() > runsBefore && !all.back().answers.empty()) ||
                               fellBackTo(fellBack);
                    },
                    scaled(5000), "the robot program's first accepted answer")) {
                return false;
            }
            if (!fellBack) {
                return true;
            }
            if (d->state != kReady && !waitForReady(scaled(20000), "a fall-back after ACTIVE")) {
                return false;
            }
        }
        if (attempt == 3) {
            return fail("the server fell back through its start three times after \"SET VELTRA "
                        "ON\"",
                        &r.server);
        }
        r.events.emplace_back(now(), "\"SET VELTRA ON\" again: the server fell back during "
                                     "its start");
    }
}

bool SystemRig::stopGuiding()
{
    Impl& r = *d;
    if (!command("SET VELTRA OFF")) {
        return false;
    }
    if (!waitForReady(scaled(5000), "\"SET VELTRA OFF\"")) {
        return false;
    }
    r.events.emplace_back(now(), "moviraserver READY again");
    return waitFor([this] { return !d->sim->programs().programRunning(); }, scaled(3000),
                   "the robot program to stop");
}

} // namespace demo
