/*
 * Drives a check box and four cascaded drop-down lists that choose a relay path, keeping the
 * settings' link selection (level 1 to 4 mapped to a choice) in step with them. Each level handler
 * refills the level below from the relay table and the stored choices and then calls the next
 * handler, so a change at level 1 runs down to level 4. Most choices are stored as 1-based list
 * positions; behind a cradle, level 2 stores a relay number read from its item's text.
 * RebuildLinkSelection reads all four lists back at once.
 */
#include "app/relay_picker.h"

#include <QCheckBox>
#include <QComboBox>
#include <optional>
#include <string>

#include "app/text.h"
#include "job/records.h"

namespace tamsel {
namespace {

// A relay whose type equals this is treated as a cradle: its level 2 lists other relays instead of
// ports.
constexpr int kCradle = 2;
// Returned by reference for any key not in the table, so callers read its fields without a null
// check.
const RelayRecord kNoRelay{};

// The relay number at the start of a relay item ("03  Cradle"): leading blanks, an optional sign
// and all the digits that follow; none when the text does not begin with a number.
std::optional<int32_t> RelayNumberOf(const QString& item) {
    const std::string text = ToUtf8(item);
    size_t i = text.find_first_not_of(" \t\r\n\v\f");
    if (i == std::string::npos) return std::nullopt;
    // A sign must be followed by a digit: "  -3 x" passes these checks, "Cradle" and "-x" do not.
    if (text[i] == '+' || text[i] == '-') ++i;
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
    return LeadingNumber(text, std::string::npos);
}

QString RelayItem(int32_t number, const std::string& name) {
    // The number is padded to two digits, so 3 and "Cradle" give "03  Cradle"; RelayNumberOf reads
    // that number back.
    return QStringLiteral("%1  %2").arg(number, 2, 10, QLatin1Char('0')).arg(ToQString(name));
}

void FillPorts(QComboBox* combo, const RelayRecord& relay) {
    for (const RelayPort& port : relay.ports) combo->addItem(ToQString(port.name));
}

// Selects the item at 1-based position, or none when position is outside the list.
void SelectPosition(QComboBox* combo, int32_t position) {
    // -1 leaves nothing current, so the level handlers see index -1 and keep the stored choice.
    combo->setCurrentIndex(position >= 1 && position <= combo->count() ? position - 1 : -1);
}

bool Within(int32_t value, int32_t count) {
    // With a count of 4, values 1 to 4 pass; 0, -1 and 5 fail.
    return value >= 1 && value <= count;
}

}  // namespace

RelayPicker::RelayPicker(QObject* parent, JobSettings& settings, QCheckBox* useRelay,
                         std::array<QComboBox*, 4> levels)
    : QObject(parent),
      settings_(settings),
      useRelay_(useRelay),
      level1_(levels[0]),
      level2_(levels[1]),
      level3_(levels[2]),
      level4_(levels[3]) {
    // clicked and activated come only from the user, not from setChecked or setCurrentIndex, which
    // is why Load and the handlers call the handlers themselves.
    connect(useRelay_, &QCheckBox::clicked, this, [this] { OnUseRelayToggle(); });
    connect(level1_, &QComboBox::activated, this, [this] { OnLevel1(); });
    connect(level2_, &QComboBox::activated, this, [this] { OnLevel2(); });
    connect(level3_, &QComboBox::activated, this, [this] { OnLevel3(); });
    connect(level4_, &QComboBox::activated, this, [this] { OnLevel4(); });
}

void RelayPicker::Load() {
    // Without relays the box is cleared and every level disabled; the lists keep what they held.
    if (settings_.relayAmount == 0) {
        useRelay_->setChecked(false);
        OnUseRelayToggle();
        return;
    }
    level1_->clear();
    for (const auto& [number, relay] : settings_.relayTable) {
        level1_->addItem(RelayItem(number, relay.name));
    }
    // The stored level-1 choice is taken as a 1-based position in the list just filled.
    SelectPosition(level1_, Choice(1));
    OnLevel1();
}

void RelayPicker::ApplyInitialState() {
    // When a choice is allowed, the levels' enabled state is left as it stands.
    if (settings_.relaySelectEnabled && settings_.relayListLoaded) return;
    for (QComboBox* combo : {level1_, level2_, level3_, level4_}) combo->setEnabled(false);
}

void RelayPicker::OnUseRelayToggle() {
    if (useRelay_->isChecked()) {
        // Checking the box enables nothing while the settings forbid a choice.
        if (!settings_.relaySelectEnabled) return;
        level1_->setEnabled(true);
        for (QComboBox* combo : {level2_, level3_, level4_}) combo->setEnabled(combo->count() > 0);
    } else {
        for (QComboBox* combo : {level1_, level2_, level3_, level4_}) combo->setEnabled(false);
    }
}

const RelayRecord& RelayPicker::Relay(int32_t key) const {
    // Out-of-range keys would wrap in the uint8_t cast (256 would find key 0), so they get the
    // empty record.
    if (key < 0 || key > 255) return kNoRelay;
    const auto it = settings_.relayTable.find(static_cast<uint8_t>(key));
    return it == settings_.relayTable.end() ? kNoRelay : it->second;
}

int32_t RelayPicker::Choice(uint8_t level) const {
    const auto it = settings_.linkSelection.find(level);
    // A missing level reads as 0, which no 1-based check accepts.
    return it == settings_.linkSelection.end() ? 0 : it->second;
}

void RelayPicker::OnLevel1() {
    LinkSelection& selection = settings_.linkSelection;
    // With nothing current, the earlier choice stays stored.
    if (level1_->currentIndex() >= 0) selection[1] = level1_->currentIndex() + 1;
    const RelayRecord& relay = Relay(Choice(1));
    level2_->clear();
    if (relay.type == kCradle) {
        // Behind a cradle the next level is the relay inside it: any other relay of RCS
        // revision 1, or nothing (the empty item).
        int chosen = -1;
        for (const auto& [number, other] : settings_.relayTable) {
            // Neither the cradle itself nor a relay of another revision is offered.
            if (number == Choice(1) || other.rcsVersion != 1) continue;
            // Remembers where the stored level-2 relay lands, as the index its item is about to
            // take.
            if (number == Choice(2)) chosen = level2_->count();
            level2_->addItem(RelayItem(number, other.name));
        }
        // A trailing empty item lets the operator choose no relay; its text gives -1 in OnLevel2.
        level2_->addItem(QString());
        // -1 when the stored relay is not listed, so nothing is selected.
        level2_->setCurrentIndex(chosen);
    } else {
        FillPorts(level2_, relay);
        SelectPosition(level2_, Choice(2));
    }
    OnLevel2();
}

void RelayPicker::OnLevel2() {
    LinkSelection& selection = settings_.linkSelection;
    const RelayRecord& relay = Relay(Choice(1));
    level3_->clear();
    if (relay.type == kCradle) {
        // A relay number, not a position; the empty item or no selection stores -1 and leaves
        // level 3 empty.
        selection[2] = RelayNumberOf(level2_->currentText()).value_or(-1);
        if (Choice(2) > 0) {
            FillPorts(level3_, Relay(Choice(2)));
            SelectPosition(level3_, Choice(3));
        }
    } else {
        if (level2_->currentIndex() >= 0) selection[2] = level2_->currentIndex() + 1;
        // Choice(2) must be both a port of the relay and an index into its sub-relays: with 4
        // ports and 2 sub-relays only 1 and 2 pass.
        if (!relay.subRelays.empty() && Within(Choice(2), relay.portCount) &&
            static_cast<size_t>(Choice(2)) <= relay.subRelays.size()) {
            FillPorts(level3_, relay.subRelays[static_cast<size_t>(Choice(2) - 1)]);
            SelectPosition(level3_, Choice(3));
        }
    }
    OnLevel3();
}

void RelayPicker::OnLevel3() {
    level4_->clear();
    if (level3_->currentIndex() >= 0) settings_.linkSelection[3] = level3_->currentIndex() + 1;
    const RelayRecord& relay = Relay(Choice(1));
    // The same path check as OnLevel2, one level deeper; a cradle never fills level 4.
    if (relay.type != kCradle && !relay.subRelays.empty() && Within(Choice(2), relay.portCount) &&
        static_cast<size_t>(Choice(2)) <= relay.subRelays.size()) {
        const RelayRecord& sub = relay.subRelays[static_cast<size_t>(Choice(2) - 1)];
        if (!sub.subRelays.empty() && Within(Choice(3), sub.portCount) &&
            static_cast<size_t>(Choice(3)) <= sub.subRelays.size()) {
            const RelayRecord& inner = sub.subRelays[static_cast<size_t>(Choice(3) - 1)];
            if (!inner.ports.empty()) {
                FillPorts(level4_, inner);
                SelectPosition(level4_, Choice(4));
            }
        }
    }
    // Enabled state changes only when the settings allow a choice.
    if (settings_.relaySelectEnabled) {
        level3_->setEnabled(level3_->count() > 0);
        level4_->setEnabled(level4_->count() > 0);
    }
    // Level 4 is stored here after refilling, since OnLevel4 is not called from this chain.
    if (level4_->currentIndex() >= 0) settings_.linkSelection[4] = level4_->currentIndex() + 1;
}

void RelayPicker::OnLevel4() {
    if (settings_.relaySelectEnabled) level4_->setEnabled(level4_->count() > 0);
    if (level4_->currentIndex() >= 0) settings_.linkSelection[4] = level4_->currentIndex() + 1;
}

void RelayPicker::RebuildLinkSelection() {
    LinkSelection& selection = settings_.linkSelection;
    // Cleared first, so a level with an empty list leaves no entry.
    selection.clear();
    uint8_t level = 1;
    for (const QComboBox* combo : {level1_, level2_, level3_, level4_}) {
        if (combo->currentIndex() >= 0) {
            selection[level] = combo->currentIndex() + 1;
        } else if (combo->count() > 0) {
            // A list with items but nothing chosen stores -1.
            selection[level] = -1;
        }
        ++level;
    }
    // Behind a cradle level 2 names the relay inside it, by the number its item begins with.
    const QString item = level2_->currentText();
    if (item.isEmpty()) {
        // Empty level-2 text stores -1 whatever relay level 1 names.
        selection[2] = -1;
    } else if (const std::optional<int32_t> number = RelayNumberOf(item)) {
        // Any level-2 text that begins with a number replaces the position stored above, whatever
        // relay level 1 names.
        selection[2] = *number;
    }
}

}  // namespace tamsel
