// The server's control step as the robot program's requests run it: the
// speed layer, the force node and the robot limits of a UR5 G3 (nominal
// model) against the controller stand-in, with RTDE streaming; median and
// worst step over 100 000 steps and heap allocations per step. Then one
// request in to one answer out through the real sockets on loopback, at the
// 8 ms servo period and, as a stress, at 500 Hz: median, p99 and worst
// (worst_answer_us). The server ticks every 16 ms meanwhile (state machine,
// speed slider, status line to a client), as in the program. With --long,
// also 100 000 requests at 1 kHz (about 100 s): the worst answer of a long
// run.
//
// Addresses: robot 127.0.113.1, server 127.0.113.3.

#include "moviraserver.h"

#include "allocationcounter.h"
#include "applicationattributes.h"
#include "controllersim.h"
#include "sshstandin.h"
#include "testsupport.h"
#include "urcalibration.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The server's internals the benchmark drives (a friend of MoviraServer).
class MoviraServerTestAccess
{
public:
    explicit MoviraServerTestAccess(MoviraServer& s) : server(s) {}
    void setState(int state) { server.setState(state); }
    bool connectRtde() { return server.connectRTDE(); }
    bool rtdeDataReceived() const { return server.rtdeDataReceived; }
    void setFilteredWrench(double fx, double tz)
    {
        server.filteredWrench[0] = fx;
        server.filteredWrench[5] = tz;
        server.rawWrench[0] = fx;
        server.rawWrench[5] = tz;
    }
    void step() { server.updateSpeedCmd(false); }
    void resetStep() { server.updateSpeedCmd(true); }

private:
    MoviraServer& server;
};

namespace {

QHostAddress const kRobot("127.0.113.1");
QHostAddress const kServer("127.0.113.3");
std::array<double, 6> const kHome = {0.1, -1.2, 1.4, -1.6, -1.5, 0.2};

// One server against the stand-ins, made at the first use.
struct Rig
{
    Rig() : sim(kRobot)
    {
        fundamentals::ApplicationAttributes::getInstance()->urRootDirectory =
            ssh.rootFolder().toStdString() + "/";
        sim.primary().setRobotType(1, 2);
        sim.primary().setPeriodMs(20);
        sim.programs().placeArm(kHome);
        MoviraServer::Settings settings;
        settings.listenAddress = kServer;
        settings.catchSignals = false;
        settings.tickPeriodMs = 16;
        server = std::make_unique<MoviraServer>(kRobot, QHostAddress("127.0.113.2"), settings);
        access = std::make_unique<MoviraServerTestAccess>(*server);
        ok = ssh.isValid() && sim.started() && server->start() && access->connectRtde() &&
             testsupport::processEventsUntil([&] { return access->rtdeDataReceived(); });
        // The tick keeps ACTIVE while a program runs and a push is felt.
        sim.programs().startByHand();
        ok = ok && testsupport::processEventsUntil(
                       [&] { return server->getPrimaryClient()->robotModeData.isProgramRunning; });
        access->resetStep();
        access->setState(MoviraServer::ACTIVE);
        if (ok) {
            QObject::connect(&status, &QTcpSocket::readyRead, &status,
                             [this] { status.readAll(); });
            status.connectToHost(kServer, 63356);
            ok = status.waitForConnected(1000);
        }
    }

