#include "app/unit_verdict.h"

#include "app/text.h"
#include "job/job.h"
#include "job/messages.h"

namespace tamsel {
namespace {

constexpr size_t kAddressDigits = 12;

// The label's digits when it holds a whole address that is not the one the unit used.
bool LabelDiffers(const QString& used, const QString& scanned) {
    const QString label = ToQString(HexDigitsOf(ToUtf8(scanned)));
    const QString module = ToQString(HexDigitsOf(ToUtf8(used)));
    return label.size() == static_cast<qsizetype>(kAddressDigits) &&
           label.compare(module, Qt::CaseInsensitive) != 0;
}

QString Detail(const QString& used, const QString& scanned) {
    return LabelDiffers(used, scanned) ? QStringLiteral("Module %1, label %2").arg(used, scanned)
                                       : used;
}

QString Trimmed(const std::string& text) {
    QString reason = ToQString(text);
    reason.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return reason.trimmed();
}

}  // namespace

UnitVerdict UnitVerdict::Of(int32_t jobCode, const UnitTable& units, const QString& usedAddress,
                            const QString& scannedLabel) {
    UnitVerdict verdict;
    if (jobCode == kCodeNothingToReport) return verdict;
    verdict.detail = Detail(usedAddress, scannedLabel);
    const std::string failure =
        jobCode == kCodeOk ? UnitSummary(units) : MessageForCode(jobCode, units);
    verdict.reason = Trimmed(failure);
    const auto unit = units.find(0);
    // The job takes the field's digits only when no instrument reported the address (which
    // would have replaced the field's text); a field without 12 of them is then a label
    // misread, and no unit was tried.
    if (jobCode == kCodeOk && unit != units.end() && unit->second.result == kCodeInvalidMac &&
        usedAddress == scannedLabel && HexDigitsOf(ToUtf8(usedAddress)).size() != kAddressDigits) {
        verdict.kind = Kind::ScanAgain;
        verdict.detail = usedAddress;
    } else if (!failure.empty()) {
        verdict.kind = Kind::Fail;
    } else if (LabelDiffers(usedAddress, scannedLabel)) {
        verdict.kind = Kind::CheckLabel;
    } else {
        verdict.kind = Kind::Pass;
    }
    return verdict;
}

UnitVerdict UnitVerdict::StartFailed(const QString& reason, const QString& usedAddress,
                                     const QString& scannedLabel) {
    return {Kind::Fail, Trimmed(ToUtf8(reason)), Detail(usedAddress, scannedLabel)};
}

}  // namespace tamsel
