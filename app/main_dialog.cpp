#include "app/main_dialog.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScreen>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextOption>
#include <QThread>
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
#include "app/pictures.h"
#include "app/scan_router.h"
#include "app/start_button.h"
#include "app/station_readiness.h"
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

namespace tamsel {
namespace {

// A multi-line edit's text limit before anything raises it.
constexpr size_t kDefaultLogLimit = 32767;
constexpr int kMaxComPorts = 256;
constexpr int kCradle = 2;
constexpr int kElapsedPeriodMs = 1000;
// The verdict band's height below the template's controls, in pixels.
constexpr int kBandHeight = 104;
// Room for the window manager's border and title bar around a window.
constexpr int kFrameWidth = 16;
constexpr int kFrameHeight = 40;
const RelayRecord kNoRelay{};

class JobDoneEvent final : public QEvent {
  public:
    explicit JobDoneEvent(int code, int type = kJobDoneEvent)
        : QEvent(static_cast<QEvent::Type>(type)), code_(code) {}
    int Code() const { return code_; }

  private:
    int code_;
};

// The relay number at the start of a relay item ("03  Cradle"): leading blanks, an optional sign
// and all the digits that follow; none when the text does not begin with a number.
std::optional<int32_t> RelayNumberOf(const QString& item) {
    const std::string text = ToUtf8(item);
    size_t i = text.find_first_not_of(" \t\r\n\v\f");
    if (i == std::string::npos) return std::nullopt;
    if (text[i] == '+' || text[i] == '-') ++i;
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
    return LeadingNumber(text, std::string::npos);
}

QString RelayItem(int32_t number, const std::string& name) {
    return QStringLiteral("%1  %2").arg(number, 2, 10, QLatin1Char('0')).arg(ToQString(name));
}

void FillPorts(QComboBox* combo, const RelayRecord& relay) {
    for (const RelayPort& port : relay.ports) combo->addItem(ToQString(port.name));
}

// Selects the item at 1-based position, or none when position is outside the list.
void SelectPosition(QComboBox* combo, int32_t position) {
    combo->setCurrentIndex(position >= 1 && position <= combo->count() ? position - 1 : -1);
}

bool Within(int32_t value, int32_t count) {
    return value >= 1 && value <= count;
}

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
    const DialogBaseUnits units = BaseUnitsOf(font());
    templateSize_ = MapDialogRect(units, 0, 0, kMainWidthDu, kMainHeightDu).size();
    setMinimumSize(templateSize_.width(), templateSize_.height() + kBandHeight);
    resize(minimumSize());
    band_ = new VerdictBand(this);
    band_->setGeometry(0, templateSize_.height(), templateSize_.width(), kBandHeight);
    band_->SetCounters(counters_.Text());

    QWidget* previous = nullptr;
    for (const ControlTemplate& row : MainDialogTemplate()) {
        const QString text = ToQString(row.text);
        const QRect place = MapDialogRect(units, row.x, row.y, row.width, row.height);
        QWidget* widget = nullptr;
        switch (row.kind) {
            case ControlKind::Label:
            case ControlKind::FramedLabel:
            case ControlKind::SunkenLabel: {
                auto* label = new QLabel(text, this);
                if (row.kind == ControlKind::FramedLabel) {
                    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
                }
                if (row.kind != ControlKind::Label)
                    label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
                widget = label;
                break;
            }
            case ControlKind::LineEdit:
                widget = new QLineEdit(text, this);
                break;
            case ControlKind::LogEdit: {
                auto* edit = new QPlainTextEdit(this);
                edit->setReadOnly(true);
                edit->setTextInteractionFlags(Qt::TextSelectableByMouse |
                                              Qt::TextSelectableByKeyboard);
                // Long lines (a reason after "Failed!", tool output) wrap, also inside a word,
                // so that every character is in view.
                edit->setLineWrapMode(QPlainTextEdit::WidgetWidth);
                edit->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
                edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
                edit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
                edit->setUndoRedoEnabled(false);
                widget = edit;
                break;
            }
            case ControlKind::StartButton:
                widget = new StartButton(text, this);
                break;
            case ControlKind::PushButton:
                widget = new QPushButton(text, this);
                break;
            case ControlKind::CheckBox:
                widget = new QCheckBox(text, this);
                break;
            case ControlKind::DropDownList:
                widget = new QComboBox(this);
                break;
            case ControlKind::GroupBox:
                widget = new QGroupBox(text, this);
                break;
            case ControlKind::ProgressBar: {
                auto* bar = new QProgressBar(this);
                bar->setTextVisible(false);
                bar->setRange(0, 100);
                bar->setValue(0);
                widget = bar;
                break;
            }
        }
        if (row.kind == ControlKind::DropDownList) {
            // The template's height is that of the open list; the closed box is as high as
            // its font makes it.
            auto* combo = static_cast<QComboBox*>(widget);
            const int closedHeight = combo->sizeHint().height();
            combo->setGeometry(place.x(), place.y(), place.width(), closedHeight);
            const int itemHeight = std::max(1, QFontMetrics(font()).height());
            combo->setMaxVisibleItems(std::max(1, (place.height() - closedHeight) / itemHeight));
        } else {
            widget->setGeometry(place);
        }
        widget->setProperty("controlId", row.id);
        if (row.id != kIdNone) {
            widget->setObjectName(QStringLiteral("control%1").arg(row.id));
            controls_[row.id] = widget;
        }
        widget->setVisible(row.shown);
        if (widget->focusPolicy() != Qt::NoFocus) {
            if (previous) setTabOrder(previous, widget);
            previous = widget;
        }
    }

