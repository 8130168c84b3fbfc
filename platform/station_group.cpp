/*
 * Looks up users and the station group through the reentrant passwd and group calls, each call
 * with its own 64 KiB buffer. A folder counts as shared from its owning group and its set-group-ID
 * bit. StationGroupProblem turns these checks into advice for a process that lacks the group, and
 * ShareWithStationGroup widens a file's mode so that other members can use it. Nothing is cached
 * between calls.
 */
#include "platform/station_group.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace tamsel {
namespace {

// Large enough for the group and passwd entries of any ordinary system; getgr*_r and getpw*_r
// say ERANGE otherwise, and the caller then takes the entry as not found.
constexpr size_t kEntryBuffer = 64 * 1024;

}  // namespace

std::string UserName(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(kEntryBuffer);
    // A lookup error and a missing entry both give the numbered fallback, such as user 1001.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->pw_name;
    return "user " + std::to_string(uid);
}

std::optional<gid_t> StationGroupId() {
    group entry{};
    group* found = nullptr;
    std::vector<char> buffer(kEntryBuffer);
    const std::string name(kStationGroupName);
    if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->gr_gid;
    return std::nullopt;
}

bool IsSharedFolder(const struct stat& folder, std::optional<gid_t> group) {
    return group && S_ISDIR(folder.st_mode) && (folder.st_mode & S_ISGID) != 0 &&
           folder.st_gid == *group;
}

bool IsGroupMember(uid_t user, gid_t gid) {
    // Root counts as a member of every group. Otherwise the account's primary group is checked,
    // then the group's listed members by login name; any failed lookup gives false.
    if (user == 0) return true;
    passwd account{};
    passwd* foundAccount = nullptr;
    std::vector<char> accountBuffer(kEntryBuffer);
    if (::getpwuid_r(user, &account, accountBuffer.data(), accountBuffer.size(), &foundAccount) !=
            0 ||
        foundAccount == nullptr)
        return false;
    if (account.pw_gid == gid) return true;
    group entry{};
    group* found = nullptr;
    std::vector<char> buffer(kEntryBuffer);
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return false;
    for (char** member = entry.gr_mem; *member != nullptr; ++member)
        if (std::strcmp(*member, account.pw_name) == 0) return true;
    return false;
}

bool ProcessHasGroup(gid_t group) {
    if (::getegid() == group) return true;
    // The effective group is checked first. getgroups(0, nullptr) returns the count of
    // supplementary groups, and only as many entries as the second call fills are compared.
    const int count = ::getgroups(0, nullptr);
    if (count <= 0) return false;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    const int listed = ::getgroups(count, groups.data());
    for (int i = 0; i < listed; ++i)
        if (groups[static_cast<size_t>(i)] == group) return true;
    return false;
}

std::string JoinStationGroupAdvice() {
    const std::string user = UserName(::geteuid());
    const std::string name(kStationGroupName);
    return user + " is not in the group " + name +
           " that shares this station's files; add them (sudo adduser " + user + " " + name +
           ") and log in again";
}

std::string StationGroupProblem(const std::string& folder) {
    struct stat st {};
    // Root, or a folder that cannot be stat'ed, gives no advice.
    if (::geteuid() == 0 || ::stat(folder.c_str(), &st) != 0) return {};
    const std::optional<gid_t> group = StationGroupId();
    // IsSharedFolder is false when there is no group id, so *group is read only when the group
    // exists.
    if (!IsSharedFolder(st, group) || ProcessHasGroup(*group)) return {};
    return JoinStationGroupAdvice();
}

void ShareWithStationGroup(const std::string& path, std::optional<gid_t> sharingGroup) {
    const size_t slash = path.rfind('/');
    // The folder keeps its trailing slash: /data/x.db gives /data/, and a bare name gives the
    // current folder.
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    struct stat folderStat {};
    struct stat fileStat {};
    if (::stat(folder.c_str(), &folderStat) != 0 || !IsSharedFolder(folderStat, sharingGroup))
        return;
    // Acts only on a regular file that the effective user owns.
    if (::stat(path.c_str(), &fileStat) != 0 || fileStat.st_uid != ::geteuid() ||
        !S_ISREG(fileStat.st_mode))
        return;
    constexpr mode_t groupReadWrite = S_IRGRP | S_IWGRP;
    // Adds group read and write to the existing permission, setuid, setgid and sticky bits; a file
    // that already has both is left untouched.
    if ((fileStat.st_mode & groupReadWrite) != groupReadWrite)
        ::chmod(path.c_str(), (fileStat.st_mode & 07777) | groupReadWrite);
}

}  // namespace tamsel
