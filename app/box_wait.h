// Shows one of the window's boxes and waits for its answer. The box comes up only once the
// operator has turned to its window (TurnWait); meanwhile the window asks the desktop for
// attention. A box given a time limit (a question that holds its bench) is answered with its
// default button when the limit passes, seen or unseen, so that no bench waits without end.
#pragma once

#include <QMessageBox>
#include <chrono>
#include <optional>

class QWidget;

namespace tamsel {

struct BoxAnswer {
    int button = QMessageBox::NoButton;  // the button chosen, or the default one at the limit
    bool timedOut = false;               // the limit passed without an answer
};

// How long a question may wait for its answer: TAMSEL_QUESTION_LIMIT_S seconds when that
// environment variable holds a positive number (a test's short limit), else 5 minutes.
std::chrono::milliseconds QuestionLimit();

BoxAnswer WaitForAnswer(QWidget& window, QMessageBox& box,
                        std::optional<std::chrono::milliseconds> limit);

}  // namespace tamsel
