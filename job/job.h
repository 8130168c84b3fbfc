// The programming job: one press of Start, run on a thread of its own from module discovery to
// the job-done message, and the clean-up the window runs when that message arrives.
//
// The job reaches its records through CurrentStation() and the window through MainWindow();
// both must be set before StartJob. The owner leaves the station alone from StartJob until the
// job-done message, which is the job's last use of it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tamsel {

struct JobSettings;

// What Start reads from the window's controls.
struct StartControls {
    std::string comText;     // the COM Port box
    std::string macText;     // the MAC Address field
    std::string unitIdText;  // the unit ID field (empty in the station window)
    bool useRelayChecked = false;
    bool subModuleChecked = true;
};

// Takes the job's inputs from the controls as Start does: the COM number from at most 4
// characters, the host and unit IDs from at most 5 (the C library's number rule, 16 bits),
// relay ID 0 (the window has no field for it), and the start time. The relay path levels are
// the window's own to fill.
void TakeStartInputs(JobSettings& settings, const StartControls& controls);

// Resets the display and starts the job thread. 0 when it runs, 3 when it could not be made.
int32_t StartJob();

// The whole job; posts the job-done message (MainWindow()->PostJobDone) exactly once, as its
// last act. StartJob runs it on a thread of its own.
void JobThread();

// After the job-done message, on the window's thread: when the job built a link, waits 2 s,
// reopens the port and (in sub-module mode) sends the escape sequence, so that the instrument
// or relay returns to command mode; closes the port; deletes the temporary files. Returns 0.
int32_t EndJobCleanup();

// The instrument family (a relayTable key) of an instrument identity; -1 when unknown.
int32_t ModuleTypeFromId(int32_t identity);

// The hexadecimal digits of text, in order and in the case typed.
std::string HexDigitsOf(std::string_view text);

// Deletes the file of path's base name from the temporary-files folder. false for an empty
// path, a missing file, or one that could not be deleted.
bool DeleteTempFile(std::string_view path);

}  // namespace tamsel
