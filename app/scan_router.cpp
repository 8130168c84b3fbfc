#include "app/scan_router.h"

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include "app/text.h"
#include "job/job.h"

namespace tamsel {
namespace {

constexpr size_t kAddressDigits = 12;

bool IsEnter(const QKeyEvent* key) {
    return (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
           !(key->modifiers() & ~Qt::KeypadModifier);
}

// A character a label can hold: no Ctrl, Alt or Meta, nothing blank or invisible.
bool IsPrintable(const QKeyEvent* key) {
    if (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return false;
    const QString text = key->text();
    if (text.isEmpty()) return false;
    for (const QChar c : text) {
        if (!c.isPrint() || c.isSpace()) return false;
    }
    return true;
}

bool IsModifierOnly(const QKeyEvent* key) {
    switch (key->key()) {
        case Qt::Key_Shift:
        case Qt::Key_Control:
        case Qt::Key_Alt:
        case Qt::Key_AltGr:
        case Qt::Key_Meta:
        case Qt::Key_CapsLock:
        case Qt::Key_NumLock:
            return true;
        default:
            return false;
    }
}

// The keys a box answers to: Return, Space and Escape,
// and those that move between its buttons (Tab to Yes, then Space or Return, approves a rework;
// Alt with a button's letter is a shortcut, which no label can type).
bool BoxAnswers(const QKeyEvent* key) {
    if (IsModifierOnly(key) || key->modifiers() & Qt::AltModifier) return true;
    switch (key->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Space:
        case Qt::Key_Escape:
        case Qt::Key_Tab:
        case Qt::Key_Backtab:
        case Qt::Key_Left:
        case Qt::Key_Right:
        case Qt::Key_Up:
        case Qt::Key_Down:
            return true;
        default:
            return false;
    }
}

}  // namespace

ScanRouter::ScanRouter(QDialog* window, QLineEdit* macField, QWidget* startButton, Actions actions)
    : QObject(window),
      window_(window),
      macField_(macField),
      startButton_(startButton),
      actions_(std::move(actions)) {
    QApplication::instance()->installEventFilter(this);
    // Whatever the operator edits into the field (typing, pasting, deleting) is a label of
    // theirs; the window's and the job's own setText are not.
    connect(macField_, &QLineEdit::textEdited, this, [this] { newLabel_ = true; });
}

void ScanRouter::BoxClosed() {
    sinceBoxClosed_.start();
    boxRefusing_ = false;
}

bool ScanRouter::Quiet() const {
    return sinceBoxClosed_.isValid() && !sinceBoxClosed_.hasExpired(kQuietAfterBoxMs);
}

ScanRouter::Place ScanRouter::PlaceOf(const QWidget* widget) const {
    const QWidget* top = widget->window();
    if (top == window_) return Place::Window;
    if (qobject_cast<const QMessageBox*>(top) && top->parentWidget() == window_) return Place::Box;
    return Place::Elsewhere;
}

bool ScanRouter::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress || !watched->isWidgetType()) return false;
    auto* widget = static_cast<QWidget*>(watched);
    auto* key = static_cast<QKeyEvent*>(event);
    switch (PlaceOf(widget)) {
        case Place::Window:
            return OnWindowKey(widget, key);
        case Place::Box:
            return OnBoxKey(key);
        case Place::Elsewhere:
            break;
    }
    return false;
}

bool ScanRouter::OnWindowKey(QWidget* receiver, QKeyEvent* key) {
    const bool enter = IsEnter(key);
    const bool printable = IsPrintable(key);
    if (actions_.busy()) {
        if (!enter && !printable) return false;
        // The engineering edits that stay enabled during a job (File Path, Option) take typing.
        if (printable && receiver != macField_ && receiver->isEnabled() &&
            qobject_cast<QLineEdit*>(receiver)) {
            return false;
        }
        if (!refusing_) actions_.refused();
        // Return ends the scan: the next one is refused, and said, again.
        refusing_ = !enter;
        return true;
    }
    if (Quiet()) {
        // A label's characters then begin a scan that is dropped whole, as during a job.
        if (printable) refusing_ = true;
        if (enter && refusing_) {
            refusing_ = false;
            actions_.lateScanDropped();
        }
        return true;
    }
    if (refusing_ && (enter || printable)) {
        // The rest of a scan that began while the window was busy.
        if (enter) {
            refusing_ = false;
            actions_.lateScanDropped();
        }
        return true;
    }
    if (enter) {
        // Return on another button (Open) presses that button.
        if (receiver != startButton_ && qobject_cast<QPushButton*>(receiver)) return false;
        TakeTypedAddress();
        if (newLabel_) {
            actions_.start();
        } else {
            actions_.noNewLabel();
        }
        return true;
    }
    if (printable) {
        if (receiver == macField_) {
            typed_ += key->text();
            newLabel_ = true;
            return false;
        }
        // The other fields of the engineering controls take their own text.
        if (qobject_cast<QLineEdit*>(receiver)) return false;
        macField_->setText(key->text());
        typed_ = key->text();
        newLabel_ = true;
        macField_->setFocus(Qt::OtherFocusReason);
        return true;
    }
    // Editing the field by hand: what was typed is no scan any more.
    if (receiver == macField_ && !IsModifierOnly(key)) typed_.clear();
    return false;
}

bool ScanRouter::OnBoxKey(QKeyEvent* key) {
    if (IsPrintable(key)) {
        if (!boxRefusing_) actions_.boxRefused();
        boxRefusing_ = true;
        return true;
    }
    // The Return that ends a label is the label's: it answers nothing.
    if (IsEnter(key) && boxRefusing_) {
        boxRefusing_ = false;
        return true;
    }
    if (!BoxAnswers(key)) return true;
    if (!IsModifierOnly(key)) boxRefusing_ = false;
    return false;
}

void ScanRouter::TakeTypedAddress() {
    // The field's text and what was typed after it make too many digits for one address: what
    // was typed is a label of its own (a scan into the prefilled field), right or misread.
    const QString field = macField_->text();
    if (!typed_.isEmpty() && field != typed_ && field.endsWith(typed_) &&
        HexDigitsOf(ToUtf8(field)).size() > kAddressDigits) {
        macField_->setText(typed_);
    }
    typed_.clear();
}

}  // namespace tamsel
