// Whole jobs run from the window's Start button against the simulated bench, as an operator
// runs them: the log, the controls during the job, the summary box, and screenshots of each.
#include <signal.h>

#include <QAction>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <map>
#include <sstream>

#include "job/station.h"
#include "rcs/rcs_wrapper.h"
#include "record/production_record.h"
#include "sim/hci_device.h"
#include "tests/app/window_fixture.h"
#include "tests/meter_bench.h"
#include "tests/module_address.h"
#include "tests/record/pg_server.h"
#include "tests/running_program.h"

namespace tamsel::test {
namespace {

class JobWindowTest : public WindowFixture {
  protected:
    // The device address the simulated module holds in its written image.
    std::string ModuleAddress() { return ModuleAddressOn(*bench_); }
    // EEPROM bytes the module at the end of the bench has taken.
    size_t ModuleBytesWritten() {
        return bench_->WithDevice(bench_->DeviceCount() - 1, [](sim::SimDevice& device) {
            return dynamic_cast<sim::HciDevice&>(device).Module().BytesWritten();
        });
    }
    std::string PortSwitch() { return "-c" + std::to_string(bench_->ComNumber()); }

    // The desktop activates the window when it is shown and again when a box over it closes;
    // on the offscreen platform the test does.
    bool Activate(CMainDlg& window) {
        window.activateWindow();
        return WaitUntil([&] { return QApplication::activeWindow() == &window; });
    }

