/*
 * Blocks in a local event loop until the given window becomes active or an optional time limit
 * runs out. Meanwhile an application-wide filter swallows mouse, wheel, key, shortcut, touch and
 * context-menu input sent to any widget of that window.
 */
#include "app/turn_wait.h"

#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

namespace tamsel {
namespace {

bool IsInput(QEvent::Type type) {
    switch (type) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::Wheel:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::Shortcut:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::ContextMenu:
            return true;
        default:
            return false;
    }
}

}  // namespace

TurnWait::TurnWait(QWidget& window) : window_(window) {}

bool TurnWait::UntilActive(std::optional<int64_t> limitMs) {
    if (window_.isActiveWindow()) return true;
    qApp->installEventFilter(this);
    QApplication::alert(&window_);
    QTimer limit;
    if (limitMs) {
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, &loop_, &QEventLoop::quit);
        limit.start(static_cast<int>(*limitMs));
    }
    // The activation may have come between the check and the filter.
    if (!window_.isActiveWindow()) loop_.exec();
    // The filter is removed on both ways out of the loop: activation and timeout.
    qApp->removeEventFilter(this);
    return window_.isActiveWindow();
}

bool TurnWait::eventFilter(QObject* watched, QEvent* event) {
    // The activation event is passed on, not eaten, so the window still handles it normally.
    if (watched == &window_ && event->type() == QEvent::WindowActivate) {
        loop_.quit();
        return false;
    }
    // Only input to widgets whose top-level window is this one is consumed. Input to other windows
    // and every non-input event pass through.
    if (!IsInput(event->type()) || !watched->isWidgetType()) return false;
    return static_cast<QWidget*>(watched)->window() == &window_;
}

}  // namespace tamsel
