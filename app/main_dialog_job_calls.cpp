// The window's side of the calls from the job, the download and the tool runner, made on their
// own threads: each runs on the window's thread and returns when done (see main_dialog.h for why
// this cannot deadlock); the job-done message is posted.
#include <QAbstractButton>
#include <QComboBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTextCursor>
#include <QThread>
#include <algorithm>
#include <type_traits>

#include "app/job_done_event.h"
#include "app/main_dialog.h"
#include "app/text.h"
#include "app/verdict_band.h"
#include "job/records.h"

namespace tamsel {

// Runs f at once when called on the window's thread; from any other thread it queues f to the
// window's thread and blocks the caller until f has run, with a non-void result coming back
// through a default-constructed value that invokeMethod fills.
template <typename F>
auto CMainDlg::OnWindowThread(F&& f) {
    using Result = std::invoke_result_t<F>;
    // A blocking queued call made from the window's own thread would wait on itself and never
    // return, so that case calls f directly.
    if (QThread::currentThread() == thread()) return f();
    // Blocking is safe: the window's thread never waits for a worker (see the header).
    if constexpr (std::is_void_v<Result>) {
        QMetaObject::invokeMethod(this, std::forward<F>(f), Qt::BlockingQueuedConnection);
    } else {
        Result result{};
        QMetaObject::invokeMethod(this, std::forward<F>(f), Qt::BlockingQueuedConnection, &result);
        return result;
    }
}

void CMainDlg::AppendLog(std::string_view text) {
    // Capturing text as a string_view is enough only because the calling thread stays blocked
    // until this lambda has run.
    OnWindowThread([this, text] {
        const QString added = ToQString(text);
        // The limit is grown from the length so far and the added size before the length is
        // counted, so the appended text fits.
        logLimit_ = GrownLogLimit(logLimit_, logLength_, static_cast<size_t>(added.size()));
        logLength_ += static_cast<size_t>(added.size());
        // The edit breaks lines at LF only: CR LF and a lone CR become one line break each.
        QString shown;
        shown.reserve(added.size());
        for (const QChar c : added) {
            // A CR that ended the previous append makes a leading LF here be dropped. For example,
            // "a\r" then "\nb" shows "a\n" and then "b", which is one line break; a lone "\r"
            // becomes "\n".
            if (c == QLatin1Char('\n') && logEndsWithCr_) {
                logEndsWithCr_ = false;
                continue;
            }
            logEndsWithCr_ = c == QLatin1Char('\r');
            shown += logEndsWithCr_ ? QChar(QLatin1Char('\n')) : c;
        }
        // The working step sees the text as it came, before CRs are turned into LFs.
        step_.OnLog(added);
        ShowWorking();
        QTextCursor end(log_->document());
        end.movePosition(QTextCursor::End);
        end.insertText(shown);
        // Putting the edit's cursor at the end and keeping it visible scrolls the log to the
        // newest text.
        log_->setTextCursor(end);
        log_->ensureCursorVisible();
    });
}

void CMainDlg::ClearLog() {
    OnWindowThread([this] {
        log_->clear();
        // The length and the CR flag are reset so that an LF arriving after the clear is not
        // dropped as the end of an earlier pair; the grown limit is kept.
        logLength_ = 0;
        logEndsWithCr_ = false;
    });
}

void CMainDlg::SetProgressRange(int max) {
    // A negative maximum becomes 0, giving the range 0..0.
    OnWindowThread([this, max] { progress_->setRange(0, std::max(0, max)); });
}

void CMainDlg::SetProgressPos(int pos) {
    OnWindowThread([this, pos] {
        // The position is kept inside the current range; with 0..100, a position of 150 shows as
        // 100.
        progress_->setValue(std::clamp(pos, progress_->minimum(), progress_->maximum()));
    });
}

void CMainDlg::SetElapsedText(int seconds) {
    OnWindowThread([this, seconds] {
        elapsed_->setText(QStringLiteral("%1 s").arg(seconds));
        elapsedSeconds_ = seconds;
        ShowWorking();
    });
}

std::string CMainDlg::GetControlText(int controlId) {
    return OnWindowThread([this, controlId]() -> std::string {
        // The widget types are tried in turn; an unknown ID gives nullptr, every cast then fails,
        // and the result is an empty string.
        const QWidget* widget = Control(controlId);
        if (const auto* edit = qobject_cast<const QLineEdit*>(widget)) return ToUtf8(edit->text());
        if (const auto* combo = qobject_cast<const QComboBox*>(widget))
            return ToUtf8(combo->currentText());
        if (const auto* button = qobject_cast<const QAbstractButton*>(widget))
            return ToUtf8(button->text());
        if (const auto* label = qobject_cast<const QLabel*>(widget)) return ToUtf8(label->text());
        if (const auto* group = qobject_cast<const QGroupBox*>(widget))
            return ToUtf8(group->title());
        if (const auto* log = qobject_cast<const QPlainTextEdit*>(widget))
            return ToUtf8(log->toPlainText());
        return {};
    });
}

void CMainDlg::SetControlText(int controlId, std::string_view text) {
    OnWindowThread([this, controlId, text] {
        QWidget* widget = Control(controlId);
        const QString value = ToQString(text);
        // Each cast is tried on its own; an unknown ID or a drop-down list changes nothing.
        if (auto* edit = qobject_cast<QLineEdit*>(widget)) edit->setText(value);
        if (auto* button = qobject_cast<QAbstractButton*>(widget)) button->setText(value);
        if (auto* label = qobject_cast<QLabel*>(widget)) label->setText(value);
        if (auto* group = qobject_cast<QGroupBox*>(widget)) group->setTitle(value);
        // A drop-down list has no text of its own to set.
    });
}

void CMainDlg::ShowMessageBox(std::string_view text, std::string_view caption, MessageIcon icon) {
    OnWindowThread(
        [this, text, caption, icon] { ShowBox(ToQString(text), ToQString(caption), icon); });
}

bool CMainDlg::AskYesNo(std::string_view text, std::string_view caption) {
    return OnWindowThread([this, text, caption] {
        // Any answer other than Yes counts as no.
        return ShowBox(ToQString(text), ToQString(caption), MessageIcon::Warning,
                       QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
    });
}

void CMainDlg::StepBegins(JobStep step) {
    OnWindowThread([this, step] {
        step_.OnStep(step);
        ShowWorking();
    });
}

void CMainDlg::PostJobDone(int jobCode) {
    // The event is posted, not sent, so the worker that ends the job returns at once without
    // waiting for the window's thread.
    QCoreApplication::postEvent(this, new JobDoneEvent(jobCode));
}

}  // namespace tamsel
