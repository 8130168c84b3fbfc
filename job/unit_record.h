// The job's side of the production record: each unit's address claimed before anything reaches
// the module, and the unit's row written once its outcome is known.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "job/download.h"
#include "job/records.h"
#include "platform/profile.h"
#include "record/production_record.h"

namespace tamsel {

struct Station;

// One unit's way through the record. Does nothing when the station keeps no record.
class UnitRecord {
  public:
    // The unit starts now, with the firmware file the window names (empty: the built-in one).
    UnitRecord(const Station& station, std::string macText, const std::string& firmwarePath);

    // Claims the unit's address; an address that was programmed before is taken again only
    // when the operator says so (rework). kCodeOk when the unit may be programmed, else the
    // unit's result: kCodeDuplicateMac, or kCodeRecordFailed with the store's reason in the log.
    // From the claim on, the claim's heartbeat is kept fresh until the row is written.
    int32_t Claim();

    // The instrument's identity as the probe read it.
    void NoteInstrument(int32_t identity);
    // What else a reader of the row must know (its note).
    void Note(std::string text) { row_.note = std::move(text); }

    // Marks the claim as one whose unit may reach the module from now on: kCodeOk when the
    // download may start, else kCodeClaimLost when the claim is no longer the unit's, or
    // kCodeRecordFailed, with the reason in the log.
    int32_t MarkReachingModule();

    // What the download did, with the source its image was made from. Once the download tool
    // has run, a unit that fails keeps its address taken (outcome unknown) unless the tool's
    // exit status says that nothing reached the module: 2 (its input refused) or 3 (the port
    // not opened), both decided before it opens the line.
    void NoteDownload(const DownloadOutcome& outcome);

    // Writes the unit's row with the job's code and settles the claim. A unit whose claim is
    // no longer its own (released by hand and perhaps taken by another station) gets
    // kCodeClaimLost, never a pass, and its row says so while the address stays with whoever
    // holds it. A row that cannot be written is logged with the reason and the row; a unit
    // that was programmed, or had no result of its own, then gets kCodeRecordFailed, while one
    // that failed for its own reason keeps it.
    void Write(int32_t jobCode, CFirmware& unit);

  private:
    void LogFailure(const std::string& reason) const;
    void LogClaimLost(const std::string& reason) const;

    record::ProductionRecord* record_;
    record::StationId station_;
    record::UnitRow row_;
    int64_t startMs_;
    bool claimed_ = false;
    bool mayHaveReachedModule_ = false;  // the download tool ran and may have written to it
    bool failed_ = false;                // the record already failed this unit
    std::unique_ptr<record::ClaimHeartbeat> heartbeat_;  // while the unit holds its claim
};

}  // namespace tamsel