    macEdit_ = static_cast<QLineEdit*>(controls_.at(kIdMacAddress));
    unitIdEdit_ = static_cast<QLineEdit*>(controls_.at(kIdUnitId));
    filePathEdit_ = static_cast<QLineEdit*>(controls_.at(kIdFilePath));
    optionsEdit_ = static_cast<QLineEdit*>(controls_.at(kIdOptions));
    startButton_ = static_cast<StartButton*>(controls_.at(kIdStart));
    useRelay_ = static_cast<QCheckBox*>(controls_.at(kIdUseRelay));
    subModule_ = static_cast<QCheckBox*>(controls_.at(kIdSubModule));
    comPort_ = static_cast<QComboBox*>(controls_.at(kIdComPort));
    relayLevel1_ = static_cast<QComboBox*>(controls_.at(kIdRelayLevel1));
    relayLevel2_ = static_cast<QComboBox*>(controls_.at(kIdRelayLevel2));
    relayLevel3_ = static_cast<QComboBox*>(controls_.at(kIdRelayLevel3));
    relayLevel4_ = static_cast<QComboBox*>(controls_.at(kIdRelayLevel4));
    log_ = static_cast<QPlainTextEdit*>(controls_.at(kIdLog));
    progress_ = static_cast<QProgressBar*>(controls_.at(kIdProgress));
    elapsed_ = static_cast<QLabel*>(controls_.at(kIdElapsed));

    connect(startButton_, &QPushButton::clicked, this, [this] { OnStart(); });
    connect(static_cast<QPushButton*>(controls_.at(kIdOpen)), &QPushButton::clicked, this,
            [this] { OnOpen(); });
    connect(useRelay_, &QCheckBox::clicked, this, [this] { OnUseRelayToggle(); });
    connect(relayLevel1_, &QComboBox::activated, this, [this] { OnRelayLevel1(); });
    connect(relayLevel2_, &QComboBox::activated, this, [this] { OnRelayLevel2(); });
    connect(relayLevel3_, &QComboBox::activated, this, [this] { OnRelayLevel3(); });
    connect(relayLevel4_, &QComboBox::activated, this, [this] { OnRelayLevel4(); });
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
    macEdit_->setText(ToQString(kDefaultMacPrefix));
    ApplyInitialControlState();
    UpdateTitle();
    useRelay_->setChecked(
        ((settings.useRelay && settings.relayAmount != 0) || !settings.relaySelectEnabled) &&
        settings.relayAllowed && settings.relayListLoaded);
    OnUseRelayToggle();
    settings.unitTable[0] = DefaultUnit();
    readiness_ = new StationReadiness(
        sources_.configIni.empty() ? ConfigIniPath() : sources_.configIni,
        [this](const QString& problems) { OnReadinessChanged(problems); }, this);
    readiness_->Check();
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
        settings, sources_.configIni.empty() ? ConfigIniPath() : sources_.configIni,
        sources_.relayBin.empty() ? RelayBinPath() : sources_.relayBin);
    for (const std::string& complaint : files.complaints) AppendLog(complaint + "\r\n");
    cues_->SetEnabled(SoundsEnabled(files.config));
    // Opened by the first job, which reports in its log when it cannot be.
    record_ = OpenStationRecord(files.config, {});
    station_.record = record_.get();
    if (settings.relayAmount == 0) {
        useRelay_->setChecked(false);
        OnUseRelayToggle();
        return;
    }
    relayLevel1_->clear();
    for (const auto& [number, relay] : settings.relayTable) {
        relayLevel1_->addItem(RelayItem(number, relay.name));
    }
    SelectPosition(relayLevel1_, Choice(1));
    OnRelayLevel1();
}

void CMainDlg::SaveSettings() {
    const std::string path = sources_.configIni.empty() ? ConfigIniPath() : sources_.configIni;
    std::string error;
    if (!tamsel::SaveSettings(Settings(), path, &error))
        std::fprintf(stderr, "tamsel: config.ini not written: %s\n", error.c_str());
}

