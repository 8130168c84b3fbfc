/*
 * Wraps ModuleDownloader for the job. DownloadModule sets its options and line rate, points it at
 * the station's tools, runs it, and copies what it reports into a DownloadOutcome.
 * CheckFirmwareFile builds a downloader with no MAC text only to test the source. SourceVersion
 * reads a version out of a configuration source's text.
 */
#include "job/download.h"

#include "bledownload/module_downloader.h"
#include "bledownload/tool_folder.h"
#include "job/settings.h"
#include "record/sha256.h"

namespace tamsel {

DownloadOutcome DownloadModule(const std::string& firmwarePath, const std::string& macText,
                               int32_t comPort, int32_t lineRate,
                               const std::string& downloadOptions) {
    ModuleDownloader downloader(firmwarePath, macText, comPort);
    downloader.SetDownloadOptions(downloadOptions);
    downloader.SetLineRate(lineRate);
    DownloadOutcome outcome;
    // && stops early: when the station's tools cannot be used, Run is never called and programmed
    // stays false.
    outcome.programmed = UseStationTools(downloader, ConfigIniPath()) && downloader.Run();
    // Only a non-negative exit status is kept; otherwise toolExitStatus stays empty, meaning no
    // tool ran.
    if (downloader.DownloadExitStatus() >= 0)
        outcome.toolExitStatus = downloader.DownloadExitStatus();
    if (!downloader.DownloadedImage().empty())
        outcome.imageSha256 = record::Sha256Hex(downloader.DownloadedImage());
    // The path is recorded only when the operator's source was used, so the built-in firmware
    // leaves firmwarePath empty.
    if (downloader.OperatorSourceUsed()) outcome.firmwarePath = firmwarePath;
    const std::vector<uint8_t>& source = downloader.FirmwareSource();
    // A hash and version are given only when a source was read; an empty source leaves both empty.
    if (!source.empty()) {
        outcome.firmwareSha256 = record::Sha256Hex(source);
        outcome.firmwareVersion = SourceVersion(
            std::string_view(reinterpret_cast<const char*>(source.data()), source.size()));
    }
    return outcome;
}

std::string CheckFirmwareFile(const std::string& firmwarePath, int32_t comPort) {
    // No file named: nothing to check, and an empty reason means usable.
    if (firmwarePath.empty()) return {};
    ModuleDownloader downloader(firmwarePath, std::string(), comPort);
    if (!UseStationTools(downloader, ConfigIniPath()))
        return "the station's tool folder cannot be used";
    return downloader.CheckConfigSource();
}

std::string SourceVersion(std::string_view source) {
    // Uses the first "Application Version" entry and the text from the next '{' up to the next
    // '}'. For example, { "Major" = 2 "Minor" = 15 } gives "2.15". A '}' before the '{' gives an
    // empty result.
    const size_t entry = source.find("ENTRY \"Application Version\"");
    if (entry == std::string_view::npos) return {};
    const size_t open = source.find('{', entry), close = source.find('}', entry);
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return {};
    const std::string_view body = source.substr(open, close - open);
    const auto field = [&](std::string_view name) {
        const size_t at = body.find(name);
        if (at == std::string_view::npos) return std::string();
        const size_t equals = body.find('=', at + name.size());
        if (equals == std::string_view::npos) return std::string();
        // Spaces and tabs after '=' are skipped. If nothing follows, digit is npos, the loop never
        // runs, and the field is empty.
        size_t digit = body.find_first_not_of(" \t", equals + 1);
        std::string number;
        while (digit < body.size() && body[digit] >= '0' && body[digit] <= '9') {
            number.push_back(body[digit++]);
        }
        return number;
    };
    const std::string major = field("\"Major\""), minor = field("\"Minor\"");
    // Both parts must hold digits: "2." or ".15" is never returned, only an empty string.
    return major.empty() || minor.empty() ? std::string() : major + "." + minor;
}

}  // namespace tamsel
