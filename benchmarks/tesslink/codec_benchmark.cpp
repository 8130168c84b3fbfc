// Build and Parse through the library's exports, beside memcpy of the same bytes. Counters:
// bytes_per_second of frame bytes, and heap allocations per call (operator new is counted).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "tesslink/tesslink.h"

namespace {
// Counts every call of the replaced operator new across the program; each benchmark takes the
// difference across its loop, so any allocation made inside the library call shows up there.
std::atomic<long> g_allocations{0};
}

// The replaced operators pair malloc with free; GCC cannot see that through inlining.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// Every scalar and array new ends here and bumps the counter; a zero size is asked of malloc as 1
// byte so a usable pointer comes back, and a failed malloc throws bad_alloc like the standard
// operator.
void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// Forwards so that array allocations are counted too.
void* operator new[](std::size_t size) {
    return operator new(size);
}
// The memory comes from malloc, so every delete form, sized or not, hands it back to free.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

// A frame to build or parse: its packet type and how many payload bytes follow.
struct FrameCase {
    int32_t type;
    int32_t payloadSize;
};
// 0x13 with a 2-byte payload, 0x42 without payload, 0x52 with 200 payload bytes.
const FrameCase kCases[] = {{0x13, 2}, {0x42, 0}, {0x52, 200}};

// Bytes 0, 1, 2, … wrapping at 256 through the uint8_t cast; size 0 gives an empty vector.
std::vector<uint8_t> Payload(int32_t size) {
    std::vector<uint8_t> payload(static_cast<size_t>(size));
    for (int32_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(i);
    return payload;
}

// Built with the same fixed arguments BM_Build uses, in a 1024-byte buffer trimmed to the length
// SetRCSPacket2 reports, so parsing and copying see exactly the frame bytes.
std::vector<uint8_t> Frame(const FrameCase& c) {
    const std::vector<uint8_t> payload = Payload(c.payloadSize);
    std::vector<uint8_t> frame(1024);
    int32_t length = 0;
    SetRCSPacket2(frame.data(), &length, c.type, 1, 1, 0x2085, 1, payload.data(), c.payloadSize);
    frame.resize(static_cast<size_t>(length));
    return frame;
}

// Bytes processed is iterations times frame size, e.g. 1000 iterations of a 10-byte frame report
// 10000 bytes.
void Report(benchmark::State& state, size_t frameBytes, long allocations) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frameBytes));
    state.counters["frame_bytes"] = static_cast<double>(frameBytes);
    state.counters["allocs_per_call"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

void BM_Build(benchmark::State& state) {
    const FrameCase c = kCases[state.range(0)];
    const std::vector<uint8_t> payload = Payload(c.payloadSize);
    std::vector<uint8_t> out(1024);
    int32_t length = 0;
    // Taken after the buffers are made, so their allocations are not counted.
    const long before = g_allocations.load();
    for (auto _ : state) {
        SetRCSPacket2(out.data(), &length, c.type, 1, 1, 0x2085, 1, payload.data(), c.payloadSize);
        benchmark::DoNotOptimize(out.data());
    }
    // length is the one the last call wrote; every call builds the same frame.
    Report(state, static_cast<size_t>(length), g_allocations.load() - before);
}

void BM_Parse(benchmark::State& state) {
    const std::vector<uint8_t> frame = Frame(kCases[state.range(0)]);
    std::vector<uint8_t> input = frame, raw(1024), payload(1024);
    int32_t rawLen = 0, payloadLen = 0, destination = 0, source = 0;
    uint8_t type = 0, revision = 0;
    uint16_t command = 0;
    const long before = g_allocations.load();
    for (auto _ : state) {
        // Reset each pass because GetRCSPacket2 receives it by pointer and may change it.
        int32_t inputLen = static_cast<int32_t>(frame.size());
        GetRCSPacket2(raw.data(), &rawLen, &type, &destination, &source, &command, &revision,
                      payload.data(), &payloadLen, input.data(), &inputLen, 0);
        benchmark::DoNotOptimize(raw.data());
    }
    Report(state, frame.size(), g_allocations.load() - before);
}

void BM_Memcpy(benchmark::State& state) {
    const std::vector<uint8_t> frame = Frame(kCases[state.range(0)]);
    std::vector<uint8_t> out(1024);
    for (auto _ : state) {
        // ClobberMemory keeps the copy from being dropped, since out is never read.
        std::memcpy(out.data(), frame.data(), frame.size());
        benchmark::ClobberMemory();
    }
    Report(state, frame.size(), 0);
}

// Case indices 0 to 2, one per kCases entry, read back as state.range(0).
void FrameArgs(benchmark::internal::Benchmark* b) {
    b->ArgName("case");  // 0: 0x13 + 2 bytes, 1: 0x42 empty, 2: 0x52 + 200 bytes
    for (int i = 0; i < 3; ++i) b->Arg(i);
}

BENCHMARK(BM_Build)->Apply(FrameArgs);
BENCHMARK(BM_Parse)->Apply(FrameArgs);
BENCHMARK(BM_Memcpy)->Apply(FrameArgs);

}  // namespace

BENCHMARK_MAIN();
