/*
 * Keeps one small profile file per COM port beside config.ini. Started saves a fresh profile
 * holding the address and UTC start time, Unseen adds the verdict to a file that loads, Clear
 * deletes it, and Read returns its four values. Write failures only go to stderr, so the window
 * carries on.
 */
#include "app/last_unit.h"

#include <QDateTime>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "app/text.h"
#include "platform/profile.h"

namespace tamsel {
namespace {

constexpr char kSection[] = "Unit";

}  // namespace

// The name depends only on the port number, so two windows on one port share the file; port 3
// gives last-unit-COM3.ini.
LastUnitFile::LastUnitFile(const std::string& configIni, int port)
    : path_((std::filesystem::path(configIni).parent_path() /
             ("last-unit-COM" + std::to_string(port) + ".ini"))
                .string()) {}

void LastUnitFile::Started(const QString& address) {
    ProfileFile file;
    file.SetString(kSection, "Address", ToUtf8(address));
    file.SetString(
        kSection, "Started",
        ToUtf8(QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))));
    std::string error;
    if (!file.Save(path_, &error))
        std::fprintf(stderr, "tamsel: %s not written: %s\n", path_.c_str(), error.c_str());
}

void LastUnitFile::Unseen(const QString& word, const QString& detail) {
    ProfileFile file;
    // With no file left by Started, or one already cleared, nothing is written, so Unseen never
    // creates the file.
    if (!file.Load(path_)) return;
    file.SetString(kSection, "Verdict", ToUtf8(word));
    // One line: the detail's line breaks become " / ".
    file.SetString(kSection, "Detail",
                   ToUtf8(QString(detail).replace('\n', QStringLiteral(" / "))));
    std::string error;
    if (!file.Save(path_, &error))
        std::fprintf(stderr, "tamsel: %s not written: %s\n", path_.c_str(), error.c_str());
}

void LastUnitFile::Clear() {
    std::error_code ignored;
    // The error_code overload keeps remove from throwing, and a file that is already gone is not
    // treated as a failure here.
    std::filesystem::remove(path_, ignored);
}

std::optional<LastUnit> LastUnitFile::Read() const {
    std::error_code error;
    if (!std::filesystem::exists(path_, error)) return std::nullopt;
    ProfileFile file;
    if (!file.Load(path_)) return std::nullopt;
    return LastUnit{ToQString(file.GetString(kSection, "Address", "")),
                    ToQString(file.GetString(kSection, "Started", "")),
                    ToQString(file.GetString(kSection, "Verdict", "")),
                    ToQString(file.GetString(kSection, "Detail", ""))};
}

}  // namespace tamsel