void CMainDlg::FillComPorts() {
    const std::vector<int> ports = EnumComPorts(
        kMaxComPorts, false, sources_.comPorts ? *sources_.comPorts : SystemComMapSources());
    comPort_->clear();
    for (int port : ports) comPort_->addItem(QString::number(port));
    // The first port whose number begins with the chosen one's digits (COM1 finds COM10).
    comPort_->setCurrentIndex(
        comPort_->findText(QString::number(Settings().comPort), Qt::MatchStartsWith));
}

void CMainDlg::ApplyInitialControlState() {
    const JobSettings& settings = Settings();
    if (!settings.loadComPort) comPort_->setEnabled(false);
    if (!(settings.relaySelectEnabled && settings.relayListLoaded)) {
        for (QComboBox* combo : {relayLevel1_, relayLevel2_, relayLevel3_, relayLevel4_}) {
            combo->setEnabled(false);
        }
    }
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
    OnUseRelayToggle();
    scanRouter_->TakeHeldText();
    // Whenever the window is idle the MAC field has the focus, its text selected: a barcode
    // scanner's next address replaces the last one and its Enter starts the job. (Disabling
    // the field for the job moved the focus on.)
    macEdit_->setFocus(Qt::OtherFocusReason);
    macEdit_->selectAll();
    repaint();
}

void CMainDlg::OnUseRelayToggle() {
    if (useRelay_->isChecked()) {
        if (!Settings().relaySelectEnabled) return;
        relayLevel1_->setEnabled(true);
        for (QComboBox* combo : {relayLevel2_, relayLevel3_, relayLevel4_}) {
            combo->setEnabled(combo->count() > 0);
        }
    } else {
        for (QComboBox* combo : {relayLevel1_, relayLevel2_, relayLevel3_, relayLevel4_}) {
            combo->setEnabled(false);
        }
    }
}

const RelayRecord& CMainDlg::Relay(int32_t key) const {
    if (key < 0 || key > 255) return kNoRelay;
    const auto it = station_.settings.relayTable.find(static_cast<uint8_t>(key));
    return it == station_.settings.relayTable.end() ? kNoRelay : it->second;
}

int32_t CMainDlg::Choice(uint8_t level) const {
    const auto it = station_.settings.linkSelection.find(level);
    return it == station_.settings.linkSelection.end() ? 0 : it->second;
}

void CMainDlg::OnRelayLevel1() {
    LinkSelection& selection = Settings().linkSelection;
    if (relayLevel1_->currentIndex() >= 0) selection[1] = relayLevel1_->currentIndex() + 1;
    const RelayRecord& relay = Relay(Choice(1));
    relayLevel2_->clear();
    if (relay.type == kCradle) {
        // Behind a cradle the next level is the relay inside it: any other relay of RCS
        // revision 1, or nothing (the empty item).
        int chosen = -1;
        for (const auto& [number, other] : Settings().relayTable) {
            if (number == Choice(1) || other.rcsVersion != 1) continue;
            if (number == Choice(2)) chosen = relayLevel2_->count();
            relayLevel2_->addItem(RelayItem(number, other.name));
        }
        relayLevel2_->addItem(QString());
        relayLevel2_->setCurrentIndex(chosen);
    } else {
        FillPorts(relayLevel2_, relay);
        SelectPosition(relayLevel2_, Choice(2));
    }
    OnRelayLevel2();
}

void CMainDlg::OnRelayLevel2() {
    LinkSelection& selection = Settings().linkSelection;
    const RelayRecord& relay = Relay(Choice(1));
    relayLevel3_->clear();
    if (relay.type == kCradle) {
        selection[2] = RelayNumberOf(relayLevel2_->currentText()).value_or(-1);
        if (Choice(2) > 0) {
            FillPorts(relayLevel3_, Relay(Choice(2)));
            SelectPosition(relayLevel3_, Choice(3));
        }
    } else {
        if (relayLevel2_->currentIndex() >= 0) selection[2] = relayLevel2_->currentIndex() + 1;
        if (!relay.subRelays.empty() && Within(Choice(2), relay.portCount) &&
            static_cast<size_t>(Choice(2)) <= relay.subRelays.size()) {
            FillPorts(relayLevel3_, relay.subRelays[static_cast<size_t>(Choice(2) - 1)]);
            SelectPosition(relayLevel3_, Choice(3));
        }
    }
    OnRelayLevel3();
}