    // A barcode scanner: it types into whatever has the keyboard focus and ends with Enter.
    // As an operator does, it scans once the window takes keys again after a box.
    void Scan(const QString& text) {
        ASSERT_TRUE(WaitUntil([&] { return !Window().KeysHeldBack(); }));
        QWidget* focus = QApplication::focusWidget();
        ASSERT_NE(focus, nullptr);
        for (const QChar c : text) {
            QKeyEvent key(QEvent::KeyPress, c.unicode(), Qt::NoModifier, QString(c));
            QApplication::sendEvent(focus, &key);
        }
        QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(focus, &enter);
    }
};

TEST_F(JobWindowTest, WholeJobFromStartProgramsTheModule) {
    StartBench(sim::DefaultBench());
    WriteFile("relay.bin", kMeterRelayBin);
    CMainDlg& window = OpenWindow(PortSwitch());
    window.grab().save(ScreenshotPath("window-idle.png"));
    Operator op;

    Control<QAbstractButton>(kIdStart)->click();
    EXPECT_TRUE(window.JobRunning());
    for (int id : {kIdStart, kIdComPort, kIdMacAddress, kIdUseRelay, kIdSubModule}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(Control(id)->isEnabled());
    }
    EXPECT_FALSE(window.CloseAction()->isEnabled());
    ASSERT_TRUE(WaitUntil([&] { return LogText().contains("Setup relay Meter."); }))
        << LogText().toStdString();
    window.grab().save(ScreenshotPath("window-job.png"));
    ASSERT_TRUE(WaitUntil([&] { return !window.JobRunning(); }));
    window.grab().save(ScreenshotPath("window-done.png"));

    EXPECT_TRUE(op.boxes.empty()) << op.boxes.front().text.toStdString();
    EXPECT_TRUE(LogText().startsWith(
        "Try to open COM port by APP's baudrate...Succeeded!\nSetup relay Meter.\n"))
        << LogText().toStdString();
    // The instrument knew the module's address: the MAC field shows it and it was written.
    EXPECT_EQ(window.GetControlText(kIdMacAddress), "02D4E6A1B2C3");
    EXPECT_EQ(ModuleAddress(), "02D4E6A1B2C3");
    EXPECT_EQ(window.Settings().unitTable.at(0).done, 1);
    EXPECT_EQ(Control<QProgressBar>(kIdProgress)->value(), 1000);
    EXPECT_TRUE(Control(kIdStart)->isEnabled());
    EXPECT_FALSE(Control(kIdComPort)->isEnabled());  // -c keeps it disabled
    EXPECT_TRUE(window.CloseAction()->isEnabled());
}

TEST_F(JobWindowTest, RelayThatRefusesGivesTheSummaryBox) {
    StartBench(sim::DefaultBench());
    WriteFile("relay.bin", kMeterRelayBin);
    ASSERT_TRUE(bench_->InjectFault(0, rcs::kSelectDevice, sim::FaultKind::Refusal, -1));
    OpenWindow(PortSwitch());
    Operator op;
    op.screenshotOfNextBox = ScreenshotPath("summary-box.png");
    RunJob();
    ASSERT_EQ(op.boxes.size(), 1u);
    EXPECT_EQ(op.boxes[0].caption, "INFORMATION");
    EXPECT_EQ(op.boxes[0].text, "CODE[16]: Failed to cancel all devices selection.\n");
    EXPECT_EQ(op.boxes[0].icon, QMessageBox::Information);
    EXPECT_TRUE(ModuleAddress().empty());
}

// A firmware file that cannot be used ends the unit at Start: the box names the file and why,
// nothing crossed the line to the bench, and the module holds nothing.
TEST_F(JobWindowTest, FirmwareFileThatCannotBeUsedEndsTheUnitBeforeTheBench) {
    StartBench(sim::DefaultBench());
    WriteFile("relay.bin", kMeterRelayBin);
    WriteFile("garbage.CGS", "not a configuration source\n");
    fs::create_directory(root_ / "folder.CGS");
    const std::string garbage = (root_ / "garbage.CGS").string();
    const std::pair<std::string, std::string> cases[] = {
        {(root_ / "missing.CGS").string(), "no such file"},
        {(root_ / "folder.CGS").string(), "it is a folder, not a file"},
        {garbage, "the image generator refused it (cgs: error: " + garbage +
                      ", line 1: the first line must be DEFINITION <definition file>)"},
    };
    OpenWindow("-p " + PortSwitch());
    for (const auto& [path, reason] : cases) {
        SCOPED_TRACE(path);
        Control<QLineEdit>(kIdFilePath)->setText(QString::fromStdString(path));
        Operator op;
        RunJob();
        ASSERT_EQ(op.boxes.size(), 1u);
        EXPECT_EQ(op.boxes[0].text.toStdString(),
                  "CODE[29]: The firmware file cannot be used: " + path + ": " + reason + "\n");
        EXPECT_TRUE(LogText().contains(
            QString::fromStdString("The firmware file " + path + " cannot be used: " + reason)))
            << LogText().toStdString();
        EXPECT_TRUE(bench_->Transfers(0).empty());
        EXPECT_EQ(ModuleBytesWritten(), 0u);
    }
}

TEST_F(JobWindowTest, DuringAJobTheWindowStaysAndOpenChangesTheFileTheJobUses) {
    StartBench("module BLE\n");
    WriteFile("broken.CGS", "not a configuration source\n");
    const QString chosen = QString::fromStdString((root_ / "broken.CGS").string());
    CMainDlg& window = OpenWindow("-p " + PortSwitch());
    Control<QLineEdit>(kIdMacAddress)->setText("0A1B2C3D4E5F");
    Operator op;
    op.fileToChoose = chosen;
    bool duringJob = false;
    op.onBox = [&](QMessageBox& box) {
        // The job waits in its test-board prompt.
        if (box.text() != "Please reset test board!" || duringJob) return;
        duringJob = true;
        EXPECT_TRUE(window.JobRunning());
        EXPECT_FALSE(window.CloseAction()->isEnabled());
        window.close();
        window.reject();
        window.accept();
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(&window, &escape);
        EXPECT_TRUE(window.isVisible());

        // The elapsed label is the difference of two wall-clock readings.
        window.Settings().jobStartTime -= 3600;
        EXPECT_TRUE(WaitUntil([&] {
            return Control<QLabel>(kIdElapsed)->text().section(' ', 0, 0).toInt() >= 3600;
        }));
        EXPECT_TRUE(Control<QLabel>(kIdElapsed)->text().endsWith(" s"));

        EXPECT_TRUE(Control(kIdOpen)->isEnabled());
        window.OnOpen();
        EXPECT_EQ(Control<QLineEdit>(kIdFilePath)->text(), chosen);
    };
    RunJob();
    ASSERT_TRUE(duringJob);
    EXPECT_EQ(op.fileDialogs, 1);
    EXPECT_EQ(op.fileDialogFilter, "CGS Files(*.CGS)");
    ASSERT_GE(op.boxes.size(), 2u);
    EXPECT_EQ(op.boxes.front().caption, "ERROR");
    EXPECT_EQ(op.boxes.front().icon, QMessageBox::Information);
    // The download used the chosen source, which the generator refused.
    EXPECT_TRUE(LogText().contains("line 1: the first line must be DEFINITION"))
        << LogText().toStdString();
    EXPECT_EQ(op.boxes.back().caption, "INFORMATION");
    EXPECT_TRUE(op.boxes.back().text.startsWith("CODE[12]: Failed to upgrade firmware."));
    EXPECT_TRUE(window.isVisible());
}

TEST_F(JobWindowTest, ScannerGoesUnitAfterUnitWhateverTheLastJobDid) {
    enum class Bench { Healthy, RelayRefuses, Gone };
    struct Case {
        const char* scanned;
        Bench bench;
        const char* box;         // "" for none
        const char* programmed;  // the module's address afterwards
    };
    const Case cases[] = {
        {"02D4E6000001", Bench::Healthy, "", "02D4E6000001"},
        {"02D4E60002", Bench::Healthy, "Invalid MAC address!\n", "02D4E6000001"},
        {"02D4E6000003", Bench::RelayRefuses, "CODE[16]: Failed to cancel all devices selection.\n",
         "02D4E6000001"},
        {"02D4E6000004", Bench::Healthy, "", "02D4E6000004"},
        {"02D4E6000005", Bench::Gone, "CODE[4]: Failed to open COM port.", "02D4E6000004"},
    };
    // COM99 has no device of its own: once the bench is gone, it cannot be opened.
    StartBench(MeterBench(""), 99);  // the address comes from the MAC field
    WriteFile("relay.bin", kMeterRelayBin);
    CMainDlg& window = OpenWindow(PortSwitch());
    ASSERT_TRUE(Activate(window));
    const auto* mac = Control<QLineEdit>(kIdMacAddress);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scanned);
        if (c.bench == Bench::RelayRefuses) {
            ASSERT_TRUE(bench_->InjectFault(0, rcs::kSelectDevice, sim::FaultKind::Refusal));
        }
        if (c.bench == Bench::Gone) bench_->Stop();
        Operator op;
        Scan(c.scanned);
        ASSERT_TRUE(window.isVisible());
        ASSERT_TRUE(window.JobRunning());
        ASSERT_TRUE(WaitUntil([&] { return !window.JobRunning(); }));
        ASSERT_TRUE(Activate(window));

