// The station window with real widgets: start-up, the COM list, the settings it reads and
// writes, the relay levels, the display operations and the job-done message.
#include <QAbstractItemView>
#include <QAbstractTextDocumentLayout>
#include <QAction>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <thread>

#include "app/about_dialog.h"
#include "app/relay_picker.h"
#include "app/verdict_band.h"
#include "job/messages.h"
#include "platform/com_ports.h"
#include "tests/app/window_fixture.h"

namespace tamsel::test {
namespace {

// These controls are shown or hidden together; of the cases below, only the tail with -p shows
// them.
const std::vector<int> kFileControls{kIdFilePath,      kIdOpen,        kIdOptions,
                                     kIdFilePathLabel, kIdOptionLabel, kIdSubModule};

using WindowTest = WindowFixture;

TEST_F(WindowTest, CommandLineShowsInTheWindow) {
    struct Case {
        const char* tail;
        const char* config;  // config.ini's text
        std::vector<int> ports;
        const char* selected;
        bool comBoxEnabled;
        bool fileControlsShown;
        const char* savedPort;
    };
    // Some outcomes, traced: "-c7" with ports 3, 70 and 71 selects 70, whose leading digits are 7,
    // locks the list and saves 7. "-c07x-p" reads 07 as port 7 and also shows the file controls.
    // "-q" and "c5", which has no dash, leave config.ini's port 3 selected and the list enabled.
    const Case cases[] = {
        {"", "", {1, 2}, "1", true, false, "1"},
        {"-c7", "[Basic Information]\nCOM Port=3\n", {3, 70, 71}, "70", false, false, "7"},
        {"-c07x-p", "[Basic Information]\nCOM Port=3\n", {3, 7}, "7", false, true, "7"},
        {"-q", "[Basic Information]\nCOM Port=3\n", {3, 7}, "3", true, false, "3"},
        {"c5", "[Basic Information]\nCOM Port=3\n", {3, 5}, "3", true, false, "3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tail);
        // Each case starts with only its own ports in the map; clearing ports_ also closes the
        // pseudo-terminals of the case before.
        for (const auto& entry : fs::directory_iterator(root_ / "map")) fs::remove(entry.path());
        ports_.clear();
        AddPorts(c.ports);
        WriteFile("config.ini", c.config);
        OpenWindow(c.tail);
        EXPECT_EQ(Control<QComboBox>(kIdComPort)->currentText(), c.selected);
        EXPECT_EQ(Control(kIdComPort)->isEnabled(), c.comBoxEnabled);
        for (int id : kFileControls) {
            SCOPED_TRACE(id);
            EXPECT_EQ(Control(id)->isVisible(), c.fileControlsShown);
        }
        CloseWindow();
        // The saved port is the number the window was asked for, so after "-c7" it is 7 even
        // though 70 was shown.
        EXPECT_EQ(ConfigValue("Basic Information", "COM Port"), c.savedPort);
    }
}

TEST_F(WindowTest, ComPortIsPreselectedByItsLeadingDigits) {
    // Without config.ini the port is 1. It is not listed, so "10", the first entry whose leading
    // digits are 1, is chosen. The list is ordered so that 3 comes first.
    AddPorts({3, 10, 12});
    OpenWindow();  // no config.ini: port 1
    auto* combo = Control<QComboBox>(kIdComPort);
    ASSERT_EQ(combo->count(), 3);
    EXPECT_EQ(combo->itemText(0), "3");
    EXPECT_EQ(combo->currentText(), "10");
}

// A station restarted while the download tool of its killed predecessor still holds the port:
// the window is still that port's, never COM10's, and says who has the port.
TEST_F(WindowTest, OwnPortHeldByAnotherProgramStaysTheWindowsPort) {
    AddPorts({1, 10});
    // COM1 is opened here first, so the window finds its own port busy.
    const ComDevice held = OpenComDevice(1, ComMapSources{(root_ / "map").string(), "", ""});
    ASSERT_GE(held.fd, 0) << held.error;
    CMainDlg& window = OpenWindow("-c1");
    auto* combo = Control<QComboBox>(kIdComPort);
    ASSERT_EQ(combo->count(), 2);
    EXPECT_EQ(combo->currentText(), "1");
    // The title names the window's port even though the port could not be opened.
    EXPECT_EQ(window.windowTitle(), "Tamsel - COM1");
    EXPECT_TRUE(LogText().contains("COM1 is in use: ")) << LogText().toStdString();
    CloseComDevice(held.fd);
}

TEST_F(WindowTest, WithoutPortsStartOpensPortZeroAndReportsIt) {
    WriteFile("config.ini", "[Basic Information]\nCOM Port=4\n");
    // The list is empty because the map holds no ports; config.ini's port 4 is not kept.
    OpenWindow();
    EXPECT_EQ(Control<QComboBox>(kIdComPort)->count(), 0);
    Control<QLineEdit>(kIdMacAddress)->setText("0A1B2C3D4E5F");
    Control<QCheckBox>(kIdSubModule)->setChecked(false);
    Operator op;
    RunJob();
    // With nothing listed the job uses port 0, fails to open it, and reports code 4.
    EXPECT_EQ(Window().Settings().comPort, 0);
    EXPECT_TRUE(LogText().startsWith("Try to open COM port by APP's baudrate...Failed!\n"))
        << LogText().toStdString();
    ASSERT_EQ(op.boxes.size(), 1u);
    EXPECT_EQ(op.boxes[0].caption, "ERROR");
    EXPECT_EQ(op.boxes[0].text, "CODE[4]: Failed to open COM port.");
    EXPECT_EQ(op.boxes[0].icon, QMessageBox::Critical);
    // Start is enabled again once the failure box has been handled.
    EXPECT_TRUE(Control(kIdStart)->isEnabled());
}

TEST_F(WindowTest, StartTakesTheHostIdFromTheMacFieldsFirstFiveCharacters) {
    struct Case {
        const char* mac;
        uint16_t hostId;
    };
    // The host ID is the decimal number formed by the leading digits of the first five characters:
    // "02D4E" gives 2, "A2D4E" gives 0 because it starts with a letter, "12345678" gives 12345,
    // and an empty field gives 0.
    const Case cases[] = {{"02D4E6", 2}, {"A2D4E6", 0}, {"12345678", 12345}, {"", 0}};
    OpenWindow();
    // No instrument to ask: the address is the MAC field's.
    Control<QCheckBox>(kIdSubModule)->setChecked(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mac);
        Operator op;
        Control<QLineEdit>(kIdMacAddress)->setText(c.mac);
        RunJob();
        EXPECT_EQ(Window().Settings().hostId, c.hostId);
        EXPECT_EQ(Window().Settings().relayId, 0);
        // Too few hex digits: the job opens no port and the summary says why.
        ASSERT_EQ(op.boxes.size(), 1u);
        EXPECT_EQ(op.boxes[0].caption, "INFORMATION");
        EXPECT_EQ(op.boxes[0].text, "Invalid MAC address!\n");
        EXPECT_EQ(op.boxes[0].icon, QMessageBox::Information);
    }
}

TEST_F(WindowTest, WithoutEngineeringModeTheLogTakesTheFileControlsRoom) {
    OpenWindow();
    CMainDlg& window = Window();
    // Without engineering mode, the log's top edge is where the file path field would be.
    const QRect log = Control(kIdLog)->geometry();
    EXPECT_EQ(log.top(), Control(kIdFilePath)->geometry().top());
    // A second window built directly with engineering mode on gives the full layout to compare
    // with.
    CMainDlg engineering(Sources());
    engineering.Settings().engineeringMode = true;
    engineering.show();
    const QRect full = engineering.Control(kIdLog)->geometry();
    EXPECT_EQ(log.left(), full.left());
    EXPECT_EQ(log.right(), full.right());
    EXPECT_EQ(log.bottom(), full.bottom());
    EXPECT_LT(log.top(), full.top());
    engineering.hide();

    // Hidden, yet Start still reads the checked Sub Module box and the job the option text.
    EXPECT_TRUE(Control<QCheckBox>(kIdSubModule)->isChecked());
    // The hidden fields still hold their defaults: the option string and the MAC prefix.
    EXPECT_EQ(window.GetControlText(kIdOptions), " -ERASE -CHECKCRC -VERIFY");
    EXPECT_EQ(window.GetControlText(kIdMacAddress), "02D4E6");
    // The setting is cleared before the job, so it only reads true afterwards if Start has read
    // the checked box back.
    window.Settings().subModule = false;
    Operator op;
    RunJob();
    EXPECT_TRUE(window.Settings().subModule);
}

TEST_F(WindowTest, UseRelayIsCheckedOnlyWithRelaysAndTheSavedChoice) {
    struct Case {
        bool relays;
        int useRelay;
        bool checked;
    };
    // The box is checked only when relay.bin lists relays and config.ini saved Use Relay=1. The
    // level-1 list then holds the one relay, and stays enabled only while the box is checked.
    const Case cases[] = {{true, 1, true}, {true, 0, false}, {false, 1, false}, {false, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.relays) + " " + std::to_string(c.useRelay));
        // An empty relay.bin means the station has no relays.
        WriteFile("relay.bin", c.relays
                                   ? "[Summary]\nRelayAmount=1\n[Relay1]\nName=Box\nRelayType=1\n"
                                     "TotalPort=2\n"
                                   : "");
        WriteFile("config.ini",
                  "[Basic Information]\nUse Relay=" + std::to_string(c.useRelay) + "\n");
        OpenWindow();
        EXPECT_EQ(Control<QCheckBox>(kIdUseRelay)->isChecked(), c.checked);
        EXPECT_EQ(Control(kIdRelayLevel1)->isEnabled(), c.checked);
        EXPECT_EQ(Control<QComboBox>(kIdRelayLevel1)->count(), c.relays ? 1 : 0);
        CloseWindow();
        // Without a Start the saved choice is written back as it was read.
        EXPECT_EQ(ConfigValue("Basic Information", "Use Relay"), std::to_string(c.useRelay));
    }
}

TEST_F(WindowTest, SettingsFilesThatDoNotReadPlainlyAreNamedInTheLog) {
    // config.ini in UTF-16LE without a byte-order mark; relay.bin cut inside its last line.
    std::string utf16;
    // Each ASCII byte is followed by a zero byte, which gives UTF-16LE text with no byte-order
    // mark in front.
    for (char c : std::string_view("[Basic Information]\r\nCOM Port=3\r\n")) {
        utf16.push_back(c);
        utf16.push_back('\0');
    }
    WriteFile("config.ini", utf16);
    // The cut-off fifth line, "RelayTy", is neither a section nor a key=value line.
    WriteFile("relay.bin", "[Summary]\nRelayAmount=1\n[Relay1]\nName=Box\nRelayTy");
    AddPorts({3, 4});
    OpenWindow();
    const std::string log = LogText().toStdString();
    EXPECT_NE(log.find((root_ / "config.ini").string() + ": no byte-order mark: read as UTF-16LE"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find((root_ / "relay.bin").string() +
                       ": line 5 is neither a [section] nor a key=value line: skipped"),
              std::string::npos)
        << log;
    EXPECT_EQ(Control<QComboBox>(kIdComPort)->currentText(), "3");
    // The relay is still listed even though its RelayType line is lost.
    EXPECT_EQ(Control<QComboBox>(kIdRelayLevel1)->count(), 1);
    CloseWindow();
    // Written back as it was found, UTF-16 without a byte-order mark.
    std::ifstream in(root_ / "config.ini", std::ios::binary);
    const std::string written{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Only the start of the file is compared, since the window may write more keys after the ones
    // it read.
    EXPECT_EQ(written.substr(0, utf16.size()), utf16);
    EXPECT_EQ(ConfigValue("Basic Information", "COM Port"), "3");
}

// Relay 1 is a cradle; relays 2 and 4 speak RCS revision 1, relay 3 does not.
constexpr std::string_view kCradleBench =
    "[Summary]\nRelayAmount=4\n"
    "[Relay1]\nName=Cradle\nRelayType=2\nTotalPort=1\n"
    "[Relay2]\nName=Left\nRelayType=1\nTotalPort=2\nRCS_VER=1\n"
    "[Relay3]\nName=Old\nRelayType=1\nTotalPort=1\n"
    "[Relay4]\nName=Right\nRelayType=1\nTotalPort=3\nRCS_VER=1\nUnit3_Name=Far\n";

TEST_F(WindowTest, CradleOffersTheRelaysInsideItAndAnEmptyItem) {
    WriteFile("relay.bin", kCradleBench);
    WriteFile(
        "config.ini",
        "[Basic Information]\nUse Relay=1\n[Summary]\nPrevRelay1=1\nPrevRelay2=4\nPrevRelay3=3\n");
    OpenWindow();
    auto* level1 = Control<QComboBox>(kIdRelayLevel1);
    auto* level2 = Control<QComboBox>(kIdRelayLevel2);
    auto* level3 = Control<QComboBox>(kIdRelayLevel3);
    // Level 1 lists all four relays, each shown as a two-digit number, two spaces and the relay's
    // name.
    ASSERT_EQ(level1->count(), 4);
    EXPECT_EQ(level1->itemText(0), "01  Cradle");
    EXPECT_EQ(level1->currentIndex(), 0);
    // Inside the cradle only the RCS revision 1 relays, 2 and 4, are offered, followed by an empty
    // item; relay 3 is left out.
    ASSERT_EQ(level2->count(), 3);
    EXPECT_EQ(level2->itemText(0), "02  Left");
    EXPECT_EQ(level2->itemText(1), "04  Right");
    EXPECT_EQ(level2->itemText(2), "");
    // The saved path is restored: relay 4 inside the cradle, its port 3.
    EXPECT_EQ(level2->currentIndex(), 1);
    // Relay 4 has three ports. Port 3 shows its Unit3_Name, "Far", in place of a default name.
    ASSERT_EQ(level3->count(), 3);
    EXPECT_EQ(level3->currentText(), "Far");
    // The selection is stored as pairs of level and value; level 4 holds -1 because no sub-relay
    // is chosen there.
    EXPECT_EQ(Window().Settings().linkSelection, (LinkSelection{{1, 1}, {2, 4}, {3, 3}, {4, -1}}));

    // Choosing the empty item clears the levels behind it.
    level2->setCurrentIndex(2);
    // The handler is called directly, so the change is applied before the checks below.
    Window().Relays().OnLevel2();
    EXPECT_EQ(level3->count(), 0);
    EXPECT_EQ(Control<QComboBox>(kIdRelayLevel4)->count(), 0);
    EXPECT_EQ(Window().Settings().linkSelection.at(2), -1);
    EXPECT_FALSE(level3->isEnabled());
}

TEST_F(WindowTest, SubRelayLevelsFollowTheChosenPorts) {
    // Section Relay1_2 is the sub-relay on port 2 of relay 1, and Relay1_2_3 is the one on its
    // port 3. Ports with no name show as UnitNN.
    WriteFile("relay.bin",
              "[Summary]\nRelayAmount=1\n[Relay1]\nName=Rack\nRelayType=1\nTotalPort=2\n"
              "[Relay1_2]\nTotalPort=3\n[Relay1_2_3]\nTotalPort=2\nUnit2_Name=Module\n");
    WriteFile("config.ini",
              "[Basic Information]\nUse Relay=1\n[Summary]\nPrevRelay1=1\nPrevRelay2=2\n"
              "PrevRelay3=3\nPrevRelay4=2\n");
    OpenWindow();
    EXPECT_EQ(Control<QComboBox>(kIdRelayLevel2)->currentText(), "Unit02");
    EXPECT_EQ(Control<QComboBox>(kIdRelayLevel3)->currentText(), "Unit03");
    EXPECT_EQ(Control<QComboBox>(kIdRelayLevel4)->currentText(), "Module");
    // Port 1 of the relay has no sub-relay: levels 3 and 4 empty out.
    Control<QComboBox>(kIdRelayLevel2)->setCurrentIndex(0);
    // There is no Relay1_1 section, so choosing port 1 leaves nothing to offer at levels 3 and 4.
    Window().Relays().OnLevel2();
    EXPECT_EQ(Control<QComboBox>(kIdRelayLevel3)->count(), 0);
    EXPECT_EQ(Control<QComboBox>(kIdRelayLevel4)->count(), 0);
    CloseWindow();
    EXPECT_EQ(ConfigValue("Basic Information", "Use Relay"), "1");
    EXPECT_EQ(ConfigValue("Summary", "PrevRelay1"), "1");
    // PrevRelay2 is saved as 1, the port chosen last rather than the one that was restored.
    EXPECT_EQ(ConfigValue("Summary", "PrevRelay2"), "1");
}

TEST_F(WindowTest, JobDoneShowsWhatDidNotComplete) {
    struct Case {
        int32_t result;
        int32_t done;
        int code;
        const char* caption;  // "" for no box
        const char* text;
    };
    // Code 0 reports the unit's result: a box only when it is not done, with -1 shown as N/A. Code
    // 99 shows no box even for a failed unit. The other codes show an ERROR box whatever the
    // unit's state, with 150 falling back to the unknown-error text.
    const Case cases[] = {
        {0, 1, 0, "", ""},
        {16, 0, 0, "INFORMATION", "CODE[16]: Failed to cancel all devices selection.\n"},
        {-1, 0, 0, "INFORMATION", "N/A\n"},
        {26, 0, 0, "INFORMATION", "Invalid MAC address!\n"},
        {16, 0, 99, "", ""},
        {0, 1, 4, "ERROR", "CODE[4]: Failed to open COM port."},
        {0, 1, 15, "ERROR", "CODE[15]: Failed to switch the relay to command mode."},
        {0, 1, 150, "ERROR", "CODE[150]: Unknown error occured."},
    };
    OpenWindow();
    for (const Case& c : cases) {
        // The trace packs both numbers together, so code 4 with result 0 reads 4000, and code 0
        // with result -1 reads -1.
        SCOPED_TRACE(c.code * 1000 + c.result);
        Operator op;
        CFirmware& unit = Window().Settings().unitTable[0];
        unit.result = c.result;
        unit.done = c.done;
        // The controls are disabled first, so Start becoming enabled again marks that the job-done
        // message has been handled.
        Window().DisableControlsForJob();
        Window().PostJobDone(c.code);
        ASSERT_TRUE(WaitUntil([&] { return Control(kIdStart)->isEnabled(); }));
        if (*c.caption == '\0') {
            EXPECT_TRUE(op.boxes.empty());
            continue;
        }
        ASSERT_EQ(op.boxes.size(), 1u);
        EXPECT_EQ(op.boxes[0].caption, c.caption);
        EXPECT_EQ(op.boxes[0].text, c.text);
    }
}

TEST_F(WindowTest, LogKeepsEverythingAppendedFromAnyThread) {
    OpenWindow();
    CMainDlg& window = Window();
    // 50000 characters in chunks: the limit grows in steps and nothing is cut.
    const std::string chunk = std::string(999, 'x') + "\n";
    bool finished = false;
    std::thread job([&] {
        // Every call here runs on a thread other than the GUI thread.
        window.ClearLog();
        for (int i = 0; i < 50; ++i) window.AppendLog(chunk);
        // A CR LF pair split over two appends is one line break.
        window.AppendLog("Try to open COM port by APP's baudrate...");
        window.AppendLog("Succeeded!\r");
        window.AppendLog("\ndone");
        window.SetProgressRange(1000);
        window.SetProgressPos(70);
        window.SetElapsedText(12);
        window.PostJobDone(99);
        finished = true;  // written before the job-done message is handled
    });
    // The elapsed label reads "12 s" only once the GUI thread has handled what the job thread
    // sent.
    ASSERT_TRUE(WaitUntil([&] { return window.GetControlText(kIdElapsed) == "12 s"; }));
    job.join();
    // The flag is read only after join(), so reading it does not race with the thread that writes
    // it.
    EXPECT_TRUE(finished);
    const QString log = LogText();
    EXPECT_EQ(log.count(QLatin1Char('x')), 50 * 999);
    EXPECT_TRUE(log.endsWith("x\nTry to open COM port by APP's baudrate...Succeeded!\ndone"));
    EXPECT_EQ(window.LogLimit(), 52767u);  // 32767 grown by two steps of 10000
    // The progress bar and the elapsed label are kept up to date while hidden.
    EXPECT_FALSE(Control(kIdProgress)->isVisible());
    EXPECT_EQ(Control<QProgressBar>(kIdProgress)->maximum(), 1000);
    EXPECT_EQ(Control<QProgressBar>(kIdProgress)->value(), 70);
}

TEST_F(WindowTest, EnterInTheMacFieldStartsAndNeverCloses) {
    OpenWindow();
    Control<QCheckBox>(kIdSubModule)->setChecked(false);  // the address is the MAC field's
    auto* mac = Control<QLineEdit>(kIdMacAddress);
    mac->setFocus();
    Operator op;
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(mac, &enter);
    ASSERT_TRUE(WaitUntil([&] { return op.boxes.size() == 1; }));
    // The default MAC field holds only a prefix, so the job started by Enter ends at once with
    // this box.
    EXPECT_EQ(op.boxes[0].text, "Invalid MAC address!\n");
    EXPECT_TRUE(Window().isVisible());
    EXPECT_FALSE(Window().JobRunning());
}

// Enter anywhere in the window starts the job with the MAC field's address, as a scanner's
// Enter does; it never closes the window.
TEST_F(WindowTest, EnterNeverClosesTheWindowFromAnyControl) {
    struct Case {
        int id;
        bool starts;  // Enter presses Start
    };
    const Case cases[] = {
        {kIdComPort, true},   {kIdLog, true},        {kIdFilePath, true}, {kIdOptions, true},
        {kIdSubModule, true}, {kIdMacAddress, true}, {kIdStart, true},
    };
    AddPorts({1});
    // The -p tail shows the file controls, so they can take focus and receive Enter.
    CMainDlg& window = OpenWindow("-p");
    for (const Case& c : cases) {
        for (const auto& [key, modifiers] :
             {std::pair{Qt::Key_Return, Qt::NoModifier}, {Qt::Key_Enter, Qt::KeypadModifier}}) {
            SCOPED_TRACE(std::to_string(c.id) + (key == Qt::Key_Enter ? " keypad" : ""));
            QWidget* control = Control(c.id);
            ASSERT_TRUE(control->isEnabled() && control->isVisible());
            // A new label (one character) in the MAC field, as Return alone starts nothing
            // after a unit, once the window takes keys again after the last unit's box.
            ASSERT_TRUE(WaitUntil([&] { return !window.KeysHeldBack(); }));
            QKeyEvent digit(QEvent::KeyPress, Qt::Key_0, Qt::NoModifier, QStringLiteral("0"));
            QApplication::sendEvent(Control(kIdMacAddress), &digit);
            control->setFocus();
            Operator op;
            QKeyEvent enter(QEvent::KeyPress, key, modifiers);
            QApplication::sendEvent(control, &enter);
            ASSERT_TRUE(window.isVisible());
            // The job counts as running as soon as the key event has been sent.
            EXPECT_EQ(window.JobRunning(), c.starts);
            ASSERT_TRUE(WaitUntil([&] { return !window.JobRunning(); }));
            // The MAC field holds only the prefix: a job that starts ends at once with that.
            EXPECT_EQ(op.boxes.size(), c.starts ? 1u : 0u);
            EXPECT_TRUE(window.isVisible());
        }
    }
}

TEST_F(WindowTest, EscapeAndTheCloseBoxCloseTheIdleWindow) {
    for (const bool escape : {true, false}) {
        SCOPED_TRACE(escape ? "Escape" : "close box");
        CMainDlg& window = OpenWindow();
        if (escape) {
            // Escape is sent to the log, not to the dialog itself, so the key has to reach the
            // window from a child control.
            QKeyEvent key(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QApplication::sendEvent(window.Control(kIdLog), &key);
        } else {
            window.close();
        }
        EXPECT_FALSE(window.isVisible());
        // The session is reset on each pass, so the next pass opens a new window.
        CloseWindow();
    }
}

TEST_F(WindowTest, LongLogLinesCanBeReadToTheirEnd) {
    QString words;
    // Forty words of ten characters ("reason00, " and so on) make 400 characters; the path is 16
    // characters plus 384, also 400.
    for (int i = 0; i < 40; ++i) words += QStringLiteral("reason%1, ").arg(i, 2, 10, QChar('0'));
    const QString path = QStringLiteral("/var/lib/Tamsel/") + QString(384, QChar('x'));
    OpenWindow();
    auto* log = Control<QPlainTextEdit>(kIdLog);
    for (const QString& reason : {words, path}) {
        SCOPED_TRACE(reason.left(20).toStdString());
        ASSERT_EQ(reason.size(), 400);
        Window().ClearLog();
        Window().AppendLog("Try to open COM port by APP's baudrate...Failed!\r\n" +
                           reason.toStdString() + "\r\nnext line\r\n");

        // Every line of the reason fits in what the operator can bring into view: the visible
        // width, plus the horizontal scroll bar's range when the log has one.
        QScrollBar* sideways = log->horizontalScrollBar();
        // What can be brought into view is the viewport's width, plus the scroll bar's range when
        // the scroll bar is shown.
        const int reachable =
            log->viewport()->width() + (sideways->isVisible() ? sideways->maximum() : 0);
        // Block 0 is the "Try to open" line, so block 1 holds the reason; the CR LF pairs split
        // the text into blocks.
        const QTextBlock block = log->document()->findBlockByNumber(1);
        ASSERT_EQ(block.text(), reason);
        log->document()->documentLayout()->blockBoundingRect(block);  // lays the block out
        const QTextLayout* layout = block.layout();
        ASSERT_GT(layout->lineCount(), 0);
        // The document margin sits on both sides of every line, so it is counted twice.
        const qreal margins = 2 * log->document()->documentMargin();
        for (int i = 0; i < layout->lineCount(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_LE(layout->lineAt(i).naturalTextWidth() + margins, reachable);
        }
        Window().grab().save(ScreenshotPath("window-long-log-line.png"));
    }
}

TEST_F(WindowTest, OpenOffersConfigurationSourcesWhateverTheCaseOfTheirNames) {
    // Both spellings of the .cgs extension are offered; the .txt file is not.
    for (const char* name : {"a.CGS", "b.cgs", "c.txt"}) WriteFile(name, "");
    OpenWindow("-p");
    Operator op;
    op.fileToChoose = QString::fromStdString((root_ / "a.CGS").string());
    Window().OnOpen();
    EXPECT_EQ(Control<QLineEdit>(kIdFilePath)->text(), op.fileToChoose);

    // The next Open starts where the last one ended.
    QStringList listed;
    // This runs while the second Open dialog is showing; it reads what the dialog's list view
    // offers.
    op.onFileDialog = [&](QFileDialog& dialog) {
        auto* view = dialog.findChild<QAbstractItemView*>("listView");
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(dialog.directory().absolutePath().toStdString(), root_.string());
        // The list fills in after the dialog opens, so the check waits for at least two rows.
        WaitUntil([&] { return view->model()->rowCount(view->rootIndex()) >= 2; },
                  std::chrono::seconds(10));
        for (int row = 0; row < view->model()->rowCount(view->rootIndex()); ++row) {
            const QModelIndex item = view->model()->index(row, 0, view->rootIndex());
            const QString name = item.data().toString();
            if (item.flags() & Qt::ItemIsEnabled &&
                fs::is_regular_file(root_ / name.toStdString())) {
                listed << name;
            }
        }
    };
    // An empty choice makes the dialog cancel, so the path from the first Open must stay as it
    // was.
    op.fileToChoose.clear();  // cancelled: the path stays
    Window().OnOpen();
    listed.sort();
    EXPECT_EQ(listed, (QStringList{"a.CGS", "b.cgs"}));
    EXPECT_EQ(op.fileDialogs, 2);
    EXPECT_TRUE(Control<QLineEdit>(kIdFilePath)->text().endsWith("a.CGS"));
}

// A station that cannot program any unit (here working folders other users may change) says
// so on the band as the window opens, with the fix, and keeps Start off until it is mended.
TEST_F(WindowTest, StationThatCannotProgramAnyUnitSaysSoBeforeStart) {
    const fs::path folders = root_ / "data" / "Tamsel";
    fs::create_directories(folders);
    // Mode 0777 lets other users write to the folder, which the band reports with a chmod command
    // that mends it.
    fs::permissions(folders, fs::perms(0777));
    OpenWindow();
    const VerdictBand& band = *Window().Band();
    EXPECT_EQ(band.Word(), "NOT READY");
    EXPECT_EQ(band.Detail().toStdString(),
              "The working folders cannot be used: " + folders.string() +
                  " can be changed by other users (mode 777); allow only its owner to write to "
                  "it (chmod go-w " +
                  folders.string() + ")");
    EXPECT_FALSE(Control(kIdStart)->isEnabled());

    fs::permissions(folders, fs::perms(0755));
    // The band is updated by polling, so after the folder is changed the test waits for READY
    // instead of checking at once.
    EXPECT_TRUE(WaitUntil([&] { return band.Word() == "READY"; }));
    EXPECT_TRUE(Control(kIdStart)->isEnabled());
    EXPECT_TRUE(LogText().endsWith("The station can program units again.\n"))
        << LogText().toStdString();
}

TEST_F(WindowTest, SystemMenuOpensTheAboutBox) {
    OpenWindow();
    QAction* about = nullptr;
    for (QAction* action : Window().SystemMenu()->actions()) {
        if (action->text() == "&About Tamsel") about = action;
    }
    ASSERT_NE(about, nullptr);
    QString caption, text;
    // The timer fires once the About box is the active modal widget. It reads the box's caption
    // and text, then presses OK so that trigger() returns.
    QTimer::singleShot(0, [&] {
        auto* box = dynamic_cast<CAboutDlg*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        caption = box->windowTitle();
        text = box->findChild<QLabel*>("aboutText")->text();
        box->grab().save(ScreenshotPath("about.png"));
        box->findChild<QPushButton*>("aboutOk")->click();
    });
    about->trigger();
    EXPECT_EQ(caption, "About Tamsel");
    EXPECT_EQ(text, "Tamsel V1.0.6");
}

}  // namespace
}  // namespace tamsel::test