void CMainDlg::OnRelayLevel3() {
    JobSettings& settings = Settings();
    relayLevel4_->clear();
    if (relayLevel3_->currentIndex() >= 0)
        settings.linkSelection[3] = relayLevel3_->currentIndex() + 1;
    const RelayRecord& relay = Relay(Choice(1));
    if (relay.type != kCradle && !relay.subRelays.empty() && Within(Choice(2), relay.portCount) &&
        static_cast<size_t>(Choice(2)) <= relay.subRelays.size()) {
        const RelayRecord& sub = relay.subRelays[static_cast<size_t>(Choice(2) - 1)];
        if (!sub.subRelays.empty() && Within(Choice(3), sub.portCount) &&
            static_cast<size_t>(Choice(3)) <= sub.subRelays.size()) {
            const RelayRecord& inner = sub.subRelays[static_cast<size_t>(Choice(3) - 1)];
            if (!inner.ports.empty()) {
                FillPorts(relayLevel4_, inner);
                SelectPosition(relayLevel4_, Choice(4));
            }
        }
    }
    if (settings.relaySelectEnabled) {
        relayLevel3_->setEnabled(relayLevel3_->count() > 0);
        relayLevel4_->setEnabled(relayLevel4_->count() > 0);
    }
    if (relayLevel4_->currentIndex() >= 0)
        settings.linkSelection[4] = relayLevel4_->currentIndex() + 1;
}

void CMainDlg::OnRelayLevel4() {
    if (Settings().relaySelectEnabled) relayLevel4_->setEnabled(relayLevel4_->count() > 0);
    if (relayLevel4_->currentIndex() >= 0) {
        Settings().linkSelection[4] = relayLevel4_->currentIndex() + 1;
    }
}

void CMainDlg::RebuildLinkSelection() {
    LinkSelection& selection = Settings().linkSelection;
    selection.clear();
    uint8_t level = 1;
    for (const QComboBox* combo : {relayLevel1_, relayLevel2_, relayLevel3_, relayLevel4_}) {
        if (combo->currentIndex() >= 0) {
            selection[level] = combo->currentIndex() + 1;
        } else if (combo->count() > 0) {
            selection[level] = -1;
        }
        ++level;
    }
    // Behind a cradle level 2 names the relay inside it, by the number its item begins with.
    const QString item = relayLevel2_->currentText();
    if (item.isEmpty()) {
        selection[2] = -1;
    } else if (const std::optional<int32_t> number = RelayNumberOf(item)) {
        selection[2] = *number;
    }
}

void CMainDlg::OnStart() {
    if (jobRunning_ || (readiness_ && !readiness_->Check())) return;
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
    RebuildLinkSelection();
    elapsedTimer_.start(kElapsedPeriodMs, this);
    jobRunning_ = true;
    const int32_t result = StartJob();
    if (result == 0) return;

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
    band_->SetCounters(counters_.Text());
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

template <typename F>
auto CMainDlg::OnWindowThread(F&& f) {
    using Result = std::invoke_result_t<F>;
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
    OnWindowThread([this, text] {
        const QString added = ToQString(text);
        logLimit_ = GrownLogLimit(logLimit_, logLength_, static_cast<size_t>(added.size()));
        logLength_ += static_cast<size_t>(added.size());
        // The edit breaks lines at LF only: CR LF and a lone CR become one line break each.
        QString shown;
        shown.reserve(added.size());
        for (const QChar c : added) {
            if (c == QLatin1Char('\n') && logEndsWithCr_) {
                logEndsWithCr_ = false;
                continue;
            }
            logEndsWithCr_ = c == QLatin1Char('\r');
            shown += logEndsWithCr_ ? QChar(QLatin1Char('\n')) : c;
        }
        step_.OnLog(added);
        ShowWorking();
        QTextCursor end(log_->document());
        end.movePosition(QTextCursor::End);
        end.insertText(shown);
        log_->setTextCursor(end);
        log_->ensureCursorVisible();
    });
}

void CMainDlg::ClearLog() {
    OnWindowThread([this] {
        log_->clear();
        logLength_ = 0;
        logEndsWithCr_ = false;
    });
}

void CMainDlg::SetProgressRange(int max) {
    OnWindowThread([this, max] { progress_->setRange(0, std::max(0, max)); });
}

void CMainDlg::SetProgressPos(int pos) {
    OnWindowThread([this, pos] {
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
    QCoreApplication::postEvent(this, new JobDoneEvent(jobCode));
}

void CMainDlg::customEvent(QEvent* event) {
    if (event->type() == static_cast<QEvent::Type>(kJobDoneEvent)) {
        OnJobDone(static_cast<JobDoneEvent*>(event)->Code());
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
                    QStringLiteral("QUESTION"), MessageIcon::Warning,
                    QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes) {
            counters_.Reset();
            band_->SetCounters(counters_.Text());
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

void CMainDlg::resizeEvent(QResizeEvent* event) {
    // The controls keep their places; the band takes all the room below them.
    band_->setGeometry(0, templateSize_.height(), width(), height() - templateSize_.height());
    QDialog::resizeEvent(event);
}

void CMainDlg::contextMenuEvent(QContextMenuEvent* event) {
    systemMenu_->exec(event->globalPos());
}

}  // namespace tamsel