    SshStandIn ssh;
    controllersim::ControllerSim sim;
    std::unique_ptr<MoviraServer> server;
    std::unique_ptr<MoviraServerTestAccess> access;
    // A status client: each tick writes it a line (its reads are dropped).
    QTcpSocket status;
    bool ok = false;
};

std::unique_ptr<Rig>& rigHolder()
{
    static std::unique_ptr<Rig> holder;
    return holder;
}

Rig& rig()
{
    if (!rigHolder()) {
        rigHolder() = std::make_unique<Rig>();
    }
    return *rigHolder();
}

void reportDistribution(benchmark::State& state, std::vector<double>& microseconds)
{
    if (microseconds.empty()) {
        return;
    }
    std::sort(microseconds.begin(), microseconds.end());
    state.counters["median_us"] = microseconds[microseconds.size() / 2];
    state.counters["p99_us"] = microseconds[microseconds.size() * 99 / 100];
    state.counters["p99.9_us"] = microseconds[microseconds.size() * 999 / 1000];
    state.counters["worst_us"] = microseconds.back();
}

void reportAnswers(benchmark::State& state, std::vector<double>& microseconds)
{
    state.counters["answers"] = double(microseconds.size());
    reportDistribution(state, microseconds);
    if (!microseconds.empty()) {
        state.counters["worst_answer_us"] = microseconds.back();
    }
}

// The full step with a push that changes every step (20 N along x and a
// torque about z, so the dead zone, the gains, the node and the limits all
// work), the arm's joints from RTDE.
// Argument 1 runs the step on the calibrated model (small deltas on every DH
// row), whose inverse is the damped Newton loop; it runs after the nominal
// one, since the shared model stays calibrated.
void BM_ControlStep(benchmark::State& state)
{
    Rig& r = rig();
    if (!r.ok) {
        state.SkipWithError("the stand-ins or the server did not start");
        return;
    }
    if (state.range(0) != 0 && !r.server->getKinematics()->isCalibrated()) {
        UR::UrCalibration c;
        c.delta_a = fundamentals::VectorXd<double, 6u>(1e-4, -2e-4, 3e-4, 0.0, 1e-4, 0.0);
        c.delta_d = fundamentals::VectorXd<double, 6u>(2e-4, 0.0, -1e-4, 3e-4, 0.0, -2e-4);
        c.delta_alpha = fundamentals::VectorXd<double, 6u>(1e-4, 0.0, -1e-4, 2e-4, 0.0, 0.0);
        c.delta_theta = fundamentals::VectorXd<double, 6u>(-1e-4, 2e-4, 0.0, 0.0, 1e-4, -1e-4);
        r.server->getKinematics()->setCalibration(c);
        r.access->resetStep();
        r.access->setState(MoviraServer::ACTIVE);
    }
    // The first steps of a run touch cold code and data (the very first one
    // takes up to ~0.2 ms here); the measured steps come after one unmeasured
    // cycle of the push below, and the first one is reported on its own.
    auto const push = [&](long step) {
        double const phase = double(step % 1000) / 1000.0;
        r.access->setFilteredWrench(10.0 + 20.0 * phase, 0.8 * phase);
    };
    {
        push(0);
        auto const start = std::chrono::steady_clock::now();
        r.access->step();
        state.counters["first_step_us"] =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count();
        for (long step = 1; step < 1000; ++step) {
            push(step);
            r.access->step();
        }
    }
    // Written in place, every page of the record touched before the timing.
    std::vector<double> times(std::size_t(state.max_iterations), 0.0);
    long const before = allocationcounter::threadCount();
    long steps = 0;
    for (auto _ : state) {
        push(steps);
        auto const start = std::chrono::steady_clock::now();
        r.access->step();
        auto const end = std::chrono::steady_clock::now();
        times[std::size_t(steps)] = std::chrono::duration<double, std::micro>(end - start).count();
        ++steps;
    }
    state.counters["allocs_per_step"] =
        double(allocationcounter::threadCount() - before) / double(std::max(1L, steps));
    times.resize(std::size_t(steps));
    reportDistribution(state, times);
}
BENCHMARK(BM_ControlStep)
    ->ArgName("calibrated")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(100000)
    ->Unit(benchmark::kMicrosecond);

// A client that plays the robot program: from the robot's address, one
// request, then the answer, every `periodUs`.
void runLink(int requests, int periodUs, std::vector<double>& latencies, std::atomic<bool>& done)
{
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in own{};
    own.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.113.1", &own.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(63354);
    ::inet_pton(AF_INET, "127.0.113.3", &to.sin_addr);
    int const one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A server that stops answering ends the run within a second.
    timeval const patience{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        done = true;
        return;
    }
    auto next = std::chrono::steady_clock::now();
    for (int i = 1; i <= requests; ++i) {
        std::this_thread::sleep_until(next);
        next += std::chrono::microseconds(periodUs);
        std::uint32_t words[8] = {htonl(7), htonl(std::uint32_t(i)), 0, 0, 0, 0, 0, 0};
        auto const start = std::chrono::steady_clock::now();
        if (::send(fd, words, sizeof words, 0) != ssize_t(sizeof words)) {
            break;
        }
        char answer[32];
        std::size_t got = 0;
        while (got < sizeof answer) {
            ssize_t const n = ::recv(fd, answer + got, sizeof answer - got, 0);
            if (n <= 0) {
                break;
            }
            got += std::size_t(n);
        }
        if (got < sizeof answer) {
            break;
        }
        latencies.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
    }
    ::close(fd);
    done = true;
}

void BM_RequestToAnswer(benchmark::State& state)
{
    Rig& r = rig();
    if (!r.ok) {
        state.SkipWithError("the stand-ins or the server did not start");
        return;
    }
    int const periodUs = int(state.range(0));
    int const requests = int(state.range(1));
    std::vector<double> latencies;
    latencies.reserve(std::size_t(requests));
    for (auto _ : state) {
        r.access->resetStep();
        r.access->setState(MoviraServer::ACTIVE);
        r.access->setFilteredWrench(10.0, 0.0);
        std::atomic<bool> done{false};
        std::thread client(runLink, requests, periodUs, std::ref(latencies), std::ref(done));
        testsupport::processEventsUntil([&] { return done.load(); }, 300000);
        client.join();
    }
    reportAnswers(state, latencies);
    if (r.server->currentState() != MoviraServer::ACTIVE) {
        state.SkipWithError("the server left ACTIVE during the run");
    }
}
// 8 ms servo period, 1000 requests; 500 Hz, 2000 requests.
BENCHMARK(BM_RequestToAnswer)
    ->Args({8000, 1000})
    ->Args({2000, 2000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    fundamentals::ApplicationAttributes::initInstance();
    // --long: the long run of the request-to-answer benchmark as well.
    int kept = 1;
    bool longRun = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--long") == 0) {
            longRun = true;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    if (longRun) {
        benchmark::RegisterBenchmark("BM_RequestToAnswerLong", BM_RequestToAnswer)
            ->Args({1000, 100000})
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rigHolder().reset(); // before the application object goes
    fundamentals::ApplicationAttributes::freeInstance();
    return 0;
}
