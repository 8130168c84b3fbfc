// The relay picker: the Use relay box and the four relay levels of the station window. Level 1
// lists relay.bin's relays; level 2 the chosen relay's ports, or behind a cradle the relay
// inside it; levels 3 and 4 the ports of the sub-relays the levels above lead to. Every choice
// goes into the job settings' link selection as it is made.
#pragma once

#include <QObject>
#include <array>
#include <cstdint>

#include "job/records.h"

class QCheckBox;
class QComboBox;

namespace tamsel {

class RelayPicker final : public QObject {
  public:
    // levels: the drop-down lists of levels 1 to 4, top to bottom.
    RelayPicker(QObject* parent, JobSettings& settings, QCheckBox* useRelay,
                std::array<QComboBox*, 4> levels);

    // Fills the levels from relay.bin's relays and the settings' last choice; without relays
    // the Use relay box is cleared.
    void Load();
    // The levels stay off when the settings allow no choice.
    void ApplyInitialState();
    // The levels follow the Use relay box: on, those that list something; off, all.
    void OnUseRelayToggle();
    void OnLevel1();
    void OnLevel2();
    void OnLevel3();
    void OnLevel4();
    // The link selection again from what the levels show, as Start reads it.
    void RebuildLinkSelection();

  private:
    const RelayRecord& Relay(int32_t key) const;
    int32_t Choice(uint8_t level) const;

    JobSettings& settings_;
    QCheckBox* useRelay_;
    QComboBox* level1_;
    QComboBox* level2_;
    QComboBox* level3_;
    QComboBox* level4_;
};

}  // namespace tamsel
