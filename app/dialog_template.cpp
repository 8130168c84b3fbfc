/*
 * Holds the station window's controls as one constant array in tab order and hands it out as a
 * read-only span over static storage, so callers may keep the span for the whole run.
 */
#include "app/dialog_template.h"

#include <array>

namespace tamsel {
namespace {

using K = ControlKind;

// The count in the type must match the entries (22); a shorter list would still compile, leaving
// value-initialised Label entries with empty text at the end. Entries marked false are created
// hidden, such as the relay lists and the progress controls, which lets several of them overlap,
// for example relay levels 3 and 4 in the column at x 239.
constexpr std::array<ControlTemplate, 22> kMainControls{{
    {kIdNone, K::FramedLabel, "COM Port", 7, 8, 45, 15, true},
    {kIdNone, K::FramedLabel, "MAC Address", 131, 8, 50, 15, true},
    {kIdMacAddress, K::LineEdit, "", 188, 8, 73, 15, true},
    {kIdUnitId, K::LineEdit, "", 227, 77, 33, 15, false},
    {kIdStart, K::StartButton, "&Start", 273, 8, 50, 15, true},
    {kIdUseRelay, K::CheckBox, "Use relay", 5, 70, 45, 15, false},
    {kIdRelayLevel2, K::DropDownList, "", 148, 78, 84, 100, false},
    {kIdProgressFrame, K::GroupBox, "Progress", 5, 82, 319, 58, false},
    {kIdProgress, K::ProgressBar, "", 11, 79, 300, 10, false},
    {kIdNone, K::Label, "Time Elapsed", 271, 72, 50, 9, false},
    {kIdElapsed, K::SunkenLabel, "0s", 274, 73, 37, 11, false},
    {kIdRelayLevel1, K::DropDownList, "", 55, 78, 84, 100, false},
    {kIdRelayLevel4, K::DropDownList, "", 239, 78, 84, 100, false},
    {kIdRelayLevel3, K::DropDownList, "", 239, 82, 84, 100, false},
    {kIdComPort, K::DropDownList, "", 55, 8, 60, 30, true},
    {kIdOpen, K::PushButton, "Open", 273, 29, 50, 14, true},
    {kIdFilePath, K::LineEdit, "", 55, 29, 206, 14, true},
    {kIdOptions, K::LineEdit, "", 56, 47, 205, 14, true},
    {kIdFilePathLabel, K::FramedLabel, "File Path", 7, 26, 45, 15, true},
    {kIdOptionLabel, K::FramedLabel, "Option", 7, 45, 45, 15, true},
    {kIdLog, K::LogEdit, "", 6, 67, 318, 81, true},
    {kIdSubModule, K::CheckBox, "Sub Module", 273, 49, 54, 10, true},
}};

}  // namespace

std::span<const ControlTemplate> MainDialogTemplate() {
    return kMainControls;
}

}  // namespace tamsel
