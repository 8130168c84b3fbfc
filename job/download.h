// The module download as the job calls it.
#pragma once

#include <cstdint>
#include <string>

namespace tamsel {

// Programs the module on COM<comPort> with the image made for macText from the configuration
// source (the built-in firmware when firmwarePath is empty), passing downloadOptions to the
// download tool. The station's tool folder, when config.ini or the environment names one,
// supplies the download's files in place of the built-in ones of the same names. true only when
// the download tool ran and reported success.
bool DownloadModule(const std::string& firmwarePath, const std::string& macText, int32_t comPort,
                    const std::string& downloadOptions);

}  // namespace tamsel
