// The window's sounds, played through the desktop's audio so that a station is heard whether or
// not its X server rings a bell: a sound of its own for PASS, FAIL, SCAN AGAIN, CHECK LABEL, a
// key refused during a job, and a question waiting (again and again until it is answered). The
// sounds are compiled into the program, so that they go wherever it goes. Where no audio device
// answers, each sound is the X bell instead; config.ini's [Sound] Enabled=0 silences the station
// altogether.
#pragma once

#include <QObject>
#include <QTimer>
#include <array>

#include "platform/profile.h"

class QSoundEffect;

namespace tamsel {

enum class SoundCue { Pass, Fail, ScanAgain, CheckLabel, Refused, Question };

// Whether config.ini lets the window make sounds: yes unless [Sound] Enabled is 0.
bool SoundsEnabled(const ProfileFile& config);

class SoundCues final : public QObject {
  public:
    // Silent until enabled.
    explicit SoundCues(QObject* parent);

    // Loads the sounds on the first call that enables them.
    void SetEnabled(bool enabled);
    bool Enabled() const { return enabled_; }
    void Play(SoundCue cue);
    // From a question's asking to its answer: its sound at once, then again at a calm interval.
    void QuestionWaits(bool waiting);

  private:
    static constexpr size_t kCues = static_cast<size_t>(SoundCue::Question) + 1;

    bool enabled_ = false;
    std::array<QSoundEffect*, kCues> effects_{};
    QTimer questionAgain_;
};

}  // namespace tamsel
