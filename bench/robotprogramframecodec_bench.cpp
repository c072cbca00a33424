// The robot-program link's frames, once per 8 ms servo cycle: a request is
// taken out of one or two reads (the robot program writes its eight integers
// one by one, so TCP may deliver them in pieces) and the answer is encoded
// into the server's fixed frame. Reports heap allocations per frame, which
// must be zero.

#include "robotprogramframecodec.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "allocationcounter.h"

namespace {

std::array<char, 32> requestBytes(std::int32_t counter)
{
    std::array<char, 32> bytes{};
    std::int32_t const values[8] = {7, counter, 1500000, -2000000, 3500000, 0, 1, -1};
    for (int i = 0; i < 8; ++i) {
        auto const u = static_cast<std::uint32_t>(values[i]);
        for (int b = 0; b < 4; ++b) {
            bytes[static_cast<std::size_t>(4 * i + b)] =
                static_cast<char>((u >> (24 - 8 * b)) & 0xFF);
        }
    }
    return bytes;
}

void report(benchmark::State& state, long before)
{
    state.counters["allocs/frame"] =
        benchmark::Counter(static_cast<double>(allocationcounter::count() - before) /
                           static_cast<double>(state.iterations()));
}

void BM_RequestWhole(benchmark::State& state)
{
    RobotProgramFrameCodec::RequestReader reader;
    std::array<char, 32> const bytes = requestBytes(1234);
    long const before = allocationcounter::count();
    for (auto _ : state) {
        benchmark::DoNotOptimize(reader.feed(bytes.data(), 32));
        benchmark::DoNotOptimize(reader.request().counter);
    }
    report(state, before);
}
BENCHMARK(BM_RequestWhole);

void BM_RequestInEightReads(benchmark::State& state)
{
    RobotProgramFrameCodec::RequestReader reader;
    std::array<char, 32> const bytes = requestBytes(1234);
    long const before = allocationcounter::count();
    for (auto _ : state) {
        for (int i = 0; i < 8; ++i) {
            benchmark::DoNotOptimize(reader.feed(bytes.data() + 4 * i, 4));
        }
        benchmark::DoNotOptimize(reader.request().counter);
    }
    report(state, before);
}
BENCHMARK(BM_RequestInEightReads);

void BM_Answer(benchmark::State& state)
{
    double targets[6] = {0.1, -1.2, 1.5707963, -3.14159265, 0.5, 2.5};
    RobotProgramFrameCodec::Answer answer{};
    std::int32_t counter = 0;
    long const before = allocationcounter::count();
    for (auto _ : state) {
        benchmark::DoNotOptimize(targets);
        benchmark::DoNotOptimize(
            RobotProgramFrameCodec::encodeAnswer(++counter, targets, 484.0, answer));
        benchmark::ClobberMemory();
    }
    report(state, before);
}
BENCHMARK(BM_Answer);

} // namespace
