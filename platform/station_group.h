// A station that every operator account of one PC shares: its data folder belongs to the group
// "tamsel" and is set-group-ID, so that what any member creates there belongs to the group and
// any member can take over from any other at any moment, also after a crash mid-unit.
//
// An installed station's data folder is /var/lib/tamsel, made by the package (root:tamsel, mode
// 2775); a folder set as TAMSEL_COMMON_APPDATA that is made the same way is shared the same way.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace tamsel {

inline constexpr std::string_view kStationGroupName = "tamsel";

// The user's login name, else "user <number>".
std::string UserName(uid_t uid);

// The group's id, when the group exists on this machine.
std::optional<gid_t> StationGroupId();

// True for a folder whose files the group's members share: it belongs to group and is
// set-group-ID (new files and folders in it then belong to group too).
bool IsSharedFolder(const struct stat& folder, std::optional<gid_t> group);

// True when user is root or a member of group (its primary group or listed as a member).
bool IsGroupMember(uid_t user, gid_t group);

// True when this process runs with group among its groups (a login session keeps the groups it
// started with).
bool ProcessHasGroup(gid_t group);

// The fix for an operator who is not in the station's group, as one line naming the user:
// "<user> is not in the group tamsel that shares this station's files; add them (sudo adduser
// <user> tamsel) and log in again".
std::string JoinStationGroupAdvice();

// When folder is shared and this process is neither root nor in the group, the advice above;
// else empty.
std::string StationGroupProblem(const std::string& folder);

// Lets the group read and write a file that this user owns in a shared folder (a file made
// with a fixed mode of its creator's, such as an SQLite database). Nothing otherwise.
void ShareWithStationGroup(const std::string& path,
                           std::optional<gid_t> sharingGroup = StationGroupId());

}  // namespace tamsel
