// The window through a shift of scans, with real widgets on the offscreen platform: wherever the
// keyboard focus is, a scanner's label lands in the MAC field and its Return starts the job with
// that label; keys during a job or its clean-up are refused, never queued; boxes answer only
// Return, Space and Escape and never take a label; the verdict band and the shift's
// counters say what happened.
#include <QElapsedTimer>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTimer>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "app/verdict_band.h"
#include "rcs/rcs_wrapper.h"
#include "sim/hci_device.h"
#include "tests/app/window_fixture.h"
#include "tests/meter_bench.h"
#include "tests/module_address.h"

namespace tamsel::test {
namespace {

const QString kRefused = QStringLiteral("Scan ignored: a unit is being programmed");
const QString kLateScan = QStringLiteral("Scan ignored: it began while the window was busy");
const QString kScanALabel =
    QStringLiteral("Scan the next unit's label: Return alone starts nothing.");

// The key a character is typed with, and its text.
void PressOn(QWidget* target, int key, const QString& text = {},
             Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
    QApplication::sendEvent(target, &press);
}

// Keys go where the platform sends them: to the focus widget, else the active window. Each key
// goes to the focus of the moment, as a scanner's keys do.
QWidget* KeyTarget() {
    QWidget* focus = QApplication::focusWidget();
    return focus ? focus : QApplication::activeWindow();
}

void Type(const QString& text, const std::function<QWidget*()>& target = KeyTarget) {
    for (const QChar c : text) PressOn(target(), c.toUpper().unicode(), QString(c));
}

void PressReturn(const std::function<QWidget*()>& target = KeyTarget) {
    PressOn(target(), Qt::Key_Return);
}

// A box's keys go to its own focus: the operator looks at it.
std::function<QWidget*()> InBox(QMessageBox& box) {
    return [&box] { return box.focusWidget() ? box.focusWidget() : &box; };
}

// The share of the image's pixels within a small distance of colour.
double ShareOf(const QImage& image, const QColor& colour) {
    int near = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            near += std::abs(pixel.red() - colour.red()) +
                        std::abs(pixel.green() - colour.green()) +
                        std::abs(pixel.blue() - colour.blue()) <
                    24;
        }
    }
    return static_cast<double>(near) / (image.width() * image.height());
}

// Calls look before every event the object receives.
class EventWatch final : public QObject {
  public:
    EventWatch(QObject& watched, std::function<void()> look) : look_(std::move(look)) {
        watched.installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject* /*watched*/, QEvent* /*event*/) override {
        look_();
        return false;
    }

  private:
    std::function<void()> look_;
};

class ScanTest : public WindowFixture {
  protected:
    // A window on a bench whose instrument reports no address: the unit's is the MAC field's.
    // A window opened before is closed first. The port is chosen in the port box, as an
    // operator does, so that the box can also have the focus.
    CMainDlg& OpenStation(const std::string& bench = MeterBench("")) {
        if (!bench_) StartBench(bench);
        if (session_) CloseWindow();
        WriteFile("relay.bin", kMeterRelayBin);
        CMainDlg& window = OpenWindow();
        auto* port = Control<QComboBox>(kIdComPort);
        port->setCurrentIndex(port->findText(QString::number(bench_->ComNumber())));
        EXPECT_GE(port->currentIndex(), 0);
        EXPECT_TRUE(Activate(window));
        return window;
    }
    // The desktop activates the window when it is shown and again when a box over it closes;
    // on the offscreen platform the test does.
    static bool Activate(QWidget& window) {
        window.activateWindow();
        return WaitUntil([&] { return QApplication::activeWindow() == &window; });
    }

    // As an operator does, the scanner scans once the window takes keys again after a box.
    void Scan(const QString& label) {
        ASSERT_TRUE(WaitUntil([&] { return !Window().KeysHeldBack(); }));
        Type(label);
        PressReturn();
    }
    // Scans the label and waits for the unit's verdict.
    void ScanAndWait(const QString& label) {
        Scan(label);
        ASSERT_TRUE(Window().JobRunning()) << label.toStdString();
        ASSERT_TRUE(WaitUntil([&] { return !Window().JobRunning(); }));
        ASSERT_TRUE(Activate(Window()));
    }

    // A label no unit of this test had before.
    QString NextLabel() { return QStringLiteral("02D4E6%1").arg(++labels_, 6, 10, QChar('0')); }

    std::string ModuleAddress() { return ModuleAddressOn(*bench_); }
    void BlankModule() {
        bench_->WithDevice(1, [](sim::SimDevice& device) {
            dynamic_cast<sim::HciDevice&>(device).Module().SetEeprom({});
        });
    }

    VerdictBand& Band() { return *Window().Band(); }
    // The production record's rows, as exported: the header line first.
    QStringList RecordRows() {
        const std::string csv = (root_ / "units.csv").string();
        size_t rows = 0;
        std::string error;
        EXPECT_TRUE(Window().GetStation().record->ExportCsv(csv, "", rows, error)) << error;
        std::ifstream in(csv);
        QStringList lines;
        for (std::string line; std::getline(in, line);) lines << QString::fromStdString(line);
        return lines;
    }
    QLineEdit* Mac() { return Control<QLineEdit>(kIdMacAddress); }

