/*
 * Waits until the operator turns to the window, then shows the box. With a limit, a single-shot
 * timer closes the box with its default button when the time left runs out. QuestionLimit supplies
 * that limit.
 */
#include "app/box_wait.h"

#include <QElapsedTimer>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <cstdlib>
#include <string>

#include "app/turn_wait.h"

namespace tamsel {

std::chrono::milliseconds QuestionLimit() {
    constexpr std::chrono::minutes kDefault{5};
    const char* text = std::getenv("TAMSEL_QUESTION_LIMIT_S");
    if (!text) return kDefault;
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    // Rejects text without digits, trailing characters, zero, negatives, NaN (caught by the
    // !(seconds > 0) form) and more than a day; "2.5" gives 2500 ms.
    if (end == text || *end != '\0' || !(seconds > 0) || seconds > 24.0 * 3600) return kDefault;
    return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

BoxAnswer WaitForAnswer(QWidget& window, QMessageBox& box,
                        std::optional<std::chrono::milliseconds> limit) {
    QElapsedTimer waited;
    waited.start();
    const auto left = [&] { return std::max<int64_t>(0, limit->count() - waited.elapsed()); };
    const int fallback =
        box.defaultButton() ? box.standardButton(box.defaultButton()) : QMessageBox::NoButton;
    TurnWait turn(window);
    // The wait for the window counts against the same limit; when UntilActive returns false the
    // box is never shown and its default button comes back marked as timed out.
    if (!turn.UntilActive(limit ? std::optional<int64_t>(left()) : std::nullopt)) {
        return {fallback, true};
    }
    QTimer expiry;
    bool timedOut = false;
    if (limit) {
        expiry.setSingleShot(true);
        QObject::connect(&expiry, &QTimer::timeout, &box, [&] {
            timedOut = true;
            box.done(fallback);
        });
        expiry.start(static_cast<int>(left()));
    }
    const int button = box.exec();
    return {timedOut ? fallback : button, timedOut};
}

}  // namespace tamsel
