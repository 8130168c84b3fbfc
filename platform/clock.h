// Time for the station: the millisecond tick counter and the one sleep that the fixed pauses use.
#pragma once

#include <cstdint>

namespace tamsel {

// Milliseconds from a monotonic clock, wrapping as a 32-bit counter does.
uint32_t TickCount();

// Milliseconds from the same monotonic clock, without wrapping: for deadlines.
int64_t SteadyMs();

// Sleeps for ms milliseconds, divided by the pause divisor. The product's fixed pauses (10 s
// before a download, 1 s steps, 2 s in the clean-up) go through here so a test can shorten them.
void PauseMs(uint32_t ms);

// Divides every PauseMs by divisor (1 = real pace). For tests; set it before threads start.
void SetPauseDivisor(uint32_t divisor);

// Plain sleep, never shortened: for polling intervals that belong to a protocol.
void SleepMs(uint32_t ms);

}  // namespace tamsel