        if (*c.box == '\0') {
            EXPECT_TRUE(op.boxes.empty()) << op.boxes.front().text.toStdString();
        } else {
            ASSERT_EQ(op.boxes.size(), 1u);
            EXPECT_EQ(op.boxes[0].text.toStdString(), c.box);
        }
        EXPECT_EQ(ModuleAddress(), c.programmed);
        // The next scan replaces the whole field.
        const QWidget* focus = QApplication::focusWidget();
        EXPECT_EQ(focus ? focus->objectName().toStdString() : "none", "control1016");
        EXPECT_EQ(mac->selectedText().toStdString(), mac->text().toStdString());
        EXPECT_TRUE(window.isVisible());
    }
}

TEST_F(JobWindowTest, RelayFailureAfterAGoodUnitIsNotCountedAsDone) {
    StartBench(sim::DefaultBench());
    WriteFile("relay.bin", kMeterRelayBin);
    CMainDlg& window = OpenWindow(PortSwitch());
    Operator op;
    RunJob();
    ASSERT_TRUE(op.boxes.empty()) << op.boxes.front().text.toStdString();
    ASSERT_EQ(window.Settings().unitTable.at(0).done, 1);

    // The next unit's relay refuses its set-up: that unit was not programmed. (The instrument
    // reports the same address again, which the operator agrees to program again.)
    ASSERT_TRUE(bench_->InjectFault(0, rcs::kSelectDevice, sim::FaultKind::Refusal));
    op.answer = QMessageBox::Yes;
    RunJob();
    ASSERT_EQ(op.boxes.size(), 2u);
    EXPECT_EQ(op.boxes[1].caption, "INFORMATION");
    EXPECT_EQ(op.boxes[1].text, "CODE[16]: Failed to cancel all devices selection.\n");
    EXPECT_EQ(window.Settings().unitTable.at(0).done, 0);
    EXPECT_EQ(window.Settings().unitTable.at(0).result, 16);
}

