// The RTDE client's receive path: every data package of the controller's
// stream (125 or 500 per second) is framed out of the receive buffer,
// decoded in place into the output values and announced. The benchmarks
// feed the hand-guiding server's 199-byte package whole, split in two as TCP
// may deliver it, and behind junk the scan has to skip, and report the heap
// allocations per package, which must stay at zero once the buffer has
// grown.

#include "rtdeclientprotocolv1.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDataStream>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#include "allocationcounter.h"

using allocationcounter::g_allocations;

namespace {

using namespace UR;

void ensureApplication()
{
    static int argc = 1;
    static char name[] = "rtdeclient_bench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
}

QByteArray serverPackage()
{
    QByteArray payload;
    QDataStream out(&payload, QIODevice::WriteOnly);
    out.setByteOrder(QDataStream::BigEndian);
    out.setFloatingPointPrecision(QDataStream::DoublePrecision);
    for (int k = 0; k < 24; ++k) {
        out << 0.1 * k;
    }
    out << quint32(2);
    QByteArray bytes;
    bytes.append(char(0));
    bytes.append(char(payload.size() + 3));
    bytes.append('U');
    return bytes + payload;
}

class Client : public RTDEClientProtocolV1
{
public:
    Client()
    {
        unpackSetupOutputPackage(
            "VECTOR6D,VECTOR6D,VECTOR6D,VECTOR6D,UINT32",
            {"actual_q", "target_qd", "actual_TCP_pose", "actual_TCP_force", "runtime_state"});
        QObject::connect(this, &RTDEClientBase::newData, [this] {
            // What the control step reads.
            last = getOutputData().at(RTDEOutputRegisterType::actual_q)->toVector6D().value[0];
            ++announced;
        });
    }
    double last = 0.0;
    long announced = 0;
};

// Feeds one package per iteration, behind `prefix`, in two pieces cut at
// `splitAt` when that is above 0.
void run(benchmark::State& state, QByteArray const& prefix, int splitAt)
{
    ensureApplication();
    Client client;
    QByteArray const stream = prefix + serverPackage();
    int const cut = splitAt > 0 ? splitAt : stream.size();
    for (int warm = 0; warm < 16; ++warm) {
        client.receiveBytes(stream.constData(), cut);
        client.receiveBytes(stream.constData() + cut, stream.size() - cut);
    }
    std::size_t const before = g_allocations.load();
    for (auto _ : state) {
        client.receiveBytes(stream.constData(), cut);
        client.receiveBytes(stream.constData() + cut, stream.size() - cut);
        benchmark::DoNotOptimize(client.last);
    }
    state.counters["allocs/package"] =
        benchmark::Counter(static_cast<double>(g_allocations.load() - before) /
                           static_cast<double>(state.iterations()));
    if (client.announced != static_cast<long>(state.iterations()) + 16) {
        state.SkipWithError("packages lost");
    }
}

void BM_DataPackageWhole(benchmark::State& state)
{
    run(state, QByteArray(), 0);
}
BENCHMARK(BM_DataPackageWhole);

void BM_DataPackageSplit(benchmark::State& state)
{
    run(state, QByteArray(), 100);
}
BENCHMARK(BM_DataPackageSplit);

// An unknown package type and an impossible size ahead of every package:
// ten bytes to skip one at a time. Their log lines are part of the cost.
void BM_DataPackageBehindJunk(benchmark::State& state)
{
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    run(state, QByteArray::fromHex("00054200000001530000"), 0);
    qInstallMessageHandler(nullptr);
}
BENCHMARK(BM_DataPackageBehindJunk);

} // namespace