    int labels_ = 0;
};

// The label scanned with the focus on Start (reached by Tab), in the log (after a click there)
// and on the port box, after a fresh start, a pass and each kind of failure: every time the job
// runs with the label just scanned. (The other tests scan into the MAC field.)
TEST_F(ScanTest, TheLabelScannedIsTheUnitsWhereverTheFocusIs) {
    enum class Before { FreshStart, Pass, InvalidAddress, Duplicate, RelayFailure };
    struct Place {
        const char* name;
        int id;
        Qt::FocusReason reason;
    };
    const Place places[] = {
        {"Start", kIdStart, Qt::TabFocusReason},
        {"log", kIdLog, Qt::MouseFocusReason},
        {"port box", kIdComPort, Qt::TabFocusReason},
    };
    for (const Before before : {Before::FreshStart, Before::Pass, Before::InvalidAddress,
                                Before::Duplicate, Before::RelayFailure}) {
        for (const Place& place : places) {
            SCOPED_TRACE(std::string(place.name) + " after case " +
                         std::to_string(static_cast<int>(before)));
            OpenStation();
            Operator op;
            switch (before) {
                case Before::FreshStart:
                    break;
                case Before::Pass:
                    ScanAndWait(NextLabel());
                    ASSERT_EQ(Band().Word(), "PASS");
                    break;
                case Before::InvalidAddress:
                    ScanAndWait(QStringLiteral("02D4E60000611"));
                    ASSERT_EQ(Band().Word(), "SCAN AGAIN");
                    ASSERT_TRUE(Band().Detail().startsWith("Invalid MAC address!"));
                    break;
                case Before::Duplicate: {
                    const QString label = NextLabel();
                    ScanAndWait(label);
                    ScanAndWait(label);  // the rework question is answered No
                    ASSERT_EQ(Band().Word(), "FAIL");
                    ASSERT_TRUE(Band().Detail().startsWith("CODE[27]"))
                        << Band().Detail().toStdString();
                    break;
                }
                case Before::RelayFailure:
                    ASSERT_TRUE(
                        bench_->InjectFault(0, rcs::kSelectDevice, sim::FaultKind::Refusal));
                    ScanAndWait(NextLabel());
                    ASSERT_EQ(Band().Word(), "FAIL");
                    ASSERT_TRUE(Band().Detail().startsWith("CODE[16]"));
                    break;
            }
            Control(place.id)->setFocus(place.reason);
            ASSERT_EQ(QApplication::focusWidget(), Control(place.id));
            const QString label = NextLabel();
            ScanAndWait(label);
            EXPECT_EQ(ModuleAddress(), label.toStdString());
            EXPECT_EQ(Band().Word(), "PASS");
            EXPECT_EQ(Band().Detail(), label);
            EXPECT_EQ(Mac()->text(), label);
        }
    }
}

// At start-up the prefix stays when the operator types the rest; a scanned full address
// replaces it.
TEST_F(ScanTest, AtStartUpTheTypistKeepsThePrefixAndTheScannerReplacesIt) {
    for (const auto& [typed, used] :
         {std::pair{"000061", "02D4E6000061"}, std::pair{"02D4E6000062", "02D4E6000062"}}) {
        SCOPED_TRACE(typed);
        OpenStation();
        Operator op;
        ASSERT_EQ(QApplication::focusWidget(), Mac());
        EXPECT_EQ(Mac()->text(), "02D4E6");
        EXPECT_EQ(Mac()->selectedText(), "");
        EXPECT_EQ(Mac()->cursorPosition(), 6);
        ScanAndWait(QString::fromLatin1(typed));
        EXPECT_EQ(ModuleAddress(), used);
        EXPECT_EQ(Band().Word(), "PASS");
    }
}

// A misread with a digit too many is refused at once, as one with a digit too few; what was
// scanned replaces the prefix, as a full address does. No unit was tried: the band asks for the
// label again, the record gets no row and the misread counts apart from the units.
TEST_F(ScanTest, AMisreadAddressIsRefusedAtOnce) {
    // The second window goes on with the first one's shift.
    const struct {
        const char* misread;
        int rejected;
    } cases[] = {{"02D4E60000611", 1}, {"02D4E600006", 2}};
    for (const auto& [misread, rejected] : cases) {
        SCOPED_TRACE(misread);
        OpenStation();
        Operator op;
        const int sounds = Window().Sounds();
        ScanAndWait(QString::fromLatin1(misread));
        ASSERT_EQ(op.boxes.size(), 1u);
        EXPECT_EQ(op.boxes[0].text, "Invalid MAC address!\n");
        EXPECT_EQ(Band().Word(), "SCAN AGAIN");
        EXPECT_EQ(Band().Detail(), QStringLiteral("Invalid MAC address!\nScanned: ") + misread);
        EXPECT_EQ(Band().CurrentState(), VerdictBand::State::ScanAgain);
        EXPECT_GT(
            ShareOf(Band().grab().toImage(), VerdictBand::ColourOf(VerdictBand::State::ScanAgain)),
            0.5);
        EXPECT_EQ(Window().Sounds(), sounds + 1);  // SCAN AGAIN's own
        EXPECT_EQ(Window().Counters().Failed(), 0);
        EXPECT_EQ(Window().Counters().RejectedScans(), rejected);
        EXPECT_EQ(
            Band().Counters(),
            QStringLiteral("Passed 0   Failed 0   Yield -   Rejected scans %1").arg(rejected));
        EXPECT_EQ(RecordRows().size(), 1) << RecordRows().join('\n').toStdString();
        EXPECT_EQ(ModuleAddress(), "");
    }
}

