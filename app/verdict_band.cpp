#include "app/verdict_band.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace tamsel {
namespace {

// Pixel sizes, not points: the band is read from 1.5 m whatever the screen's resolution says.
constexpr int kWordPixels = 40;
constexpr int kDetailPixels = 15;
constexpr int kWordWidth = 236;

QFont FontOfPixels(const QFont& base, int pixels, bool bold) {
    QFont font = base;
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

}  // namespace

VerdictBand::VerdictBand(QWidget* parent)
    : QFrame(parent),
      word_(new QLabel(this)),
      detail_(new QLabel(this)),
      counters_(new QLabel(this)) {
    setObjectName(QStringLiteral("verdictBand"));
    setAutoFillBackground(true);
    setFrameStyle(QFrame::Panel | QFrame::Sunken);
    word_->setFont(FontOfPixels(font(), kWordPixels, true));
    word_->setFixedWidth(kWordWidth);
    word_->setAlignment(Qt::AlignCenter);
    detail_->setFont(FontOfPixels(font(), kDetailPixels, true));
    detail_->setWordWrap(true);
    detail_->setTextFormat(Qt::PlainText);
    counters_->setFont(FontOfPixels(font(), kDetailPixels, false));
    counters_->setTextFormat(Qt::PlainText);

    auto* right = new QVBoxLayout;
    right->addWidget(detail_, 1);
    right->addWidget(counters_);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 4, 8, 4);
    row->addWidget(word_);
    row->addLayout(right, 1);
    ShowReady();
}

QColor VerdictBand::ColourOf(State state) {
    switch (state) {
        case State::Ready:
            return QColor(0xC8, 0xC8, 0xC8);
        case State::Working:
            return QColor(0xF0, 0xB4, 0x00);
        case State::Pass:
            return QColor(0x1E, 0x8C, 0x28);
        case State::Fail:
        case State::Question:
            return QColor(0xC8, 0x1E, 0x1E);
    }
    return {};
}

void VerdictBand::Show(State state, const QString& word, const QString& detail) {
    state_ = state;
    const QColor back = ColourOf(state);
    // White on the dark colours, black on the light ones.
    const QColor text = qGray(back.rgb()) < 128 ? Qt::white : Qt::black;
    QPalette colours = palette();
    colours.setColor(QPalette::Window, back);
    colours.setColor(QPalette::WindowText, text);
    setPalette(colours);
    word_->setText(word);
    detail_->setText(detail);
}

void VerdictBand::ShowReady() {
    Show(State::Ready, QStringLiteral("READY"), QStringLiteral("Scan the unit's label."));
}

void VerdictBand::ShowWorking(const QString& step, int seconds) {
    Show(State::Working, QStringLiteral("WORKING"),
         QStringLiteral("%1, %2 s").arg(step).arg(seconds));
}

void VerdictBand::ShowPass(const QString& detail) {
    Show(State::Pass, QStringLiteral("PASS"), detail);
}

void VerdictBand::ShowFail(const QString& reason, const QString& detail) {
    Show(State::Fail, QStringLiteral("FAIL"), detail.isEmpty() ? reason : reason + "\n" + detail);
}

void VerdictBand::ShowQuestion(const QString& text) {
    Show(State::Question, QStringLiteral("ANSWER"), text);
}

void VerdictBand::SetCounters(const QString& text) {
    counters_->setText(text);
}

QString VerdictBand::Word() const {
    return word_->text();
}

QString VerdictBand::Detail() const {
    return detail_->text();
}

QString VerdictBand::Counters() const {
    return counters_->text();
}

}  // namespace tamsel
