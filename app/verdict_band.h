// The verdict band below the window's controls, readable from across the bench: one big word
// on a colour that says the same (PASS on green, FAIL on red, WORKING and SCAN AGAIN on amber,
// CHECK LABEL on blue, READY on grey), the reason and the address beside it, a note on what
// the window just refused, and the shift's counters. Text and colour both carry the verdict, so
// that it reads without colour too. The band grows with the window, and its letters with it.
// A SCANNER marker in its corner says which window a barcode scanner types into: large and
// black on white in the window that has the keyboard, faint in every other.
#pragma once

#include <QColor>
#include <QFrame>
#include <QString>

class QLabel;

namespace tamsel {

class VerdictBand final : public QFrame {
  public:
    enum class State {
        Ready,
        Working,
        Pass,
        Fail,
        Question,
        ScanAgain,
        CheckLabel,
        NotReady,
        Unknown
    };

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
    // The label scanned holds no address (too few or too many digits): no unit was tried.
    void ShowScanAgain(const QString& reason, const QString& scanned);
    // The module was programmed with the address it reports, which is not the label's.
    void ShowCheckLabel(const QString& module, const QString& label);
    // A line under the detail saying what the window just refused, kept until the verdict or
    // the step shown changes.
    void ShowNote(const QString& text);
    // The last unit of an earlier window on this port, until the operator acknowledges it:
    // UNKNOWN on purple when that window ended during it (word empty), else its verdict.
    void ShowLastUnit(const QString& word, const QString& detail);
    // The station cannot program any unit: problems says what and how to mend it.
    void ShowNotReady(const QString& problems);
    void SetCounters(const QString& text);
    // Whether the window has the keyboard, and so takes the scanner's labels.
    void SetScannerHere(bool here);

    State CurrentState() const { return state_; }
    QString Word() const;
    QString Detail() const;
    QString Counters() const;
    QString Note() const;
    bool ScannerHere() const { return scannerHere_; }
    static QColor ColourOf(State state);
    // Pixel sizes of the word and of the detail as the band's height now makes them.
    int WordPixels() const;
    int DetailPixels() const;

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void Show(State state, const QString& word, const QString& detail);
    void PaintScanner();

    State state_ = State::Ready;
    QLabel* word_;
    QLabel* detail_;
    QLabel* note_;
    QLabel* counters_;
    QLabel* scanner_;
    bool scannerHere_ = false;
};

}  // namespace tamsel