TEST_F(ScanTest, ScansDuringAJobAreRefusedAndNeverQueued) {
    CMainDlg& window = OpenStation();
    const QString label = NextLabel();
    Scan(label);
    ASSERT_TRUE(window.JobRunning());
    EXPECT_EQ(Band().Word(), "WORKING");
    // The job cannot end while the window's thread types: its log waits for the window.
    Scan(NextLabel());
    Type(NextLabel());  // a scan cut short, then one more key
    PressReturn();
    EXPECT_EQ(window.Sounds(), 2);
    EXPECT_EQ(LogText().count(kRefused), 2);
    ASSERT_TRUE(WaitUntil([&] { return !window.JobRunning(); }));
    // Nothing was queued: no second job starts.
    EXPECT_FALSE(WaitUntil([&] { return window.JobRunning(); }, std::chrono::milliseconds(500)));
    EXPECT_EQ(Mac()->text(), label);
    EXPECT_EQ(ModuleAddress(), label.toStdString());
    EXPECT_EQ(window.Counters().Passed(), 1);
    EXPECT_EQ(window.Counters().Failed(), 0);
}

// The engineering edits stay enabled during a job and take typing then; the rest of the window
// refuses a label's keys.
TEST_F(ScanTest, TheEngineeringEditsTakeTypingDuringAJob) {
    StartBench(MeterBench(""));
    WriteFile("relay.bin", kMeterRelayBin);
    CMainDlg& window = OpenWindow("-p");
    auto* port = Control<QComboBox>(kIdComPort);
    port->setCurrentIndex(port->findText(QString::number(bench_->ComNumber())));
    ASSERT_TRUE(Activate(window));
    Operator op;
    Scan(NextLabel());
    ASSERT_TRUE(window.JobRunning());
    auto* filePath = Control<QLineEdit>(kIdFilePath);
    ASSERT_TRUE(filePath->isEnabled());
    filePath->setFocus(Qt::OtherFocusReason);
    filePath->clear();
    Type(QStringLiteral("next.cgs"));
    EXPECT_EQ(filePath->text(), "next.cgs");
    EXPECT_EQ(LogText().count(kRefused), 0);
    // Anywhere else in the window a label's keys are refused, as ever.
    Type(QStringLiteral("12"), [&] { return static_cast<QWidget*>(&window); });
    EXPECT_EQ(LogText().count(kRefused), 1);
    EXPECT_EQ(filePath->text(), "next.cgs");
    ASSERT_TRUE(WaitUntil([&] { return !window.JobRunning(); }));
}

// The clean-up after a job waits 2 s for the instrument: the window stays alive, its band
// counting, and a scan then is refused like one during the job.
TEST_F(ScanTest, ScansDuringTheCleanUpAreRefusedAndNeverQueued) {
    CMainDlg& window = OpenStation();
    SetPauseDivisor(1);
    Operator op;
    ASSERT_TRUE(bench_->InjectFault(0, rcs::kSelectDevice, sim::FaultKind::Refusal));
    const QString label = NextLabel();
    Scan(label);
    ASSERT_TRUE(WaitUntil([&] { return Band().Detail().startsWith("cleaning up"); }));
    EXPECT_EQ(Band().Word(), "WORKING");
    Scan(NextLabel());
    EXPECT_EQ(LogText().count(kRefused), 1);
    ASSERT_TRUE(WaitUntil([&] { return !window.JobRunning(); }));
    EXPECT_FALSE(WaitUntil([&] { return window.JobRunning(); }, std::chrono::milliseconds(500)));
    EXPECT_EQ(Mac()->text(), label);
    EXPECT_EQ(Band().Word(), "FAIL");
    ASSERT_EQ(op.boxes.size(), 1u);
    EXPECT_EQ(op.boxes[0].text, "CODE[16]: Failed to cancel all devices selection.\n");
}