TEST_F(JobWindowTest, AddressProgrammedBeforeIsProgrammedAgainOnlyWhenTheOperatorSaysYes) {
    StartBench(sim::DefaultBench());
    WriteFile("relay.bin", kMeterRelayBin);
    CMainDlg& window = OpenWindow(PortSwitch());
    Operator op;
    RunJob();
    ASSERT_EQ(ModuleAddress(), "02D4E6A1B2C3");
    const size_t written = ModuleBytesWritten();
    ASSERT_TRUE(op.boxes.empty());

    // No: the unit is refused and the module is left alone.
    RunJob();
    ASSERT_EQ(op.boxes.size(), 2u);
    EXPECT_EQ(op.boxes[0].caption, "WARNING");
    EXPECT_EQ(op.boxes[0].icon, QMessageBox::Warning);
    EXPECT_TRUE(op.boxes[0].text.startsWith(
        "CODE[27]: MAC address already programmed.\n02D4E6A1B2C3: programmed by "))
        << op.boxes[0].text.toStdString();
    EXPECT_TRUE(op.boxes[0].text.endsWith(".\nProgram this module again (rework)?"));
    EXPECT_EQ(op.boxes[1].caption, "INFORMATION");
    EXPECT_EQ(op.boxes[1].text, "CODE[27]: MAC address already programmed.\n");
    EXPECT_FALSE(LogText().contains("Try to open COM port")) << LogText().toStdString();
    EXPECT_EQ(ModuleBytesWritten(), written);

    // Yes: reprogrammed for rework.
    op.answer = QMessageBox::Yes;
    RunJob();
    ASSERT_EQ(op.boxes.size(), 3u);
    EXPECT_EQ(window.Settings().unitTable.at(0).done, 1);
    EXPECT_GT(ModuleBytesWritten(), written);

    // One row per unit.
    const std::string csv = (root_ / "units.csv").string();
    size_t rows = 0;
    std::string error;
    ASSERT_TRUE(window.GetStation().record->ExportCsv(csv, "", rows, error)) << error;
    EXPECT_EQ(rows, 3u);
}

// A station whose environment names the line's record: the window writes its units there, as
// tamsel-cli does, so the address the window programmed is a duplicate for tamsel-cli.
TEST_F(JobWindowTest, WindowAndCommandLineOfOneEnvironmentShareTheRecord) {
    std::string connection;
    TAMSEL_PG_DATABASE(connection);
    const auto line = record::ProductionRecord::Create(connection, "");
    std::string done, error;
    ASSERT_TRUE(line->Setup(done, error)) << error;
    ::setenv("TAMSEL_RECORD", connection.c_str(), 1);
    StartBench(MeterBench("0A00000000C1"));
    WriteFile("relay.bin", kMeterRelayBin);
    CMainDlg& window = OpenWindow(PortSwitch());
    Operator op;
    RunJob();
    EXPECT_EQ(window.Settings().unitTable.at(0).done, 1) << LogText().toStdString();
    EXPECT_EQ(ModuleAddress(), "0A00000000C1");
    CloseWindow();

    RunningProgram cli({TAMSEL_CLI_PATH, "--com", std::to_string(bench_->ComNumber()),
                        "--relay-bin", (root_ / "relay.bin").string()},
                       root_ / "cli.err");
    std::string out;
    while (const std::optional<std::string> said = cli.NextLine()) out += *said;
    EXPECT_EQ(cli.Wait(), 27) << out;
    ::unsetenv("TAMSEL_RECORD");

    size_t rows = 0;
    ASSERT_TRUE(line->ExportCsv((root_ / "units.csv").string(), "", rows, error)) << error;
    EXPECT_EQ(rows, 2u);
    EXPECT_FALSE(fs::exists(root_ / "data" / "Quollworks" / "Tamsel" / "record.db"));
}

