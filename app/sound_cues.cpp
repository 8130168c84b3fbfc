/*
 * Plays one sound per cue from files in the program's Qt resources. The effects are created on the
 * first call that enables sounds, so a station that stays silent never loads them. Play falls back
 * to the application beep when a cue's effect is in error or no audio output exists. A repeating
 * timer replays the question cue until QuestionWaits(false) stops it.
 */
#include "app/sound_cues.h"

#include <QApplication>
#include <QAudioDevice>
#include <QMediaDevices>
#include <QSoundEffect>
#include <QUrl>

namespace tamsel {
namespace {

// Often enough to be heard from the next bench, seldom enough not to wear on the line.
constexpr int kQuestionAgainMs = 10000;

// SetEnabled turns indices 0 to kCues - 1 into cues, so each enumerator from Pass to Question
// needs a case here; the empty string is reached only by a value outside them.
const char* FileOf(SoundCue cue) {
    switch (cue) {
        case SoundCue::Pass:
            return "qrc:/sounds/pass.wav";
        case SoundCue::Fail:
            return "qrc:/sounds/fail.wav";
        case SoundCue::ScanAgain:
            return "qrc:/sounds/scan_again.wav";
        case SoundCue::CheckLabel:
            return "qrc:/sounds/check_label.wav";
        case SoundCue::Refused:
            return "qrc:/sounds/refused.wav";
        case SoundCue::Question:
            return "qrc:/sounds/question.wav";
    }
    return "";
}

}  // namespace

bool SoundsEnabled(const ProfileFile& config) {
    return config.GetInt("Sound", "Enabled", 1) != 0;
}

SoundCues::SoundCues(QObject* parent) : QObject(parent) {
    questionAgain_.setInterval(kQuestionAgainMs);
    connect(&questionAgain_, &QTimer::timeout, this, [this] { Play(SoundCue::Question); });
}

void SoundCues::SetEnabled(bool enabled) {
    enabled_ = enabled;
    // A non-null first effect means the effects were already created. Disabling keeps them, so
    // enabling again loads nothing twice.
    if (!enabled_ || effects_.front()) return;
    for (size_t i = 0; i < kCues; ++i) {
        effects_[i] = new QSoundEffect(this);
        effects_[i]->setSource(QUrl(QString::fromLatin1(FileOf(static_cast<SoundCue>(i)))));
    }
}

void SoundCues::Play(SoundCue cue) {
    if (!enabled_) return;
    QSoundEffect* effect = effects_[static_cast<size_t>(cue)];
    if (effect->status() == QSoundEffect::Error || QMediaDevices::audioOutputs().isEmpty()) {
        QApplication::beep();
        return;
    }
    effect->play();
}

void SoundCues::QuestionWaits(bool waiting) {
    if (!waiting) {
        questionAgain_.stop();
        return;
    }
    Play(SoundCue::Question);
    questionAgain_.start();
}

}  // namespace tamsel