// A label scanned while a box of the window has the keyboard goes nowhere: its characters and
// its Return answer nothing and are refused with a sound and a log line, so that a label meant
// for another window never answers a box here nor becomes this window's next unit. Return alone
// then answers the box.
TEST_F(ScanTest, ALabelScannedIntoABoxGoesNowhere) {
    CMainDlg& window = OpenStation();
    Operator op;
    bool openAfterLabel = false;
    bool closed = false;
    int soundsBefore = 0;
    op.keys = [&](QMessageBox& box) {
        soundsBefore = window.Sounds();
        Type(QStringLiteral("02D4E6000071"), InBox(box));
        PressReturn(InBox(box));
        openAfterLabel = box.isVisible();
        PressReturn(InBox(box));
        closed = !box.isVisible();
    };
    ScanAndWait(QStringLiteral("02D4E60000611"));
    ASSERT_EQ(op.boxes.size(), 1u);
    EXPECT_TRUE(openAfterLabel);
    EXPECT_TRUE(closed);
    EXPECT_EQ(window.Sounds(), soundsBefore + 1);
    EXPECT_TRUE(LogText().contains(
        "Scan ignored: a box of this window has the keyboard; answer it first\n"))
        << LogText().toStdString();
    EXPECT_EQ(Mac()->text(), "02D4E60000611");
    EXPECT_EQ(Band().Word(), "SCAN AGAIN");

    op.keys = nullptr;
    ASSERT_TRUE(WaitUntil([&] { return !window.KeysHeldBack(); }));
    PressReturn();
    EXPECT_FALSE(window.JobRunning());
    EXPECT_EQ(ModuleAddress(), "");
}

// The rework question answers no letter: a label beginning with Y never approves a rework.
// Return answers No; Tab to Yes and Space approve it.
TEST_F(ScanTest, TheReworkQuestionNeedsAnExplicitYes) {
    CMainDlg& window = OpenStation();
    const QString label = NextLabel();
    ScanAndWait(label);
    ASSERT_EQ(ModuleAddress(), label.toStdString());

    Operator op;
    QString bandDuringQuestion;
    op.keys = [&](QMessageBox& box) {
        if (box.button(QMessageBox::Yes)) {
            bandDuringQuestion = Band().Word();
            // Typed letters are a label's, and so is the Return that ends them.
            Type(QStringLiteral("yY"), InBox(box));
            PressReturn(InBox(box));
            EXPECT_TRUE(box.isVisible());
        }
        PressReturn(InBox(box));
        EXPECT_FALSE(box.isVisible());
    };
    BlankModule();
    ScanAndWait(label);
    EXPECT_EQ(bandDuringQuestion, "ANSWER");
    ASSERT_EQ(op.boxes.size(), 2u);
    EXPECT_EQ(op.boxes[1].text, "CODE[27]: MAC address already programmed.\n");
    EXPECT_EQ(ModuleAddress(), "");
    EXPECT_EQ(Band().Word(), "FAIL");

    op.keys = [&](QMessageBox& box) {
        QAbstractButton* yes = box.button(QMessageBox::Yes);
        ASSERT_NE(yes, nullptr);
        for (int tabs = 0; tabs < 4 && box.focusWidget() != yes; ++tabs)
            PressOn(InBox(box)(), Qt::Key_Tab);
        ASSERT_EQ(box.focusWidget(), yes);
        PressOn(InBox(box)(), Qt::Key_Space, QStringLiteral(" "));
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
        QApplication::sendEvent(yes, &release);
        EXPECT_FALSE(box.isVisible());
    };
    ScanAndWait(label);
    EXPECT_EQ(ModuleAddress(), label.toStdString());
    EXPECT_EQ(Band().Word(), "PASS");
    EXPECT_FALSE(window.JobRunning());
}

// A box of a window that is not the active one waits, unseen, until the operator turns to that
// window: keys typed into another window stay there, a click on the waiting window presses
// nothing, and the window's band says where to look. Then the box comes up and is answered.
TEST_F(ScanTest, ABoxWaitsUntilTheOperatorTurnsToItsWindow) {
    CMainDlg& window = OpenStation();
    QLineEdit other;
    other.setWindowTitle(QStringLiteral("another station"));
    other.show();
    ASSERT_TRUE(Activate(other));
    Operator op;
    bool turned = false;
    size_t boxesBeforeTurning = 0;
    bool runningBeforeTurning = false;
    // The operator goes on at the other window, then turns to this one; the box waits inside
    // the window's own event loop, so the operator acts from a timer.
    QElapsedTimer sinceFailure;
    QTimer atTheOtherWindow;
    QObject::connect(&atTheOtherWindow, &QTimer::timeout, [&] {
        if (Band().Word() != "SCAN AGAIN" || turned) return;
        if (!sinceFailure.isValid()) {
            sinceFailure.start();
            const auto toOther = [&]() -> QWidget* { return &other; };
            Type(QStringLiteral("02D4E6000081"), toOther);
            PressReturn(toOther);
            EXPECT_EQ(other.text(), "02D4E6000081");
            QWidget* start = Control<QWidget>(kIdStart);
            const QPointF centre = QRectF(start->rect()).center();
            for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
                QMouseEvent click(type, centre, start->mapToGlobal(centre), Qt::LeftButton,
                                  type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                                  Qt::NoModifier);
                QApplication::sendEvent(start, &click);
            }
            return;
        }
        if (sinceFailure.elapsed() < 1000) return;  // time enough for a box to come up wrongly
        boxesBeforeTurning = op.boxes.size();
        runningBeforeTurning = window.JobRunning();
        turned = true;
        window.activateWindow();
    });
    atTheOtherWindow.start(10);
    Control<QAbstractButton>(kIdStart)->click();  // the prefix alone: an invalid address
    ASSERT_TRUE(WaitUntil([&] { return turned && !op.boxes.empty() && !window.JobRunning(); }));
    EXPECT_EQ(boxesBeforeTurning, 0U);
    EXPECT_FALSE(runningBeforeTurning) << "the click on the waiting window started a job";
    ASSERT_EQ(op.boxes.size(), 1U);
    EXPECT_EQ(op.boxes[0].text, "Invalid MAC address!\n");
    EXPECT_FALSE(window.JobRunning());
    EXPECT_EQ(Mac()->text(), "02D4E6");
    EXPECT_EQ(ModuleAddress(), "");
}

