// The station's own download tools: a folder whose files replace the built-in payloads of the
// same names, so that a station can use other tools (the module vendor's own) without a rebuild.
//
// The folder is named by the environment variable TAMSEL_TOOL_DIR or, when that is unset or
// empty, by config.ini's [Download] ToolFolder (a relative path there is taken from config.ini's
// own folder). The environment wins so that one run can try other tools without editing the
// station's settings. A payload name the folder does not hold keeps its built-in file.
#pragma once

#include <string>
#include <string_view>

#include "bledownload/module_downloader.h"

namespace tamsel {

inline constexpr std::string_view kToolFolderVariable = "TAMSEL_TOOL_DIR";

// Makes downloader take every payload the station's tool folder holds from there, and writes to
// the log which file comes from the folder and which is built in. Without a tool folder it
// changes nothing and writes nothing. false, with the reason in the log and in a message box,
// when config.ini cannot be read, the folder cannot be read or holds none of the payload names,
// or a file of a payload's name in it cannot be used (a broken link, not a plain file, no
// permission to read it, empty); and when the folder or such a file belongs to anyone but root
// or the user running the unit, or anyone but its owner may write it.
bool UseStationTools(ModuleDownloader& downloader, const std::string& configIniPath);

// Why UseStationTools would refuse every unit now (the same text, without the log or a box);
// empty when it would not.
std::string StationToolsProblem(const std::string& configIniPath);

}  // namespace tamsel
