// The driver's RTDE writer's receive path without a socket: each data
// package of the controller's stream (125 per second, one actual_TCP_force
// of 51 bytes) is framed out of the receive buffer and decoded into its
// value, as `receive` does on every tick. Fed whole, split in two as TCP may
// deliver it, and behind junk the framing has to drop; reports the heap
// allocations per package (the payload, the list of packages and the value's
// six numbers are Qt containers, as the writer's interface returns them).

#include "rtde.h"

#include <benchmark/benchmark.h>

#include <climits>
#include <cstring>

#include "allocationcounter.h"

namespace {

QByteArray dataPackage()
{
    QByteArray bytes = QByteArray::fromHex("003355");
    for (int k = 0; k < 6; ++k) {
        double const value = 0.5 * k - 1.0;
        unsigned char raw[8];
        std::memcpy(raw, &value, 8);
        for (int i = 7; i >= 0; --i) {
            bytes.append(static_cast<char>(raw[i]));
        }
    }
    return bytes;
}

void run(benchmark::State& state, QByteArray const& prefix, int splitAt)
{
    QList<QString> const types{"VECTOR6D"};
    QByteArray const stream = prefix + dataPackage();
    int const cut = splitAt > 0 ? splitAt : stream.size();
    QByteArray buffer;
    buffer.reserve(4096);
    long taken = 0;
    double last = 0.0;
    auto feed = [&] {
        QList<QByteArray> payloads;
        buffer.append(stream.constData(), cut);
        RTDE::takePackages(buffer, 'U', payloads, INT_MAX);
        buffer.append(stream.constData() + cut, stream.size() - cut);
        RTDE::takePackages(buffer, 'U', payloads, INT_MAX);
        for (QByteArray const& payload : payloads) {
            QList<RTDE::URDataObject> const values = RTDE::decodeDataPayload(payload, types);
            last = values.first().values[5];
            ++taken;
        }
    };
    for (int warm = 0; warm < 16; ++warm) {
        feed();
    }
    long const before = allocationcounter::count();
    for (auto _ : state) {
        feed();
        benchmark::DoNotOptimize(last);
    }
    state.counters["allocs/package"] =
        benchmark::Counter(static_cast<double>(allocationcounter::count() - before) /
                           static_cast<double>(state.iterations()));
    if (taken != static_cast<long>(state.iterations()) + 16 || last != 1.5) {
        state.SkipWithError("packages lost or changed");
    }
}

void BM_DriverDataPackageWhole(benchmark::State& state)
{
    run(state, QByteArray(), 0);
}
BENCHMARK(BM_DriverDataPackageWhole);

void BM_DriverDataPackageSplit(benchmark::State& state)
{
    run(state, QByteArray(), 20);
}
BENCHMARK(BM_DriverDataPackageSplit);

// An unknown type and an impossible size ahead of every package: bytes
// that are dropped one at a time.
void BM_DriverDataPackageBehindJunk(benchmark::State& state)
{
    run(state, QByteArray::fromHex("00054200000001530000"), 0);
}
BENCHMARK(BM_DriverDataPackageBehindJunk);

// A text message ahead of every package, passed over whole.
void BM_DriverDataPackageBehindMessage(benchmark::State& state)
{
    run(state, QByteArray::fromHex("000b4d0548656c6c6f0002"), 0);
}
BENCHMARK(BM_DriverDataPackageBehindMessage);

} // namespace