// The band is read from across the bench: after a pass mostly green with PASS, after a failure
// mostly red with FAIL, the reason and the address; WORKING with the step while a job runs.
TEST_F(ScanTest, TheVerdictBandIsSeenAcrossTheBench) {
    CMainDlg& window = OpenStation();
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Tamsel - COM%1").arg(bench_->ComNumber()));
    Operator op;
    const QString label = NextLabel();
    Scan(label);
    EXPECT_EQ(Band().Word(), "WORKING");
    EXPECT_TRUE(Band().Detail().startsWith("finding the module, 0 s"))
        << Band().Detail().toStdString();
    EXPECT_GT(ShareOf(Band().grab().toImage(), VerdictBand::ColourOf(VerdictBand::State::Working)),
              0.5);
    window.grab().save(ScreenshotPath("window-working.png"));
    // The band follows the job's own steps, the download's by its percentage. Each change
    // reaches the window in an event of its own, so a look before every event sees them all.
    QStringList steps;
    const auto lookAtTheBand = [&] {
        const QString step = Band().Detail().section(QStringLiteral(","), 0, 0);
        if (window.JobRunning() && (steps.isEmpty() || steps.back() != step)) steps << step;
    };
    EventWatch watch(window, lookAtTheBand);
    ASSERT_TRUE(WaitUntil([&] { return !window.JobRunning(); }));
    const QStringList expected = {
        QStringLiteral("finding the module"), QStringLiteral("waiting for the module"),
        QStringLiteral("downloading \\d+ %"), QStringLiteral("cleaning up")};
    qsizetype next = 0;
    for (const QString& step : steps) {
        if (next < expected.size() &&
            QRegularExpression(QRegularExpression::anchoredPattern(expected[next]))
                .match(step)
                .hasMatch())
            ++next;
    }
    EXPECT_EQ(next, expected.size()) << steps.join(QStringLiteral(" / ")).toStdString();

    EXPECT_EQ(Band().Word(), "PASS");
    EXPECT_EQ(Band().Detail(), label);
    EXPECT_GT(ShareOf(Band().grab().toImage(), QColor(0x1E, 0x8C, 0x28)), 0.5);
    window.grab().save(ScreenshotPath("window-pass.png"));

    ScanAndWait(label);  // programmed before: the rework question is answered No
    EXPECT_EQ(Band().Word(), "FAIL");
    EXPECT_EQ(Band().Detail(), "CODE[27]: MAC address already programmed.\n" + label);
    EXPECT_GT(ShareOf(Band().grab().toImage(), QColor(0xC8, 0x1E, 0x1E)), 0.5);
    window.grab().save(ScreenshotPath("window-fail.png"));
    // The word stands out of its background in the colour-blind operator's grey too.
    const QImage grey = Band().grab().toImage().convertToFormat(QImage::Format_Grayscale8);
    EXPECT_GT(ShareOf(grey.convertToFormat(QImage::Format_RGB32), Qt::white), 0.02);
}

TEST_F(ScanTest, CountersTallyTheShiftUntilReset) {
    CMainDlg& window = OpenStation();
    EXPECT_EQ(Band().Counters(), "Passed 0   Failed 0   Yield -");
    Operator op;
    ScanAndWait(NextLabel());
    ScanAndWait(NextLabel());
    ScanAndWait(QStringLiteral("02D4E60000611"));
    ASSERT_TRUE(bench_->InjectFault(0, rcs::kSelectDevice, sim::FaultKind::Refusal));
    ScanAndWait(NextLabel());
    EXPECT_EQ(Band().Counters(), "Passed 2   Failed 1   Yield 66.7 %   Rejected scans 1");
    EXPECT_EQ(window.Counters().Passed(), 2);
    // Ctrl+R resets them once the operator says Yes to its question; R alone is a label's
    // character.
    ASSERT_TRUE(WaitUntil([&] { return !window.KeysHeldBack(); }));
    const size_t boxes = op.boxes.size();
    PressOn(KeyTarget(), Qt::Key_R, QStringLiteral("\x12"), Qt::ControlModifier);
    ASSERT_EQ(op.boxes.size(), boxes + 1);
    EXPECT_EQ(op.boxes.back().caption, QStringLiteral("Tamsel - COM%1").arg(bench_->ComNumber()));
    EXPECT_EQ(op.boxes.back().text,
              "Reset the shift's counters?\nPassed 2   Failed 1   Yield 66.7 %   Rejected scans 1");
    EXPECT_EQ(Band().Counters(), "Passed 2   Failed 1   Yield 66.7 %   Rejected scans 1");
    op.answer = QMessageBox::Yes;
    ASSERT_TRUE(WaitUntil([&] { return !window.KeysHeldBack(); }));
    PressOn(KeyTarget(), Qt::Key_R, QStringLiteral("\x12"), Qt::ControlModifier);
    EXPECT_EQ(Band().Counters(), "Passed 0   Failed 0   Yield -");
}

