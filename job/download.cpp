#include "job/download.h"

#include "bledownload/module_downloader.h"
#include "bledownload/tool_folder.h"
#include "job/settings.h"

namespace tamsel {

bool DownloadModule(const std::string& firmwarePath, const std::string& macText, int32_t comPort,
                    const std::string& downloadOptions) {
    ModuleDownloader downloader(firmwarePath, macText, comPort);
    downloader.SetDownloadOptions(downloadOptions);
    return UseStationTools(downloader, ConfigIniPath()) && downloader.Run();
}

}  // namespace tamsel
