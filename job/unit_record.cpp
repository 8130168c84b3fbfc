/*
 * Carries one unit through the production record in a fixed order. The constructor fills the row's
 * identity fields and starts the timer. Claim reserves the MAC address and starts a heartbeat, and
 * MarkReachingModule flags the claim before the download. NoteDownload records what the tool did,
 * and Write stores the row and settles the claim. claimed_, failed_ and heartbeat_ carry state
 * between these calls, and with no record each step returns kCodeOk or does nothing.
 */
#include "job/unit_record.h"

#include <optional>
#include <vector>

#include "job/job_events.h"
#include "job/messages.h"
#include "job/settings.h"
#include "job/station.h"
#include "platform/clock.h"
#include "platform/window.h"

namespace tamsel {
namespace {

// The download tool's exit statuses that say nothing reached the module.
constexpr int32_t kToolInputRefused = 2;
constexpr int32_t kToolPortNotOpened = 3;

// An empty path means the built-in firmware, recorded under its fixed name.
std::string FirmwareSource(const std::string& firmwarePath) {
    return firmwarePath.empty() ? std::string(record::kBuiltInFirmware) : firmwarePath;
}

// Builds one line of key=value pairs for the log when the row cannot be stored; a missing tool
// exit status prints as an empty value.
std::string RowText(const record::UnitRow& row) {
    return "time_utc=" + row.timeUtc + " station=" + row.station +
           " com_port=" + std::to_string(row.comPort) + " mac=" + row.macText +
           " operator=" + row.operatorName + " firmware=" + row.firmwareSource +
           " firmware_sha256=" + row.firmwareSha256 + " image_sha256=" + row.imageSha256 +
           " job_code=" + std::to_string(row.jobCode) + " result=" + std::to_string(row.result) +
           " done=" + std::to_string(row.done) + " tool_exit=" +
           (row.toolExitStatus ? std::to_string(*row.toolExitStatus) : std::string()) +
           " duration_ms=" + std::to_string(row.durationMs);
}

}  // namespace

// station_ comes from the record when there is one, else from the local description of this COM
// port. The start time is taken here, so durationMs covers the claim as well as the download.
UnitRecord::UnitRecord(const Station& station, std::string macText, const std::string& firmwarePath)
    : record_(station.record),
      station_(station.record ? station.record->Station(station.settings.comPort)
                              : record::ThisStation(station.settings.comPort)),
      startMs_(SteadyMs()) {
    if (record_) record_->NameSession(station_.comPort);
    row_.timeUtc = record::NowUtc();
    row_.station = station_.name;
    row_.machineId = station_.machineId;
    row_.operatorName = record::OperatorName();
    row_.comPort = station_.comPort;
    row_.macText = std::move(macText);
    row_.firmwareSource = FirmwareSource(firmwarePath);
}

void UnitRecord::LogFailure(const std::string& reason) const {
    // Reads the description through record_, so it is called only on paths where a record exists.
    AppendLog("Cannot write the production record (" + record_->Description() + "): " + reason +
              "\r\n");
}

void UnitRecord::LogClaimLost(const std::string& reason) const {
    AppendLog("The claim on MAC address " + row_.macText +
              " was released or taken by another station while this unit ran (" + reason +
              "); the address is left to whoever holds it, and this unit does not pass.\r\n");
}

int32_t UnitRecord::Claim() {
    if (!record_) return kCodeOk;
    std::string error;
    std::vector<std::string> released;
    // Stale claims are released before claiming, and each release is logged. If this step fails,
    // the unit fails without a claim attempt, and failed_ stops Write from writing a row.
    const bool tidied = record_->ReleaseStaleClaims(station_, released, error);
    for (const std::string& line : released) AppendLog(line);
    if (!tidied) {
        LogFailure(error);
        failed_ = true;
        return kCodeRecordFailed;
    }
    record::Claim claim = record_->ClaimAddress(station_, row_.macText, false);
    // The operator is asked only about an address that was programmed before. With no window, or
    // on No, the first Duplicate answer stands; Yes retries with the flag set to true, and that
    // second answer decides.
    if (claim.status == record::ClaimStatus::Duplicate && claim.programmed) {
        StationWindow* window = MainWindow();
        const std::string question = MessageForCode(kCodeDuplicateMac, {}) + "\n" + row_.macText +
                                     ": " + claim.detail + ".\nProgram this module again (rework)?";
        if (window && window->AskYesNo(question, "WARNING")) {
            claim = record_->ClaimAddress(station_, row_.macText, true);
        }
    }
    switch (claim.status) {
        case record::ClaimStatus::Claimed:
            claimed_ = true;
            // The heartbeat lives as long as heartbeat_ holds it; resetting the pointer destroys
            // it.
            heartbeat_ = record_->KeepClaimAlive(row_.macText);
            return kCodeOk;
        case record::ClaimStatus::Duplicate:
            AppendLog("MAC address " + row_.macText + " is taken: " + claim.detail + ".\r\n");
            // Duplicate does not set failed_, so Write still stores a row for the refused unit,
            // without a claim.
            return kCodeDuplicateMac;
        case record::ClaimStatus::Failed:
            break;
    }
    LogFailure(claim.detail);
    failed_ = true;
    return kCodeRecordFailed;
}

void UnitRecord::NoteInstrument(int32_t identity) {
    // The top byte of the identity is the family: 0x12345678 gives family 0x12. The cast keeps the
    // bit pattern of negative values.
    const auto value = static_cast<uint32_t>(identity);
    row_.instrumentFamily = value >> 24;
    row_.instrumentIdentity = value;
}

int32_t UnitRecord::MarkReachingModule() {
    // There is nothing to mark without a record or a held claim.
    if (!record_ || !claimed_) return kCodeOk;
    std::string error;
    switch (record_->MarkReachingModule(row_.macText, error)) {
        case record::WriteOutcome::Done:
            return kCodeOk;
        case record::WriteOutcome::ClaimLost:
            LogClaimLost(error);
            // From here the unit holds no claim, so Write passes claimed_ as false and no
            // heartbeat runs.
            claimed_ = false;
            heartbeat_.reset();
            return kCodeClaimLost;
        case record::WriteOutcome::Failed:
            break;
    }
    // A failed mark does not set failed_, so Write still tries to store the row.
    LogFailure(error);
    return kCodeRecordFailed;
}

void UnitRecord::NoteDownload(const DownloadOutcome& outcome) {
    // The source the image was made from, which is the built-in one when the operator's could
    // not be read; without an image the row keeps the source the unit was meant to get.
    if (!outcome.imageSha256.empty()) row_.firmwareSource = FirmwareSource(outcome.firmwarePath);
    row_.imageSha256 = outcome.imageSha256;
    row_.firmwareSha256 = outcome.firmwareSha256;
    row_.firmwareVersion = outcome.firmwareVersion;
    row_.toolExitStatus = outcome.toolExitStatus;
    const std::optional<int32_t> status = outcome.toolExitStatus;
    // A missing exit status means the tool never ran, and leaves this false. Any other status
    // except 2 or 3, including 0, counts as a possible write: status 1 gives true.
    mayHaveReachedModule_ = status && *status != kToolInputRefused && *status != kToolPortNotOpened;
}

void UnitRecord::Write(int32_t jobCode, CFirmware& unit) {
    // Nothing is written without a record, or once the record has already failed this unit in
    // Claim.
    if (!record_ || failed_) return;
    row_.jobCode = jobCode;
    // A job that ended early left the unit without a result of this job.
    row_.result = jobCode == kCodeOk ? unit.result : -1;
    row_.done = jobCode == kCodeOk ? unit.done : 0;
    // The heartbeat stops before the row is written, whatever the outcome.
    heartbeat_.reset();
    row_.durationMs = SteadyMs() - startMs_;
    std::string error;
    record::WriteOutcome outcome = record_->WriteUnit(row_, claimed_, error, mayHaveReachedModule_);
    // On a lost claim the row is written again, unclaimed, with kCodeClaimLost and done 0, and the
    // unit's own result follows it so the unit cannot pass.
    if (outcome == record::WriteOutcome::ClaimLost) {
        LogClaimLost(error);
        claimed_ = false;
        unit.result = row_.result = kCodeClaimLost;
        unit.done = row_.done = 0;
        outcome = record_->WriteUnit(row_, false, error);
    }
    if (outcome == record::WriteOutcome::Done) {
        NoteUnitRecorded(row_.timeUtc, row_.durationMs);
        return;
    }
    LogFailure(error);
    AppendLog("The record has no row for this unit: " + RowText(row_) + "\r\n");
    // A claim that stays behind is settled by the next unit; its phase says whether this unit
    // may have reached the module.
    if (row_.done != 0 || row_.result == kCodeOk) unit.result = kCodeRecordFailed;
    unit.done = 0;
}

}  // namespace tamsel
