// The module download as the job calls it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamsel {

struct DownloadOutcome {
    bool programmed = false;                // the download tool ran and reported success
    std::optional<int32_t> toolExitStatus;  // none when the download tool was not started
    std::string imageSha256;      // of the image handed to the download tool; empty when none was
    std::string firmwarePath;     // the source the image was made from; empty for the built-in one
    std::string firmwareSha256;   // of that source; empty when none was written
    std::string firmwareVersion;  // "major.minor" of its "Application Version" entry, if any
};

// The "Application Version" entry's "Major" and "Minor" of a configuration source, as
// "major.minor"; empty when the source has no such entry.
std::string SourceVersion(std::string_view source);

// Programs the module on COM<comPort> with the image made for macText from the configuration
// source (the built-in firmware when firmwarePath is empty), passing downloadOptions to the
// download tool, which opens the port at lineRate. The station's tool folder, when config.ini or
// the environment names one, supplies the download's files in place of the built-in ones of the
// same names.
DownloadOutcome DownloadModule(const std::string& firmwarePath, const std::string& macText,
                               int32_t comPort, int32_t lineRate,
                               const std::string& downloadOptions);

// Empty when the firmware file named can be made into an image for the module, or none is
// named; else the reason (see ModuleDownloader::CheckConfigSource).
std::string CheckFirmwareFile(const std::string& firmwarePath, int32_t comPort);

}  // namespace tamsel