// Two operators at one PC, each with a window on a port of their own, press Start together: the
// jobs run at the same time, and each module gets its own address, from its own image in its
// own working folder, with its own row in the one production record.
TEST_F(JobWindowTest, TwoWindowsOnTwoPortsProgramTheirOwnModulesAtOnce) {
    const std::string macs[] = {"0A00000000A1", "0A00000000B2"};
    StartBench("pace on\n" + MeterBench(macs[0]));
    std::string error;
    sim::BenchOptions options;
    options.mapFolder = (root_ / "map").string();
    const std::unique_ptr<sim::Bench> second =
        sim::Bench::Start("pace on\n" + MeterBench(macs[1]), options, error);
    ASSERT_TRUE(second) << error;
    sim::Bench* benches[] = {bench_.get(), second.get()};
    WriteFile("relay.bin", kMeterRelayBin);

    // Each window in a process of its own (window_job_child.cpp): it says "ready", starts its
    // job on SIGUSR1 and reports what it shows when the job is over. The windows open one after
    // the other, as operators open them: a window lists the ports free when it opens, and a
    // port the other window is trying at that instant is not.
    std::vector<std::unique_ptr<RunningProgram>> windows;
    for (sim::Bench* bench : benches) {
        const std::string port = std::to_string(bench->ComNumber());
        windows.push_back(std::make_unique<RunningProgram>(
            std::vector<std::string>{WINDOW_JOB_CHILD, root_.string(), "-c" + port},
            root_ / ("window" + port + ".err")));
        ASSERT_EQ(windows.back()->NextLine(), "ready\n");
    }
    for (auto& window : windows) window->Signal(SIGUSR1);

    std::map<std::string, std::string> shown[2];
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(macs[i]);
        std::string lines;
        while (const std::optional<std::string> line = windows[i]->NextLine()) {
            lines += *line;
            std::istringstream fields(*line);
            std::string key, value;
            if (fields >> key >> value) shown[i][key] = value;
        }
        EXPECT_EQ(windows[i]->Wait(), 0);
        EXPECT_EQ(shown[i]["mac"], macs[i]) << lines;
        EXPECT_EQ(shown[i]["done"], "1") << lines;
        EXPECT_EQ(shown[i]["boxes"], "0") << lines;
        EXPECT_EQ(ModuleAddressOn(*benches[i]), macs[i]);
        // Its working folder held its own payloads and image, and nothing is left in it.
        const fs::path folder =
            root_ / "data" / "Tamsel" / ("COM" + std::to_string(benches[i]->ComNumber()));
        EXPECT_TRUE(fs::is_directory(folder));
        EXPECT_TRUE(fs::is_empty(folder));
    }
    // Each job was still running when the other began.
    const auto at = [&](size_t i, const char* key) { return std::stoll("0" + shown[i][key]); };
    EXPECT_LT(at(0, "started"), at(1, "ended"));
    EXPECT_LT(at(1, "started"), at(0, "ended"));

    const std::string csv = (root_ / "units.csv").string();
    const auto productionRecord = record::ProductionRecord::Create(
        "", (root_ / "data" / "Quollworks" / "Tamsel" / "record.db").string());
    size_t rows = 0;
    ASSERT_TRUE(productionRecord->ExportCsv(csv, "", rows, error)) << error;
    std::ifstream exported(csv);
    std::vector<std::string> units;
    std::string row;
    std::getline(exported, row);  // the header
    while (std::getline(exported, row)) {
        // Port and MAC, after the time and the station.
        std::istringstream fields(row);
        std::string time, station, port, mac;
        std::getline(fields, time, ',');
        std::getline(fields, station, ',');
        std::getline(fields, port, ',');
        std::getline(fields, mac, ',');
        units.push_back(port + " " + mac);
    }
    std::sort(units.begin(), units.end());
    std::vector<std::string> expected = {std::to_string(benches[0]->ComNumber()) + " " + macs[0],
                                         std::to_string(benches[1]->ComNumber()) + " " + macs[1]};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(units, expected);
}

}  // namespace
}  // namespace tamsel::test