// The shift's counters and its last units outlive the window: the next window on the port
// shows them as they were. The last units are listed newest first beside the log, once the
// window is wider than its controls; Ctrl+R begins a new shift and keeps the list.
TEST_F(ScanTest, TheShiftOutlivesTheWindow) {
    // The last 20 units and the counts an earlier window left for the bench's port.
    StartBench(MeterBench(""));
    std::string shift =
        "[Shift]\nStarted=2026-12-13 22:00:00\nPassed=5\nFailed=1\nCheckLabel=0\n"
        "RejectedScans=0\n[Last units]\n";
    for (int unit = 1; unit <= 20; ++unit) {
        shift += QStringLiteral("%1=2026-12-13 22:%2:00|02D4E60001%3|PASS\n")
                     .arg(unit)
                     .arg(60 - unit, 2, 10, QChar('0'))
                     .arg(60 - unit, 2, 10, QChar('0'))
                     .toStdString();
    }
    WriteFile("shift-COM" + std::to_string(bench_->ComNumber()) + ".ini", shift);

    CMainDlg& window = OpenStation();
    Operator op;
    EXPECT_EQ(Band().Counters(), "Passed 5   Failed 1   Yield 83.3 %");
    QListWidget* list = window.RecentList();
    ASSERT_EQ(list->count(), 20);
    EXPECT_EQ(list->item(0)->text(), "2026-12-13 22:59:00  02D4E6000159  PASS");
    EXPECT_FALSE(list->parentWidget()->isVisible());  // no room beside the controls
    window.resize(1400, 700);
    EXPECT_TRUE(WaitUntil([&] { return list->parentWidget()->isVisible(); }));
    EXPECT_EQ(static_cast<QGroupBox*>(list->parentWidget())->title(),
              "Shift since 2026-12-13 22:00:00 UTC");

    const QString label = NextLabel();
    ScanAndWait(label);
    ScanAndWait(QStringLiteral("02D4E60000611"));
    CMainDlg& next = OpenStation();
    EXPECT_EQ(Band().Counters(), "Passed 6   Failed 1   Yield 85.7 %   Rejected scans 1");
    list = next.RecentList();
    ASSERT_EQ(list->count(), 20);  // the oldest two have gone
    EXPECT_TRUE(list->item(0)->text().endsWith("  02D4E60000611  SCAN AGAIN"))
        << list->item(0)->text().toStdString();
    EXPECT_TRUE(list->item(1)->text().endsWith("  " + label + "  PASS"));
    EXPECT_EQ(list->item(2)->text(), "2026-12-13 22:59:00  02D4E6000159  PASS");
    EXPECT_EQ(list->item(19)->text(), "2026-12-13 22:42:00  02D4E6000142  PASS");

    // Ctrl+R begins a new shift now; the list stays.
    op.answer = QMessageBox::Yes;
    ASSERT_TRUE(WaitUntil([&] { return !next.KeysHeldBack(); }));
    PressOn(KeyTarget(), Qt::Key_R, QStringLiteral("\x12"), Qt::ControlModifier);
    EXPECT_EQ(Band().Counters(), "Passed 0   Failed 0   Yield -");
    EXPECT_NE(next.Counters().ShiftStarted(), "2026-12-13 22:00:00");
    OpenStation();
    EXPECT_EQ(Band().Counters(), "Passed 0   Failed 0   Yield -");
    EXPECT_EQ(Window().RecentList()->count(), 20);
}

