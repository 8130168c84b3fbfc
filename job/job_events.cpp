/*
 * Holds the process-wide JobEvents pointer and forwards the job's reports to it; every Note call
 * and the stop check do nothing while it is null. The pointer is stored with release and loaded
 * with acquire, so an object set before the job starts is seen whole from the job's thread.
 * PauseUnlessStopped cuts a pause into slices so that a stop is noticed between them.
 */
#include "job/job_events.h"

#include <algorithm>
#include <atomic>

#include "platform/clock.h"

namespace tamsel {
namespace {
std::atomic<JobEvents*> g_jobEvents{nullptr};
// The slice of a pause between two looks at the stop request, before the pause divisor.
constexpr uint32_t kPauseSliceMs = 100;
}  // namespace

std::string_view JobStepName(JobStep step) {
    switch (step) {
        case JobStep::Discovery:
            return "discovery";
        case JobStep::RelaySetup:
            return "relay set-up";
        case JobStep::Pause:
            return "pause";
        case JobStep::Download:
            return "download";
        case JobStep::Cleanup:
            return "clean-up";
    }
    // Reached only by a value outside the listed enumerators, such as one cast from an integer.
    return "";
}

JobEvents* CurrentJobEvents() {
    return g_jobEvents.load(std::memory_order_acquire);
}
void SetJobEvents(JobEvents* events) {
    g_jobEvents.store(events, std::memory_order_release);
}

void NoteStep(JobStep step) {
    if (JobEvents* events = CurrentJobEvents()) events->StepBegins(step);
}
void NoteDiscoveryEnded(bool instrumentAnswered) {
    if (JobEvents* events = CurrentJobEvents()) events->DiscoveryEnded(instrumentAnswered);
}
void NoteAddressFixed(std::string_view macText, bool fromInstrument) {
    if (JobEvents* events = CurrentJobEvents()) events->AddressFixed(macText, fromInstrument);
}
void NoteUnitRecorded(std::string_view timeUtc, int64_t durationMs) {
    if (JobEvents* events = CurrentJobEvents()) events->UnitRecorded(timeUtc, durationMs);
}
bool JobStopAsked() {
    JobEvents* events = CurrentJobEvents();
    return events && events->StopAsked();
}

// Checks before each slice of at most 100 ms and once more at the end; 250 ms runs as 100, 100 and
// 50, and 0 ms only does the final check. It returns false as soon as a stop is seen, even after
// the last slice.
bool PauseUnlessStopped(uint32_t ms) {
    for (uint32_t left = ms; left > 0;) {
        if (JobStopAsked()) return false;
        const uint32_t slice = std::min(left, kPauseSliceMs);
        PauseMs(slice);
        left -= slice;
    }
    return !JobStopAsked();
}

}  // namespace tamsel
