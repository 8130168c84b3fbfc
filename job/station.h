// The station as the job reaches it: the job's records, the link of the current unit and the
// one COM port, owned by the window (or tamsel-cli) for the whole run.
#pragma once

#include "job/records.h"
#include "serial/serial_port.h"

namespace tamsel {

namespace record {
class ProductionRecord;
}

// Dialog IDs of the controls the job reads and writes through the window.
inline constexpr int kControlFilePath = 1000;  // firmware (.cgs) file path
inline constexpr int kControlComPort = 1001;   // COM port number
inline constexpr int kControlMacAddress = 1016;
inline constexpr int kControlOptions = 1046;  // download option text

// The download option text the window starts with.
inline constexpr std::string_view kDefaultDownloadOptions = " -ERASE -CHECKCRC -VERIFY";
// The MAC prefix the window's MAC field starts with.
inline constexpr std::string_view kDefaultMacPrefix = "02D4E6";

// There is no lock: the owner writes the settings before a job starts and leaves the station
// alone until the job-done message, the job's last use of it.
struct Station {
    JobSettings settings;
    LinkPath linkPath;  // left filled after a job, for EndJobCleanup
    SerialPort serialPort;
    // The production record the job claims addresses in and writes its units to; owned by the
    // window (or tamsel-cli). None: nothing is recorded and no address is guarded.
    record::ProductionRecord* record = nullptr;
};

// The process-wide station pointer, beside the window pointer: set once before any job.
Station* CurrentStation();
void SetCurrentStation(Station* station);

}  // namespace tamsel