// When the instrument reports an address other than the whole label scanned, the module is
// programmed with its own address, but the verdict is CHECK LABEL (never PASS), counted apart;
// the log, the band and the unit's row in the record name both. A label matching the module,
// or one that is no whole address, passes as before.
TEST_F(ScanTest, AModuleReportingAnotherAddressIsNoPass) {
    OpenStation(MeterBench("02D4E6A1B2C3"));
    Operator op;
    ScanAndWait(QStringLiteral("02D4E600F001"));
    EXPECT_EQ(Band().Word(), "CHECK LABEL");
    EXPECT_EQ(Band().CurrentState(), VerdictBand::State::CheckLabel);
    EXPECT_EQ(Band().Detail(),
              "Programmed as 02D4E6A1B2C3, the module's own address; the label reads "
              "02D4E600F001.");
    EXPECT_GT(
        ShareOf(Band().grab().toImage(), VerdictBand::ColourOf(VerdictBand::State::CheckLabel)),
        0.5);
    EXPECT_TRUE(LogText().contains(
        "The module reports the address 02D4E6A1B2C3, the label scanned was 02D4E600F001."))
        << LogText().toStdString();
    EXPECT_EQ(ModuleAddress(), "02D4E6A1B2C3");
    EXPECT_EQ(Window().Counters().Passed(), 0);
    EXPECT_EQ(Window().Counters().Failed(), 0);
    EXPECT_EQ(Window().Counters().CheckLabel(), 1);
    EXPECT_EQ(Band().Counters(), "Passed 0   Failed 0   Yield -   Check label 1");
    const QStringList rows = RecordRows();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_TRUE(rows[1].contains("02D4E6A1B2C3")) << rows[1].toStdString();
    EXPECT_TRUE(rows[1].trimmed().endsWith("label scanned: 02D4E600F001")) << rows[1].toStdString();

    for (const char* label : {"02d4e6a1b2c3", "4008"}) {
        SCOPED_TRACE(label);
        BlankModule();
        op.answer = QMessageBox::Yes;  // programmed before: rework
        ScanAndWait(QString::fromLatin1(label));
        EXPECT_EQ(Band().Word(), "PASS");
        EXPECT_EQ(ModuleAddress(), "02D4E6A1B2C3");
    }
    EXPECT_EQ(Window().Counters().Passed(), 2);
    EXPECT_EQ(Window().Counters().CheckLabel(), 1);
}

// After a unit the MAC field keeps its address, selected: Return alone (an operator's habit, a
// scanner's stray trigger) starts nothing, wherever the focus is, and the band says to scan a
// label; the unit's verdict stays. A new label starts the next unit as always.
TEST_F(ScanTest, AReturnWithNoNewLabelStartsNothing) {
    CMainDlg& window = OpenStation();
    Operator op;
    const QString label = NextLabel();
    ScanAndWait(label);
    ASSERT_EQ(Band().Word(), "PASS");
    for (const int id : {kIdMacAddress, kIdStart, kIdLog}) {
        SCOPED_TRACE(id);
        Control(id)->setFocus(Qt::TabFocusReason);
        PressReturn();
        EXPECT_FALSE(window.JobRunning());
        EXPECT_EQ(Band().Word(), "PASS");
        EXPECT_EQ(Band().Detail(), label);
        EXPECT_EQ(Band().Note(), kScanALabel);
    }
    EXPECT_EQ(window.Counters().Passed(), 1);
    EXPECT_EQ(window.Counters().Failed(), 0);
    EXPECT_EQ(RecordRows().size(), 2);
    EXPECT_TRUE(op.boxes.empty());

    const QString next = NextLabel();
    ScanAndWait(next);
    EXPECT_EQ(ModuleAddress(), next.toStdString());
    EXPECT_EQ(Band().Word(), "PASS");
    EXPECT_EQ(Band().Note(), "");
}

// A scan that begins during the clean-up and ends after it: its first keys are refused, and its
// tail (digits and Return) is dropped too, so it never starts a unit with a piece of a label.
TEST_F(ScanTest, AScanStraddlingTheCleanUpsEndStartsNothing) {
    CMainDlg& window = OpenStation();
    SetPauseDivisor(1);
    Operator op;
    const QString label = NextLabel();
    Scan(label);
    ASSERT_TRUE(WaitUntil([&] { return Band().Detail().startsWith("cleaning up"); }));
    const QString straddling = NextLabel();
    Type(straddling.left(8));
    ASSERT_TRUE(WaitUntil([&] { return !window.JobRunning(); }));
    ASSERT_EQ(Band().Word(), "PASS");
    Type(straddling.mid(8));
    PressReturn();
    EXPECT_FALSE(window.JobRunning());
    EXPECT_EQ(Mac()->text(), label);
    EXPECT_EQ(Band().Word(), "PASS");
    EXPECT_EQ(LogText().count(kRefused), 1);
    EXPECT_EQ(LogText().count(kLateScan), 1);
    EXPECT_EQ(window.Counters().Passed(), 1);
    EXPECT_EQ(window.Counters().Failed(), 0);
    EXPECT_EQ(ModuleAddress(), label.toStdString());
    EXPECT_TRUE(op.boxes.empty());

    // The next scan is a label of its own.
    SetPauseDivisor(1000);
    const QString next = NextLabel();
    ScanAndWait(next);
    EXPECT_EQ(ModuleAddress(), next.toStdString());
    EXPECT_EQ(window.Counters().Passed(), 2);
}

