// Where the keys of a barcode scanner go. A scanner types a label's characters and Return into
// whatever has the keyboard; the router makes sure that this is the MAC field and that the
// Return starts the job with the label just scanned:
//  - while the window is idle, printable keys typed anywhere in it (Start, the log, the port
//    box) go into the MAC field, the first one replacing its text; Return anywhere starts the
//    job; typed after the field's text, a few digits complete the prefix, more (a scan into
//    the prefilled field) replace it;
//  - while a job or its clean-up runs, keys are refused (never queued for the next job), once
//    per scan, except typing into the engineering edits that stay enabled (File Path, Option); a
//    scan that began then is dropped up to and including its Return even when the job ends halfway
//    through it, so that its tail never starts a unit;
//  - after a unit, Return starts the next one only once a new label has been typed: a bare
//    Return on the last unit's address (still in the field, selected) starts nothing;
//  - a box of the window answers only Return, Space, Escape and the keys that move between its
//    buttons, never a label: a label scanned into it, its Return included, goes nowhere (the
//    operator hears it refused), so that a label meant for another window never answers a box
//    nor becomes a unit here;
//  - the key that answers a box is the box's alone, and the window takes no key for a moment
//    after a box has closed: a double press (Escape, Escape) never goes on to close the window.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <functional>

class QDialog;
class QKeyEvent;
class QLineEdit;
class QWidget;

namespace tamsel {

class ScanRouter final : public QObject {
  public:
    struct Actions {
        std::function<bool()> busy;     // a job or its clean-up runs
        std::function<void()> start;    // presses Start
        std::function<void()> refused;  // the first key of a scan refused while busy
        // Return with no label typed since the last unit started: nothing starts.
        std::function<void()> noNewLabel;
        // The Return of a scan that began while busy, dropped after the job had ended.
        std::function<void()> lateScanDropped;
        // The first key of a label typed into a box of the window, refused.
        std::function<void()> boxRefused;
    };
    // Keys the window does not take after a box of its has closed.
    static constexpr int kQuietAfterBoxMs = 1000;
    // Filters the application's keys for window; Return on startButton starts the job too.
    ScanRouter(QDialog* window, QLineEdit* macField, QWidget* startButton, Actions actions);

    // A unit starts with the MAC field's text: the next Return needs a new label.
    void UnitStarted() { newLabel_ = false; }
    // A box of the window has closed: the window takes no key for kQuietAfterBoxMs.
    void BoxClosed();
    // Within kQuietAfterBoxMs of a box closing.
    bool Quiet() const;

    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    enum class Place { Elsewhere, Window, Box };
    Place PlaceOf(const QWidget* widget) const;
    bool OnWindowKey(QWidget* receiver, QKeyEvent* key);
    bool OnBoxKey(QKeyEvent* key);
    // Return in the idle window: a label typed after the field's text replaces it.
    void TakeTypedAddress();

    QDialog* window_;
    QLineEdit* macField_;
    QWidget* startButton_;
    Actions actions_;
    QString typed_;             // printable keys typed into the MAC field since it was last set
    bool refusing_ = false;     // a refused scan has not ended yet
    bool boxRefusing_ = false;  // a label typed into a box has not ended yet
    bool newLabel_ = true;      // a label was typed since the last unit started
    QElapsedTimer sinceBoxClosed_;
};

}  // namespace tamsel
