/*
 * Gathers every station-wide problem in a fixed order. It stops at the first one that also leaves
 * the production record unwritable, because the later checks would only repeat it.
 */
#include "bledownload/station_check.h"

#include "bledownload/module_downloader.h"
#include "bledownload/tool_folder.h"
#include "platform/folders.h"
#include "platform/station_group.h"

namespace tamsel {

std::vector<StationProblem> StationProblems(const std::string& configIniPath) {
    const std::string common = CommonAppDataFolder();
    if (common.empty())
        return {
            {"there is no folder for the station's files; set TAMSEL_COMMON_APPDATA to one", true}};
    // The record of a shared station lies in its folder too.
    if (std::string advice = StationGroupProblem(common); !advice.empty())
        return {{std::move(advice), true}};
    std::vector<StationProblem> problems;
    // The working-folder and tool-folder checks do not touch the record, so both run, both are
    // reported and neither sets recordUnwritable.
    if (std::string problem = ModuleDownloader::WorkFoldersProblem(); !problem.empty())
        problems.push_back({"The working folders cannot be used: " + problem, false});
    if (std::string problem = StationToolsProblem(configIniPath); !problem.empty())
        problems.push_back({std::move(problem), false});
    return problems;
}

}  // namespace tamsel