// The key that answers a box is the box's: a second Escape (or Return) right after it reaches
// nothing in the window, which stays open; once the moment has passed, Escape on the idle
// window closes it as always.
TEST_F(ScanTest, ADoublePressOnABoxKeepsTheWindow) {
    CMainDlg& window = OpenStation();
    Operator op;
    int answered = 0;
    int pressAgain = 0;  // the key the operator presses a second time, once the box has gone
    QTimer secondPress;
    QObject::connect(&secondPress, &QTimer::timeout, [&] {
        if (pressAgain == 0 || QApplication::activeModalWidget()) return;
        PressOn(window.focusWidget() ? window.focusWidget() : &window, pressAgain);
        pressAgain = 0;
    });
    secondPress.start(1);
    for (const int key : {Qt::Key_Escape, Qt::Key_Return}) {
        SCOPED_TRACE(key);
        op.keys = [&](QMessageBox& box) {
            PressOn(InBox(box)(), key);
            EXPECT_FALSE(box.isVisible());
            ++answered;
            pressAgain = key;
        };
        ScanAndWait(QStringLiteral("02D4E60000611"));
        ASSERT_TRUE(WaitUntil([&] { return pressAgain == 0; }));
        ASSERT_EQ(answered, key == Qt::Key_Escape ? 1 : 2);
        EXPECT_TRUE(window.isVisible());
        EXPECT_FALSE(window.JobRunning());
        EXPECT_TRUE(window.KeysHeldBack());
        ASSERT_TRUE(WaitUntil([&] { return !window.KeysHeldBack(); }));
    }
    PressOn(KeyTarget(), Qt::Key_Escape);
    EXPECT_FALSE(window.isVisible());
}

// A window that cannot close (a unit being programmed) says why on its band.
TEST_F(ScanTest, ClosingDuringAJobSaysWhyNot) {
    CMainDlg& window = OpenStation();
    Scan(NextLabel());
    ASSERT_TRUE(window.JobRunning());
    window.close();
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(Band().Word(), "WORKING");
    EXPECT_EQ(Band().Note(),
              "The window cannot close while a unit is being programmed; it can "
              "once the verdict shows.");
    ASSERT_TRUE(WaitUntil([&] { return !window.JobRunning(); }));
    EXPECT_EQ(Band().Note(), "");
}

// A question nobody answers is answered No when its limit has passed, said in the log; meanwhile
// the band shows the whole question.
TEST_F(ScanTest, AQuestionNobodyAnswersIsAnsweredNo) {
    CMainDlg& window = OpenStation();
    const QString label = NextLabel();
    ScanAndWait(label);
    ASSERT_EQ(ModuleAddress(), label.toStdString());
    BlankModule();
    ::setenv("TAMSEL_QUESTION_LIMIT_S", "0.5", 1);
    const std::unique_ptr<void, void (*)(void*)> limitSet(
        &window, [](void*) { ::unsetenv("TAMSEL_QUESTION_LIMIT_S"); });
    // The operator works at another window meanwhile: the question waits unseen.
    QLineEdit other;
    other.show();
    ASSERT_TRUE(Activate(other));
    QString bandDuringQuestion;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [&] {
        if (Band().Word() == "ANSWER" && bandDuringQuestion.isEmpty()) {
            bandDuringQuestion = Band().Detail();
        }
        // The operator comes back for the failure box that follows the No.
        if (Band().Word() == "FAIL" && !window.isActiveWindow()) window.activateWindow();
    });
    look.start(5);
    Operator op;
    op.keys = [](QMessageBox& box) {
        if (QAbstractButton* ok = box.button(QMessageBox::Ok)) ok->click();
    };
    const auto toMac = [&]() -> QWidget* { return Mac(); };
    Type(label, toMac);
    PressReturn(toMac);
    ASSERT_TRUE(window.JobRunning());
    ASSERT_TRUE(WaitUntil([&] { return !window.JobRunning(); }));
    ASSERT_FALSE(op.boxes.empty());
    EXPECT_EQ(op.boxes.back().text, "CODE[27]: MAC address already programmed.\n");
    EXPECT_TRUE(bandDuringQuestion.startsWith("CODE[27]: MAC address already programmed.\n"))
        << bandDuringQuestion.toStdString();
    EXPECT_TRUE(bandDuringQuestion.endsWith("Program this module again (rework)?"));
    EXPECT_TRUE(LogText().contains(QRegularExpression(
        "No answer within 0.5 s to \"CODE\\[27\\]: MAC address already programmed\\. .* "
        "Program this module again \\(rework\\)\\?\": answered No\\.")))
        << LogText().toStdString();
    EXPECT_EQ(ModuleAddress(), "");
    EXPECT_EQ(Band().Word(), "FAIL");
}

// Start shows that it has the keyboard: Return there starts the job.
TEST_F(ScanTest, StartDrawsAFocusFrame) {
    OpenStation();
    QWidget* start = Control(kIdStart);
    const QColor highlight = start->palette().color(QPalette::Highlight);
    const QImage without = start->grab().toImage();
    start->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(start->hasFocus());
    const QImage with = start->grab().toImage();
    EXPECT_EQ(ShareOf(without, highlight), 0.0);
    EXPECT_GT(ShareOf(with, highlight), 0.05);
}

}  // namespace
}  // namespace tamsel::test
