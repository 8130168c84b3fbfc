#include "job/download.h"

#include "bledownload/module_downloader.h"
#include "bledownload/tool_folder.h"
#include "job/settings.h"
#include "record/sha256.h"

namespace tamsel {

DownloadOutcome DownloadModule(const std::string& firmwarePath, const std::string& macText,
                               int32_t comPort, const std::string& downloadOptions) {
    ModuleDownloader downloader(firmwarePath, macText, comPort);
    downloader.SetDownloadOptions(downloadOptions);
    DownloadOutcome outcome;
    outcome.programmed = UseStationTools(downloader, ConfigIniPath()) && downloader.Run();
    if (downloader.DownloadExitStatus() >= 0)
        outcome.toolExitStatus = downloader.DownloadExitStatus();
    if (!downloader.DownloadedImage().empty())
        outcome.imageSha256 = record::Sha256Hex(downloader.DownloadedImage());
    if (downloader.OperatorSourceUsed()) outcome.firmwarePath = firmwarePath;
    return outcome;
}

}  // namespace tamsel
