#include "app/main_dialog.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QFontDatabase>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScreen>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextOption>
#include <QThread>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>
#include <type_traits>

#include "app/about_dialog.h"
#include "app/box_wait.h"
#include "app/dialog_template.h"
#include "app/dialog_units.h"
#include "app/job_done_event.h"
#include "app/last_unit.h"
#include "app/pictures.h"
#include "app/relay_picker.h"
#include "app/scan_router.h"
#include "app/start_button.h"
#include "app/station_readiness.h"
#include "app/template_controls.h"
#include "app/text.h"
#include "app/unit_verdict.h"
#include "app/verdict_band.h"
#include "app/window_place.h"
#include "job/job.h"
#include "job/messages.h"
#include "job/settings.h"
#include "job/station_setup.h"
#include "platform/com_ports.h"
#include "platform/profile.h"
#include "platform/stop_signals.h"

namespace tamsel {
namespace {

// A multi-line edit's text limit before anything raises it.
constexpr size_t kDefaultLogLimit = 32767;
constexpr int kMaxComPorts = 256;
constexpr int kElapsedPeriodMs = 1000;
// The verdict band's height below the template's controls, in pixels.
constexpr int kBandHeight = 104;
// The least room for the list of the last units, in pixels.
constexpr int kRecentUnitsWidth = 280;
// Room for the window manager's border and title bar around a window.
constexpr int kFrameWidth = 16;
constexpr int kFrameHeight = 40;

QMessageBox::Icon BoxIcon(MessageIcon icon) {
    switch (icon) {
        case MessageIcon::Information:
            return QMessageBox::Information;
        case MessageIcon::Warning:
            return QMessageBox::Warning;
        case MessageIcon::Error:
            return QMessageBox::Critical;
    }
    return QMessageBox::NoIcon;
}

QString StartFailureText(int32_t code) {
    const char* text = "CODE[%1]: Unknown error occured.";
    if (code == 1) text = "CODE[%1]: RFP doesn't exist or cannot be opened.";
    if (code == 2) {
        text =
            "CODE[%1]: Failed to create temp file(s). \nCauses:\n1, Not enough authority.\n"
            "2, This RFP is not correct.";
    }
    if (code == kCodeThreadNotCreated) text = "CODE[%1]: Failed to create burning thread.";
    return QString::fromLatin1(text).arg(code);
}

const char kScanALabel[] = "Scan the next unit's label: Return alone starts nothing.";
const char kLateScan[] = "Scan ignored: it began while the window was busy";
const char kBoxScan[] = "Scan ignored: a box of this window has the keyboard; answer it first";
const char kAcknowledgeLastUnit[] =
    "Acknowledge the last unit first (Ctrl+O), once its module has been checked.";
const char kClosesAfterJob[] =
    "The window cannot close while a unit is being programmed; it can once the verdict shows.";
const char kClosesAfterBox[] = "The window cannot close while a box waits for its answer.";

int64_t SecondsSince1970() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

CMainDlg::CMainDlg(StationSources sources)
    : QDialog(nullptr), sources_(std::move(sources)), logLimit_(kDefaultLogLimit) {
    setWindowTitle(ToQString(kMainCaption));
    // A caption with the window menu, minimise and maximise boxes: the window can be enlarged
    // (maximised, for reading the band across the bench), never made smaller than its controls.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);
    setFont(QFont(ToQString(kDialogFontFamily), kDialogFontPoints));
    CreateControls();
    scanRouter_ = new ScanRouter(
        this, macEdit_, startButton_,
        {[this] { return jobRunning_; },
         [this] {
             if (startButton_->isEnabled()) startButton_->click();
         },
         [this] { OnScanRefused(); }, [this] { band_->ShowNote(QString::fromLatin1(kScanALabel)); },
         [this] {
             AppendLog(std::string(kLateScan) + "\r\n");
             band_->ShowNote(QString::fromLatin1(kLateScan) + '.');
         },
         [this] {
             Sound(SoundCue::Refused);
             AppendLog(std::string(kBoxScan) + "\r\n");
         }});
    connect(comPort_, &QComboBox::currentTextChanged, this, [this] { UpdateTitle(); });

    systemMenu_ = new QMenu(this);
    closeAction_ = systemMenu_->addAction(QStringLiteral("&Close"), this, [this] { close(); });
    systemMenu_->addSeparator();
    systemMenu_->addAction(QStringLiteral("&About Tamsel"), this, [this] {
        CAboutDlg about(this);
        about.exec();
    });
}

CMainDlg::~CMainDlg() {
    FinishCleanup();
    SaveSettings();
}

void CMainDlg::FinishCleanup() {
    if (!cleanup_.joinable()) return;
    // The clean-up shows its step through this window and waits until the window has: serve
    // those calls until it ends.
    while (!cleanupEnded_.load()) {
        QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    cleanup_.join();
}

void CMainDlg::CreateControls() {
    templateSize_ = MapDialogRect(BaseUnitsOf(font()), 0, 0, kMainWidthDu, kMainHeightDu).size();
    setMinimumSize(templateSize_.width(), templateSize_.height() + kBandHeight);
    resize(minimumSize());
    band_ = new VerdictBand(this);
    band_->setGeometry(0, templateSize_.height(), templateSize_.width(), kBandHeight);
    band_->SetCounters(counters_.Text());
    recentBox_ = new QGroupBox(this);
    recentBox_->setObjectName(QStringLiteral("recentUnits"));
    recentList_ = new QListWidget(recentBox_);
    recentList_->setFocusPolicy(Qt::NoFocus);
    recentList_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    (new QVBoxLayout(recentBox_))->addWidget(recentList_);
    recentBox_->hide();

    controls_ = BuildTemplateControls(*this);

    macEdit_ = static_cast<QLineEdit*>(controls_.at(kIdMacAddress));
    unitIdEdit_ = static_cast<QLineEdit*>(controls_.at(kIdUnitId));
    filePathEdit_ = static_cast<QLineEdit*>(controls_.at(kIdFilePath));
    optionsEdit_ = static_cast<QLineEdit*>(controls_.at(kIdOptions));
    startButton_ = static_cast<StartButton*>(controls_.at(kIdStart));
    useRelay_ = static_cast<QCheckBox*>(controls_.at(kIdUseRelay));
    subModule_ = static_cast<QCheckBox*>(controls_.at(kIdSubModule));
    comPort_ = static_cast<QComboBox*>(controls_.at(kIdComPort));
    log_ = static_cast<QPlainTextEdit*>(controls_.at(kIdLog));
    progress_ = static_cast<QProgressBar*>(controls_.at(kIdProgress));
    elapsed_ = static_cast<QLabel*>(controls_.at(kIdElapsed));

    connect(startButton_, &QPushButton::clicked, this, [this] { OnStart(); });
    connect(static_cast<QPushButton*>(controls_.at(kIdOpen)), &QPushButton::clicked, this,
            [this] { OnOpen(); });
    relays_ = new RelayPicker(this, Settings(), useRelay_,
                              {static_cast<QComboBox*>(controls_.at(kIdRelayLevel1)),
                               static_cast<QComboBox*>(controls_.at(kIdRelayLevel2)),
                               static_cast<QComboBox*>(controls_.at(kIdRelayLevel3)),
                               static_cast<QComboBox*>(controls_.at(kIdRelayLevel4))});
}

QWidget* CMainDlg::Control(int id) const {
    const auto it = controls_.find(id);
    return it == controls_.end() ? nullptr : it->second;
}

void CMainDlg::setVisible(bool visible) {
    const bool first = visible && !initialised_;
    if (first) {
        initialised_ = true;
        OnInitDialog();
    }
    QDialog::setVisible(visible);
    if (first) {
        // The prefix stays when the operator types the rest of the address. (Showing the
        // dialog selected the focused field's text.)
        macEdit_->deselect();
        macEdit_->end(false);
    }
}

void CMainDlg::OnInitDialog() {
    JobSettings& settings = Settings();
    place_ = std::make_unique<WindowPlace>();
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        move(PlaceInArea(place_->Number(), size() + QSize(kFrameWidth, kFrameHeight),
                         screen->availableGeometry()));
    }
    setWindowIcon(ApplicationIcon());

    if (!settings.engineeringMode) {
        // The log takes the room of the hidden file controls.
        QRect logPlace = log_->geometry();
        logPlace.setTop(filePathEdit_->geometry().top());
        log_->setGeometry(logPlace);
        for (int id :
             {kIdOptions, kIdFilePath, kIdOpen, kIdFilePathLabel, kIdOptionLabel, kIdSubModule}) {
            controls_.at(id)->hide();
        }
    }
    optionsEdit_->setText(ToQString(kDefaultDownloadOptions));
    subModule_->setChecked(true);
    LoadSettings();
    FillComPorts();
    counters_.KeepIn(ConfigIni(), comPort_->currentText().toInt());
    band_->SetCounters(counters_.Text());
    ShowRecent();
    macEdit_->setText(ToQString(kDefaultMacPrefix));
    ApplyInitialControlState();
    UpdateTitle();
    useRelay_->setChecked(
        ((settings.useRelay && settings.relayAmount != 0) || !settings.relaySelectEnabled) &&
        settings.relayAllowed && settings.relayListLoaded);
    relays_->OnUseRelayToggle();
    settings.unitTable[0] = DefaultUnit();
    readiness_ = new StationReadiness(
        ConfigIni(), [this](const QString& problems) { OnReadinessChanged(problems); }, this);
    readiness_->Check();
    ShowLastUnit();
}

std::string CMainDlg::ConfigIni() const {
    return sources_.configIni.empty() ? ConfigIniPath() : sources_.configIni;
}

void CMainDlg::ShowLastUnit() {
    lastUnit_ = std::make_unique<LastUnitFile>(ConfigIni(), comPort_->currentText().toInt());
    const std::optional<LastUnit> unit = lastUnit_->Read();
    if (!unit) return;
    const QString port = QStringLiteral("COM") + comPort_->currentText();
    const QString what =
        unit->word.isEmpty()
            ? QStringLiteral(
                  "The last unit on %1 (%2, started %3 UTC) has its outcome unknown: "
                  "the window ended during it. Check that module.")
                  .arg(port, unit->address, unit->started)
            : QStringLiteral(
                  "The last unit on %1 (%2, started %3 UTC) ended as the window "
                  "closed for a stop signal: %4")
                  .arg(port, unit->address, unit->started, unit->detail);
    band_->ShowLastUnit(unit->word, what + QStringLiteral("\nCtrl+O acknowledges it."));
    AppendLog(ToUtf8(what) + "\r\n");
    lastUnitShown_ = true;
}

void CMainDlg::OnReadinessChanged(const QString& problems) {
    if (problems.isEmpty()) {
        if (band_->CurrentState() == VerdictBand::State::NotReady) band_->ShowReady();
        if (!jobRunning_) startButton_->setEnabled(true);
        AppendLog("The station can program units again.\r\n");
        return;
    }
    band_->ShowNotReady(problems);
    startButton_->setEnabled(false);
    AppendLog(ToUtf8(problems) + "\r\n");
}

void CMainDlg::LoadSettings() {
    JobSettings& settings = Settings();
    const StationFiles files = ReadStationFiles(
        settings, ConfigIni(), sources_.relayBin.empty() ? RelayBinPath() : sources_.relayBin);
    for (const std::string& complaint : files.complaints) AppendLog(complaint + "\r\n");
    cues_->SetEnabled(SoundsEnabled(files.config));
    // Opened by the first job, which reports in its log when it cannot be.
    record_ = OpenStationRecord(files.config, {});
    station_.record = record_.get();
    relays_->Load();
}

void CMainDlg::SaveSettings() {
    const std::string path = sources_.configIni.empty() ? ConfigIniPath() : sources_.configIni;
    std::string error;
    if (!tamsel::SaveSettings(Settings(), path, &error))
        std::fprintf(stderr, "tamsel: config.ini not written: %s\n", error.c_str());
}

void CMainDlg::FillComPorts() {
    const ComMapSources sources = sources_.comPorts ? *sources_.comPorts : SystemComMapSources();
    std::vector<int> ports = EnumComPorts(kMaxComPorts, false, sources);
    // The station's own port stays its port while another program holds it (the download tool
    // of a station that was killed, still writing its module): the title, the shift's counters
    // and the last unit's note belong to it, and Start says whether the port is free by then.
    // Left out, another port whose number begins with the same digits would be taken instead.
    const int own = Settings().comPort;
    if (std::find(ports.begin(), ports.end(), own) == ports.end() &&
        !ComDevicePath(own, sources).empty()) {
        const ComDevice probe = OpenComDevice(own, sources);
        if (probe.fd >= 0) {
            CloseComDevice(probe.fd);
        } else {
            AppendLog(probe.error + "\r\n");
        }
        ports.insert(std::upper_bound(ports.begin(), ports.end(), own), own);
    }
    comPort_->clear();
    for (int port : ports) comPort_->addItem(QString::number(port));
    // The first port whose number begins with the chosen one's digits (COM1 finds COM10).
    comPort_->setCurrentIndex(
        comPort_->findText(QString::number(Settings().comPort), Qt::MatchStartsWith));
}

void CMainDlg::ApplyInitialControlState() {
    const JobSettings& settings = Settings();
    if (!settings.loadComPort) comPort_->setEnabled(false);
    relays_->ApplyInitialState();
    EnableControlsAfterJob();
}

void CMainDlg::DisableControlsForJob() {
    closeAction_->setEnabled(false);
    for (int id : {kIdStart, kIdComPort, kIdUseRelay, kIdRelayLevel2, kIdRelayLevel3, kIdMacAddress,
                   kIdUnitId, kIdRelayLevel1, kIdRelayLevel4, kIdSubModule}) {
        controls_.at(id)->setEnabled(false);
    }
    repaint();
}

void CMainDlg::EnableControlsAfterJob() {
    const JobSettings& settings = Settings();
    closeAction_->setEnabled(true);
    startButton_->setEnabled(!readiness_ || readiness_->Ready());
    if (settings.loadComPort) comPort_->setEnabled(true);
    if (settings.relaySelectEnabled && settings.relayAllowed) useRelay_->setEnabled(true);
    macEdit_->setEnabled(true);
    unitIdEdit_->setEnabled(settings.engineeringMode);
    subModule_->setEnabled(settings.engineeringMode);
    relays_->OnUseRelayToggle();
    // Whenever the window is idle the MAC field has the focus, its text selected: a barcode
    // scanner's next address replaces the last one and its Enter starts the job. (Disabling
    // the field for the job moved the focus on.)
    macEdit_->setFocus(Qt::OtherFocusReason);
    macEdit_->selectAll();
    repaint();
}

void CMainDlg::OnStart() {
    if (jobRunning_ || (readiness_ && !readiness_->Check())) return;
    if (lastUnitShown_) {
        band_->ShowNote(QString::fromLatin1(kAcknowledgeLastUnit));
        Sound(SoundCue::Refused);
        return;
    }
    scannedAtStart_ = macEdit_->text();
    scanRouter_->UnitStarted();
    step_.Begin();
    DisableControlsForJob();
    StartControls controls;
    controls.comText = ToUtf8(comPort_->currentText());
    controls.macText = ToUtf8(macEdit_->text());
    controls.unitIdText = ToUtf8(unitIdEdit_->text());
    controls.useRelayChecked = useRelay_->isChecked();
    controls.subModuleChecked = subModule_->isChecked();
    TakeStartInputs(Settings(), controls);
    // A misread label is scanned again here (SCAN AGAIN), not recorded as a unit.
    Settings().recordMisreadLabels = false;
    relays_->RebuildLinkSelection();
    elapsedTimer_.start(kElapsedPeriodMs, this);
    jobRunning_ = true;
    const int32_t result = StartJob();
    if (result == 0) {
        lastUnit_ = std::make_unique<LastUnitFile>(ConfigIni(), Settings().comPort);
        lastUnit_->Started(scannedAtStart_);
        return;
    }

    jobRunning_ = false;
    elapsedTimer_.stop();
    DeleteTempFile("Temp.ini");
    DeleteTempFile("Temp.hex");
    ShowVerdict(
        UnitVerdict::StartFailed(StartFailureText(result), macEdit_->text(), scannedAtStart_));
    ShowBox(StartFailureText(result), QStringLiteral("ERROR"), MessageIcon::Error);
    EnableControlsAfterJob();
}

void CMainDlg::OnOpen() {
    QFileDialog dialog(this);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // The file dialog matches the filter without regard to case: a.cgs is offered as a.CGS is.
    dialog.setNameFilter(QStringLiteral("CGS Files(*.CGS)"));
    dialog.setDefaultSuffix(QStringLiteral("CGS"));
    if (!lastFirmwareFile_.isEmpty()) dialog.selectFile(lastFirmwareFile_);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    lastFirmwareFile_ = dialog.selectedFiles().front();
    filePathEdit_->setText(lastFirmwareFile_);
}

void CMainDlg::OnJobDone(int jobCode) {
    // The clean-up pauses for the instrument: the window stays alive meanwhile, its band
    // counting, and keys typed then are refused as during the job.
    step_.OnStep(JobStep::Cleanup);
    ShowWorking();
    FinishCleanup();
    try {
        cleanupEnded_ = false;
        cleanup_ = std::thread([this, jobCode] {
            EndJobCleanup();
            QCoreApplication::postEvent(this, new JobDoneEvent(jobCode, kCleanupDoneEvent));
            cleanupEnded_ = true;
        });
    } catch (const std::system_error&) {
        cleanupEnded_ = true;
        EndJobCleanup();
        OnCleanupDone(jobCode);
    }
}

void CMainDlg::OnCleanupDone(int jobCode) {
    elapsedTimer_.stop();
    jobRunning_ = false;
    const UnitTable& units = Settings().unitTable;
    const UnitVerdict verdict = UnitVerdict::Of(jobCode, units, macEdit_->text(), scannedAtStart_);
    if (verdict.kind == UnitVerdict::Kind::None) {
        band_->ShowReady();
    } else {
        ShowVerdict(verdict);
    }
    if (stopSignal_.load() != 0) {
        // Nobody may see this verdict: the next window on the port shows it.
        if (verdict.kind == UnitVerdict::Kind::None) {
            lastUnit_->Clear();
        } else {
            lastUnit_->Unseen(band_->Word(), band_->Detail());
        }
        EnableControlsAfterJob();
        QDialog::done(QDialog::Rejected);
        return;
    }
    lastUnit_->Clear();
    if (jobCode == kCodeOk) {
        const std::string summary = UnitSummary(units);
        if (!summary.empty()) {
            ShowBox(ToQString(summary), QStringLiteral("INFORMATION"), MessageIcon::Information);
        }
    } else if (jobCode != kCodeNothingToReport) {
        // The job ended early (the COM port or the relay escape); its log ends with "Failed!".
        ShowBox(ToQString(MessageForCode(jobCode, units)), QStringLiteral("ERROR"),
                MessageIcon::Error);
    }
    EnableControlsAfterJob();
}

int CMainDlg::ShowBox(const QString& text, const QString& caption, MessageIcon icon,
                      QMessageBox::StandardButtons buttons) {
    QString shown = text;
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    if (stopSignal_.load() != 0) {
        // The window closes for a stop signal: nobody waits for the answer.
        AppendLog(ToUtf8(
            QStringLiteral("Not shown, the window closing: \"%1\"\r\n").arg(shown.simplified())));
        return buttons & QMessageBox::No ? QMessageBox::No : QMessageBox::Ok;
    }
    QMessageBox box(BoxIcon(icon), caption, shown, buttons, this);
    // A question is answered No unless the operator chooses otherwise.
    if (buttons & QMessageBox::No) box.setDefaultButton(QMessageBox::No);
    box.setTextFormat(Qt::PlainText);  // tool and instrument texts are never markup
    if (jobRunning_) band_->ShowQuestion(shown.trimmed());
    const bool question = buttons & QMessageBox::No;
    // A question holds its bench: it calls for attention even in the window the operator has,
    // and does not wait for ever.
    if (question) {
        QApplication::alert(this);
        cues_->QuestionWaits(true);
    }
    // The key that answers the box is the box's: the window takes none for a moment after it.
    connect(&box, &QDialog::finished, scanRouter_, [this] { scanRouter_->BoxClosed(); });
    ++boxesOpen_;
    // A box never takes the keyboard from another window the operator is scanning into: it
    // waits until the operator turns to this window, whose band says where to look.
    const BoxAnswer answer =
        WaitForAnswer(*this, box, question ? std::optional(QuestionLimit()) : std::nullopt);
    --boxesOpen_;
    if (question) cues_->QuestionWaits(false);
    if (answer.timedOut) {
        AppendLog(ToUtf8(QStringLiteral("No answer within %1 s to \"%2\": answered No.\r\n")
                             .arg(static_cast<double>(QuestionLimit().count()) / 1000)
                             .arg(shown.simplified())));
    } else if (!isActiveWindow()) {
        // The operator answered the box here: the keyboard comes back to this window, also
        // on a display without a window manager to hand it back.
        activateWindow();
    }
    ShowWorking();
    return answer.button;
}

void CMainDlg::ShowVerdict(const UnitVerdict& verdict) {
    switch (verdict.kind) {
        case UnitVerdict::Kind::None:
            break;
        case UnitVerdict::Kind::Pass:
            counters_.Add(true);
            band_->ShowPass(verdict.detail);
            Sound(SoundCue::Pass);
            break;
        case UnitVerdict::Kind::CheckLabel:
            counters_.AddCheckLabel();
            band_->ShowCheckLabel(macEdit_->text(), scannedAtStart_);
            Sound(SoundCue::CheckLabel);
            break;
        case UnitVerdict::Kind::ScanAgain:
            counters_.AddRejectedScan();
            band_->ShowScanAgain(verdict.reason, verdict.detail);
            Sound(SoundCue::ScanAgain);
            break;
        case UnitVerdict::Kind::Fail:
            counters_.Add(false);
            band_->ShowFail(verdict.reason, verdict.detail);
            Sound(SoundCue::Fail);
            break;
    }
    if (verdict.kind != UnitVerdict::Kind::None)
        counters_.AddRecent(macEdit_->text(), band_->Word());
    band_->SetCounters(counters_.Text());
    ShowRecent();
}

void CMainDlg::ShowRecent() {
    recentBox_->setTitle(QStringLiteral("Shift since %1 UTC").arg(counters_.ShiftStarted()));
    recentList_->clear();
    for (const RecentUnit& unit : counters_.Recent()) {
        recentList_->addItem(
            QStringLiteral("%1  %2  %3").arg(unit.time, unit.address, unit.verdict));
    }
}

void CMainDlg::ShowWorking() {
    if (!jobRunning_ || boxesOpen_ > 0) return;
    band_->ShowWorking(step_.Text(), elapsedSeconds_);
}

bool CMainDlg::KeysHeldBack() const {
    return scanRouter_->Quiet();
}

void CMainDlg::UpdateTitle() {
    const QString port = comPort_->currentText();
    setWindowTitle(port.isEmpty() ? ToQString(kMainCaption)
                                  : ToQString(kMainCaption) + QStringLiteral(" - COM") + port);
}

void CMainDlg::OnScanRefused() {
    Sound(SoundCue::Refused);
    AppendLog("Scan ignored: a unit is being programmed\r\n");
}

void CMainDlg::Sound(SoundCue cue) {
    ++sounds_;
    cues_->Play(cue);
}

void CMainDlg::customEvent(QEvent* event) {
    if (event->type() == static_cast<QEvent::Type>(kJobDoneEvent)) {
        OnJobDone(static_cast<JobDoneEvent*>(event)->Code());
        return;
    }
    if (event->type() == static_cast<QEvent::Type>(kStopSignalEvent)) {
        OnStopSignal(static_cast<JobDoneEvent*>(event)->Code());
        return;
    }
    if (event->type() == static_cast<QEvent::Type>(kCleanupDoneEvent)) {
        OnCleanupDone(static_cast<JobDoneEvent*>(event)->Code());
        return;
    }
    QDialog::customEvent(event);
}

void CMainDlg::timerEvent(QTimerEvent* event) {
    if (event->timerId() != elapsedTimer_.timerId()) {
        QDialog::timerEvent(event);
        return;
    }
    // Two wall-clock readings: a change of the system clock during a job shows in the label.
    SetElapsedText(static_cast<int32_t>(SecondsSince1970() - Settings().jobStartTime));
}

void CMainDlg::OnStopSignal(int signal) {
    stopSignal_ = signal;
    const std::string asked = "Stop asked (" + SignalName(signal) + "): ";
    // A box waiting for its answer is answered as Escape answers it.
    for (QMessageBox* box : findChildren<QMessageBox*>()) {
        if (box->isVisible()) box->reject();
    }
    if (!jobRunning_) {
        AppendLog(asked + "the window closes.\r\n");
        QDialog::done(QDialog::Rejected);
        return;
    }
    const std::string what = step_.In(JobStep::Download) || step_.In(JobStep::Cleanup)
                                 ? "the unit's download runs to its end"
                                 : "the unit ends before its download";
    AppendLog(asked + what + ", then the window closes.\r\n");
    band_->ShowNote(ToQString(asked + what + ", then the window closes."));
}

bool CMainDlg::MayClose() {
    // A box waiting for the operator to turn to the window still needs the window.
    if (boxesOpen_ > 0) {
        band_->ShowNote(QString::fromLatin1(kClosesAfterBox));
        return false;
    }
    if (jobRunning_) {
        band_->ShowNote(QString::fromLatin1(kClosesAfterJob));
        return false;
    }
    return true;
}

void CMainDlg::done(int result) {
    if (MayClose()) QDialog::done(result);
}

void CMainDlg::closeEvent(QCloseEvent* event) {
    if (!MayClose()) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void CMainDlg::keyPressEvent(QKeyEvent* event) {
    // Ctrl+R resets the shift's counters: a key no label holds, so no scan ever resets them.
    // A slip of the hand costs the shift's figures only after a question, answered No unless
    // the operator says Yes.
    if (event->key() == Qt::Key_R && event->modifiers() == Qt::ControlModifier) {
        if (!jobRunning_ &&
            ShowBox(QStringLiteral("Reset the shift's counters?\n%1").arg(counters_.Text()),
                    windowTitle(), MessageIcon::Warning,
                    QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes) {
            counters_.Reset();
            band_->SetCounters(counters_.Text());
            ShowRecent();
        }
        return;
    }
    // Ctrl+O acknowledges the last unit an earlier window left on the port.
    if (event->key() == Qt::Key_O && event->modifiers() == Qt::ControlModifier) {
        if (lastUnitShown_ && !jobRunning_) {
            lastUnitShown_ = false;
            lastUnit_->Clear();
            AppendLog("The last unit was acknowledged.\r\n");
            band_->ShowReady();
        }
        return;
    }
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (!enter || event->modifiers() & ~Qt::KeypadModifier) {
        QDialog::keyPressEvent(event);
        return;
    }
    // The window has no OK button, so Enter never closes it. The scan router starts the job;
    // what reaches here is Enter on another button, which presses it.
    if (auto* button = qobject_cast<QPushButton*>(focusWidget())) button->click();
}

void CMainDlg::changeEvent(QEvent* event) {
    if (event->type() == QEvent::ActivationChange) band_->SetScannerHere(isActiveWindow());
    QDialog::changeEvent(event);
}

void CMainDlg::resizeEvent(QResizeEvent* event) {
    // The controls keep their places; the band takes all the room below them.
    band_->setGeometry(0, templateSize_.height(), width(), height() - templateSize_.height());
    // The last units take the room right of the controls, once there is enough for a line.
    const int room = width() - templateSize_.width();
    recentBox_->setVisible(room >= kRecentUnitsWidth);
    recentBox_->setGeometry(templateSize_.width(), 0, room - 4, templateSize_.height());
    QDialog::resizeEvent(event);
}

void CMainDlg::contextMenuEvent(QContextMenuEvent* event) {
    systemMenu_->exec(event->globalPos());
}

}  // namespace tamsel
