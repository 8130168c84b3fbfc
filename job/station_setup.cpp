/*
 * Gathers what both station programs read at start-up. ReadStationFiles loads config.ini and
 * relay.bin into JobSettings and collects readable complaints instead of failing. The config it
 * returns is then passed to StationName and OpenStationRecord, which choose the station's name and
 * the record's connection from the environment, the file and fallbacks.
 */
#include "job/station_setup.h"

#include <cstdlib>

#include "job/settings.h"

namespace tamsel {

StationFiles ReadStationFiles(JobSettings& settings, const std::string& configPath,
                              const std::string& relayPath) {
    StationFiles files;
    const auto remarks = [&](const std::string& path, const ProfileFile& file) {
        for (const std::string& remark : file.Remarks())
            files.complaints.push_back(path + ": " + remark);
    };
    std::string error;
    // LoadConfig still runs after a failed load, so keys that were not read take their defaults.
    if (!files.config.Load(configPath, &error))
        files.complaints.push_back(error + "; the station's defaults are used.");
    remarks(configPath, files.config);
    LoadConfig(files.config, settings);

    ProfileFile relayBin;
    const bool relayBinRead = relayBin.Load(relayPath, &error);
    remarks(relayPath, relayBin);
    // On either failure the table is reset by loading an empty profile, which reads RelayAmount 0
    // and so succeeds with no relays. error holds the reason from whichever step failed.
    if (!relayBinRead || !LoadRelayTable(relayBin, settings, &error)) {
        files.complaints.push_back(error + "; no relays are used.");
        LoadRelayTable(ProfileFile{}, settings, nullptr);
    }
    return files;
}

std::string StationName(const ProfileFile& config) {
    const char* given = std::getenv(kStationVariable);
    std::string name = given ? given : "";
    if (name.empty()) name = config.GetString("Station", "Name", "");
    // An unset or empty variable falls through to the file, and an empty file entry falls through
    // to the record's own station name for port 0.
    return name.empty() ? record::ThisStation(0).name : name;
}

std::unique_ptr<record::ProductionRecord> OpenStationRecord(const ProfileFile& config,
                                                            std::string_view connection) {
    std::string chosen(connection);
    if (chosen.empty()) {
        if (const char* given = std::getenv(kRecordVariable)) chosen = given;
    }
    // An empty choice is passed to Create as it is, together with record.db in the station folder.
    if (chosen.empty()) chosen = config.GetString("Record", "Connection", "");
    return record::ProductionRecord::Create(chosen, StationFolder() + "record.db",
                                            StationName(config));
}

}  // namespace tamsel
