#include "job/download.h"

#if defined(TAMSEL_WITH_BLEDOWNLOAD)
#include "bledownload/module_downloader.h"
#else
#include "platform/window.h"
#endif

namespace tamsel {

bool DownloadModule(const std::string& firmwarePath, const std::string& macText, int32_t comPort,
                    const std::string& downloadOptions) {
#if defined(TAMSEL_WITH_BLEDOWNLOAD)
    ModuleDownloader downloader(firmwarePath, macText, comPort);
    downloader.downloadOptions = downloadOptions;
    return downloader.Run();
#else
    (void)firmwarePath;
    (void)macText;
    (void)comPort;
    (void)downloadOptions;
    AppendLog("This build has no module download: the module was not programmed.\r\n");
    return false;
#endif
}

}  // namespace tamsel
