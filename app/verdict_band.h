// The verdict band below the window's controls, readable from across the bench: one big word
// on a colour that says the same (PASS on green, FAIL on red, WORKING on amber, READY on grey),
// the reason and the address beside it, and the shift's counters. Text and colour both carry
// the verdict, so that it reads without colour too.
#pragma once

#include <QColor>
#include <QFrame>
#include <QString>

class QLabel;

namespace tamsel {

class VerdictBand final : public QFrame {
  public:
    enum class State { Ready, Working, Pass, Fail, Question };

    explicit VerdictBand(QWidget* parent);

    void ShowReady();
    // step: what the job is doing now, such as "downloading 40 %".
    void ShowWorking(const QString& step, int seconds);
    // detail: the unit's address, and the label's when the module reported another.
    void ShowPass(const QString& detail);
    // reason: the failure's code text; detail as for ShowPass.
    void ShowFail(const QString& reason, const QString& detail);
    // A box of this window waits for an answer in the middle of a job.
    void ShowQuestion(const QString& text);
    void SetCounters(const QString& text);

    State CurrentState() const { return state_; }
    QString Word() const;
    QString Detail() const;
    QString Counters() const;
    static QColor ColourOf(State state);

  private:
    void Show(State state, const QString& word, const QString& detail);

    State state_ = State::Ready;
    QLabel* word_;
    QLabel* detail_;
    QLabel* counters_;
};

}  // namespace tamsel
