// What a job tells beyond its window, for a caller that reports it to automation (tamsel-cli's
// JSON events), and the one thing such a caller asks of it: to stop. Set before the job starts,
// like the window; while none is set nothing is told and no stop is ever asked.
#pragma once

#include <cstdint>
#include <string_view>

namespace tamsel {

// The result of a unit stopped before its download: no result of the job's ("N/A").
inline constexpr int32_t kResultStopped = -1;

enum class JobStep { Discovery, RelaySetup, Pause, Download, Cleanup };

// "discovery", "relay set-up", "pause", "download", "clean-up".
std::string_view JobStepName(JobStep step);

class JobEvents {
  public:
    virtual ~JobEvents() = default;
    // The job begins a step; called from the job's thread (the clean-up's from the owner's).
    virtual void StepBegins(JobStep step) = 0;
    // Discovery has ended; instrumentAnswered: an instrument answered on the port.
    virtual void DiscoveryEnded(bool instrumentAnswered) = 0;
    // The unit's address is fixed, from the instrument or from the MAC field.
    virtual void AddressFixed(std::string_view macText, bool fromInstrument) = 0;
    // The unit's row is in the production record: its start time (the row's key with the
    // station and the COM port) and the duration it holds.
    virtual void UnitRecorded(std::string_view timeUtc, int64_t durationMs) = 0;
    // A stop has been asked: a unit whose download has not begun is then not programmed.
    virtual bool StopAsked() = 0;
};

JobEvents* CurrentJobEvents();
void SetJobEvents(JobEvents* events);

// The calls through the process-wide pointer; nothing (no stop) while it is unset.
void NoteStep(JobStep step);
void NoteDiscoveryEnded(bool instrumentAnswered);
void NoteAddressFixed(std::string_view macText, bool fromInstrument);
void NoteUnitRecorded(std::string_view timeUtc, int64_t durationMs);
bool JobStopAsked();

// PauseMs(ms) that ends early, within a tenth of a second, once a stop is asked; false then.
bool PauseUnlessStopped(uint32_t ms);

}  // namespace tamsel
