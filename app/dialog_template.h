// The station window's layout: every control with its dialog ID, kind, first text, place in
// dialog units and whether it is ever shown, in tab order.
#pragma once

#include <span>
#include <string_view>

namespace tamsel {

// Dialog IDs of the station window's controls.
enum ControlId : int {
    kIdNone = -1,  // labels that nothing addresses
    kIdFilePath = 1000,
    kIdComPort = 1001,
    kIdLog = 1003,
    kIdProgress = 1004,
    kIdStart = 1005,
    kIdElapsed = 1010,
    kIdUseRelay = 1011,
    kIdRelayLevel2 = 1013,
    kIdRelayLevel3 = 1014,
    kIdProgressFrame = 1015,
    kIdMacAddress = 1016,
    kIdUnitId = 1017,
    kIdRelayLevel1 = 1018,
    kIdRelayLevel4 = 1021,
    kIdOpen = 1043,
    kIdOptions = 1046,
    kIdOptionLabel = 1047,
    kIdFilePathLabel = 1048,
    kIdSubModule = 1049,
};

enum class ControlKind {
    Label,        // static text, left-aligned
    FramedLabel,  // static text, right-aligned, vertically centred, sunken
    SunkenLabel,  // static text, sunken
    LineEdit,     // single-line edit, scrolling sideways
    LogEdit,      // multi-line read-only edit with a vertical scroll bar
    StartButton,  // the owner-drawn push button
    PushButton,
    CheckBox,
    DropDownList,  // combo box without an edit field; height is that of its open list
    GroupBox,
    ProgressBar,
};

struct ControlTemplate {
    int id;
    ControlKind kind;
    std::string_view text;
    int x, y, width, height;  // dialog units
    bool shown;               // false: created hidden and never shown
};

inline constexpr std::string_view kMainCaption = "Tamsel";
inline constexpr int kMainWidthDu = 329;
inline constexpr int kMainHeightDu = 149;
inline constexpr std::string_view kDialogFontFamily = "MS Sans Serif";
inline constexpr int kDialogFontPoints = 8;

// The station window's controls in tab order.
std::span<const ControlTemplate> MainDialogTemplate();

inline constexpr std::string_view kAboutCaption = "About Tamsel";
inline constexpr std::string_view kAboutText = "Tamsel V1.0.6";
inline constexpr int kAboutWidthDu = 287;
inline constexpr int kAboutHeightDu = 36;

}  // namespace tamsel
