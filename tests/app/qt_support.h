// Qt for the window's tests: one application on the offscreen platform, waiting for events, and
// an operator stand-in that reads and dismisses the modal boxes the window shows.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace tamsel::test {

// The process's application, made on first use; no display is needed.
inline QApplication& TestApplication() {
    static QApplication* application = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        static int argc = 1;
        static char name[] = "tamsel-test";
        static char* argv[] = {name, nullptr};
        auto* app = new QApplication(argc, argv);
        QApplication::setStyle(QStringLiteral("Fusion"));
        return app;
    }();
    return *application;
}

// Runs the event loop until done() holds; false after the deadline.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > deadline.count()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Where the tests put their screenshots: the build folder, never the sources.
inline QString ScreenshotPath(const QString& name) {
    QDir().mkpath(QStringLiteral(TAMSEL_SCREENSHOT_DIR));
    return QStringLiteral(TAMSEL_SCREENSHOT_DIR "/") + name;
}

// Stands in for the operator and the desktop: every message box that comes up is recorded and
// closed with OK, every file dialog is answered with `fileToChoose` (or cancelled when it is
// empty), and a window is made active whenever none is.
class Operator {
  public:
    struct Box {
        QString caption;
        QString text;
        QMessageBox::Icon icon;
    };

    Operator() {
        // Two timers: a box handler may open a file dialog and wait in it.
        QObject::connect(&boxTimer_, &QTimer::timeout, [this] { LookForBox(); });
        QObject::connect(&fileTimer_, &QTimer::timeout, [this] { LookForFileDialog(); });
        boxTimer_.start(5);
        fileTimer_.start(5);
    }

    std::vector<Box> boxes;
    int fileDialogs = 0;
    QString fileToChoose;
    QString fileDialogFilter;
    // Runs while the box is still up, before it is closed.
    std::function<void(QMessageBox&)> onBox;
    // Runs while a file dialog is up, before it is answered.
    std::function<void(QFileDialog&)> onFileDialog;
    // Saves the next box as this PNG file.
    QString screenshotOfNextBox;
    // How a box that asks a question (Yes or No) is answered; other boxes are closed with OK.
    QMessageBox::StandardButton answer = QMessageBox::No;
    // When set, answers the box with keys instead of a click; it must close the box.
    std::function<void(QMessageBox&)> keys;

  private:
    void LookForBox() {
        ActivateAWindowWhenNoneIs();
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) return;
        boxes.push_back({box->windowTitle(), box->text(), box->icon()});
        if (!screenshotOfNextBox.isEmpty()) {
            box->grab().save(screenshotOfNextBox);
            screenshotOfNextBox.clear();
        }
        if (onBox) onBox(*box);
        if (keys) {
            keys(*box);
            return;
        }
        QAbstractButton* ok = box->button(QMessageBox::Ok);
        (ok ? ok : box->button(answer))->click();
    }

    // A desktop gives the keyboard to a window again when the one that had it has gone (a box
    // closed, a window hidden); the offscreen platform leaves none active.
    static void ActivateAWindowWhenNoneIs() {
        const QWidget* active = QApplication::activeWindow();
        if (active && active->isVisible()) return;
        for (QWidget* window : QApplication::topLevelWidgets()) {
            const Qt::WindowType type = window->windowType();
            if (window->isVisible() && (type == Qt::Window || type == Qt::Dialog)) {
                window->activateWindow();
                return;
            }
        }
    }

    void LookForFileDialog() {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible()) return;
        ++fileDialogs;
        fileDialogFilter = dialog->selectedNameFilter();
        if (onFileDialog) onFileDialog(*dialog);
        if (fileToChoose.isEmpty()) {
            dialog->reject();
            return;
        }
        dialog->selectFile(fileToChoose);
        static_cast<QDialog*>(dialog)->accept();  // as the Open button does
    }

    QTimer boxTimer_;
    QTimer fileTimer_;
};

}  // namespace tamsel::test
