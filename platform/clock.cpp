/*
 * Derives every time value from std::chrono::steady_clock. TickCount truncates the 64-bit
 * millisecond count to 32 bits. PauseMs divides by a shared atomic divisor that SetPauseDivisor
 * stores, and a divisor of 0 is stored as 1.
 */
#include "platform/clock.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace tamsel {
namespace {
std::atomic<uint32_t> g_pauseDivisor{1};
}

int64_t SteadyMs() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
}

uint32_t TickCount() {
    return static_cast<uint32_t>(SteadyMs());
}

void SleepMs(uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void PauseMs(uint32_t ms) {
    const uint32_t divisor = g_pauseDivisor.load(std::memory_order_relaxed);
    // With divisor 10, a 10000 ms pause sleeps 1000 ms.
    SleepMs(divisor > 1 ? ms / divisor : ms);
}

void SetPauseDivisor(uint32_t divisor) {
    g_pauseDivisor.store(divisor == 0 ? 1 : divisor, std::memory_order_relaxed);
}

}  // namespace tamsel
