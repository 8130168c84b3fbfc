// Where the keys of a barcode scanner go. A scanner types a label's characters and Return into
// whatever has the keyboard; the router makes sure that this is the MAC field and that the
// Return starts the job with the label just scanned:
//  - while the window is idle, printable keys typed anywhere in it (Start, the log, the port
//    box) go into the MAC field, the first one replacing its text; Return anywhere starts the
//    job; typed after the field's text, a few digits complete the prefix, more (a scan into
//    the prefilled field) replace it;
//  - while a job or its clean-up runs, keys are refused (never queued for the next job), once
//    per scan;
//  - a box of the window answers only Return, Space, Escape and the keys that move between its
//    buttons; the printable keys typed into it are held and go into the MAC field when the
//    window is idle again, so the scan that closes a failure box is not lost.
#pragma once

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
    };
    // Filters the application's keys for window; Return on startButton starts the job too.
    ScanRouter(QDialog* window, QLineEdit* macField, QWidget* startButton, Actions actions);

    // The window is idle again: the text held from its boxes goes into the MAC field.
    void TakeHeldText();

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
    QString typed_;           // printable keys typed into the MAC field since it was last set
    QString held_;            // printable keys typed into the window's boxes
    bool heldEnded_ = false;  // a Return ended the held scan: the next key starts another
    bool refusing_ = false;   // a refused scan has not ended yet
};

}  // namespace tamsel
