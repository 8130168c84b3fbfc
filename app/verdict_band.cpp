/*
 * Builds a coloured band: a large verdict word on the left and, to its right, a wrapping detail,
 * an optional note, a counters line and a SCANNER marker. Every Show* method funnels into Show,
 * which sets the state, recolours the palette, repaints the marker and clears the note when the
 * state or word changes. resizeEvent scales every font up from fixed pixel minimums as the band
 * grows. ShowLastUnit maps a stored word back to its state, so a restored verdict gets its own
 * colour again.
 */
#include "app/verdict_band.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QResizeEvent>
#include <QVBoxLayout>
#include <algorithm>

namespace tamsel {
namespace {

// Pixel sizes, not points: the band is read from 1.5 m whatever the screen's resolution says.
// These are the least; a larger window (maximised, for reading from 2 m) scales them up.
constexpr int kWordPixels = 40;
constexpr int kDetailPixels = 15;
constexpr int kWordWidth = 236;
// The band's height shares of the word and of the detail text; the word's share of the width,
// which must hold its longest word ("CHECK LABEL", about 7 times its pixel size wide).
constexpr double kWordHeightShare = 0.35;
constexpr double kDetailHeightShare = 1.0 / 12;
constexpr double kWordWidthShare = 0.45;
// With this, a 270-pixel word column caps the word's letters at 270 / 7.5 = 36 pixels.
constexpr double kLongestWordEms = 7.5;
// The SCANNER marker's letters, as a share of the word's.
constexpr int kScannerPixels = 20;
constexpr double kScannerShareOfWord = 0.45;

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
      note_(new QLabel(this)),
      counters_(new QLabel(this)),
      scanner_(new QLabel(QStringLiteral("SCANNER"), this)) {
    setObjectName(QStringLiteral("verdictBand"));
    setAutoFillBackground(true);
    setFrameStyle(QFrame::Panel | QFrame::Sunken);
    word_->setFont(FontOfPixels(font(), kWordPixels, true));
    word_->setFixedWidth(kWordWidth);
    word_->setAlignment(Qt::AlignCenter);
    detail_->setFont(FontOfPixels(font(), kDetailPixels, true));
    detail_->setWordWrap(true);
    detail_->setTextFormat(Qt::PlainText);
    note_->setFont(FontOfPixels(font(), kDetailPixels, false));
    note_->setWordWrap(true);
    note_->setTextFormat(Qt::PlainText);
    note_->hide();
    counters_->setFont(FontOfPixels(font(), kDetailPixels, false));
    counters_->setTextFormat(Qt::PlainText);
    counters_->setWordWrap(true);  // beside the SCANNER marker

    scanner_->setObjectName(QStringLiteral("scannerMarker"));
    scanner_->setAlignment(Qt::AlignCenter);
    scanner_->setFont(FontOfPixels(font(), kScannerPixels, true));

    // The counters stretch along the bottom while the marker keeps its own width at the right. The
    // detail takes the spare height above them.
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(counters_, 1, Qt::AlignBottom);
    bottom->addWidget(scanner_, 0, Qt::AlignBottom | Qt::AlignRight);
    auto* right = new QVBoxLayout;
    right->addWidget(detail_, 1);
    right->addWidget(note_);
    right->addLayout(bottom);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 4, 8, 4);
    row->addWidget(word_);
    row->addLayout(right, 1);
    // Ending with a Show call sets the palette, the marker's style and the texts before the first
    // paint.
    ShowReady();
}

QColor VerdictBand::ColourOf(State state) {
    switch (state) {
        case State::Ready:
            return QColor(0xC8, 0xC8, 0xC8);
        case State::Working:
        case State::ScanAgain:
            return QColor(0xF0, 0xB4, 0x00);
        case State::CheckLabel:
            return QColor(0x1E, 0x50, 0xB4);
        case State::NotReady:
            return QColor(0x50, 0x50, 0x50);
        case State::Unknown:
            return QColor(0x6E, 0x28, 0x96);
        case State::Pass:
            return QColor(0x1E, 0x8C, 0x28);
        case State::Fail:
        case State::Question:
            return QColor(0xC8, 0x1E, 0x1E);
    }
    // Reached only by a value outside the enumerators; it gives an invalid QColor.
    return {};
}

void VerdictBand::Show(State state, const QString& word, const QString& detail) {
    // A note belongs to what the band showed when it came: a new verdict or step ends it.
    if (state != state_ || word != word_->text()) ShowNote({});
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
    PaintScanner();
}

void VerdictBand::SetScannerHere(bool here) {
    scannerHere_ = here;
    PaintScanner();
}

void VerdictBand::PaintScanner() {
    // Black on white in a black frame reads on every band colour; the faint marker is the
    // band's own text colour at a fifth of its strength, in a frame as faint.
    if (scannerHere_) {
        scanner_->setStyleSheet(
            QStringLiteral("QLabel { color: black; background: white; border: 3px solid black; "
                           "padding: 2px 8px; }"));
        return;
    }
    const QColor back = ColourOf(state_);
    const QColor text = qGray(back.rgb()) < 128 ? Qt::white : Qt::black;
    // An 80/20 mix of background and text. On the Ready grey (200, 200, 200) with black text, each
    // channel becomes 160.
    const QColor faint =
        QColor::fromRgbF(static_cast<float>(back.redF() * 0.8 + text.redF() * 0.2),
                         static_cast<float>(back.greenF() * 0.8 + text.greenF() * 0.2),
                         static_cast<float>(back.blueF() * 0.8 + text.blueF() * 0.2));
    scanner_->setStyleSheet(QStringLiteral("QLabel { color: %1; background: transparent; border: "
                                           "3px solid %1; padding: 2px 8px; }")
                                .arg(faint.name()));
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
    // The detail goes on its own line under the reason, and is left off when empty so no blank
    // line shows.
    Show(State::Fail, QStringLiteral("FAIL"), detail.isEmpty() ? reason : reason + "\n" + detail);
}

void VerdictBand::ShowQuestion(const QString& text) {
    Show(State::Question, QStringLiteral("ANSWER"), text);
}

void VerdictBand::ShowScanAgain(const QString& reason, const QString& scanned) {
    Show(State::ScanAgain, QStringLiteral("SCAN AGAIN"),
         QStringLiteral("%1\nScanned: %2").arg(reason, scanned));
}

void VerdictBand::ShowCheckLabel(const QString& module, const QString& label) {
    Show(State::CheckLabel, QStringLiteral("CHECK LABEL"),
         QStringLiteral("Programmed as %1, the module's own address; the label reads %2.")
             .arg(module, label));
}

void VerdictBand::ShowLastUnit(const QString& word, const QString& detail) {
    // Any word other than the four verdict words keeps the Unknown colour; an empty word is shown
    // as UNKNOWN.
    State state = State::Unknown;
    if (word == QStringLiteral("PASS")) state = State::Pass;
    if (word == QStringLiteral("FAIL")) state = State::Fail;
    if (word == QStringLiteral("SCAN AGAIN")) state = State::ScanAgain;
    if (word == QStringLiteral("CHECK LABEL")) state = State::CheckLabel;
    Show(state, word.isEmpty() ? QStringLiteral("UNKNOWN") : word, detail);
}

void VerdictBand::ShowNotReady(const QString& problems) {
    Show(State::NotReady, QStringLiteral("NOT READY"), problems);
}

void VerdictBand::ShowNote(const QString& text) {
    note_->setText(text);
    // An empty text hides the note, which gives its room back to the other widgets in the column.
    note_->setVisible(!text.isEmpty());
}

int VerdictBand::WordPixels() const {
    // Reflects the font from the constructor or the last resize, so callers see the scaled size.
    return word_->font().pixelSize();
}

int VerdictBand::DetailPixels() const {
    return detail_->font().pixelSize();
}

void VerdictBand::resizeEvent(QResizeEvent* event) {
    const QSize size = event->size();
    // Each size is the larger of its minimum and its share. For a 1000 x 300 band: word width
    // max(236, 450) = 450, word pixels max(40, min(105, 60)) = 60, detail max(15, 25) = 25,
    // scanner max(20, 27) = 27.
    const int wordWidth = std::max(kWordWidth, static_cast<int>(size.width() * kWordWidthShare));
    const int wordPixels = std::max(
        kWordPixels,
        static_cast<int>(std::min(size.height() * kWordHeightShare, wordWidth / kLongestWordEms)));
    const int detailPixels =
        std::max(kDetailPixels, static_cast<int>(size.height() * kDetailHeightShare));
    word_->setFixedWidth(wordWidth);
    word_->setFont(FontOfPixels(font(), wordPixels, true));
    detail_->setFont(FontOfPixels(font(), detailPixels, true));
    note_->setFont(FontOfPixels(font(), detailPixels, false));
    counters_->setFont(FontOfPixels(font(), detailPixels, false));
    scanner_->setFont(FontOfPixels(
        font(), std::max(kScannerPixels, static_cast<int>(wordPixels * kScannerShareOfWord)),
        true));
    QFrame::resizeEvent(event);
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

QString VerdictBand::Note() const {
    return note_->text();
}

QString VerdictBand::Counters() const {
    return counters_->text();
}

}  // namespace tamsel
