// CMainDlg: the station window. The operator picks the COM port, types the module's MAC address
// and presses Start; the window holds the job's inputs and the one COM port (its Station), shows
// the job's log and, when the job-done message arrives, the summary of the units that did not
// complete.
//
// The job, the download and the tool runner reach the window from their own threads through the
// StationWindow interface. Those calls run on the window's thread and return when done; the
// job-done message is posted. This cannot deadlock because the window's thread never waits for a
// worker: the job is never joined, and its end is a posted event.
#pragma once

#include <QBasicTimer>
#include <QDialog>
#include <QMessageBox>
#include <QString>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/shift_counters.h"
#include "app/sound_cues.h"
#include "app/working_step.h"
#include "job/job_events.h"
#include "job/station.h"
#include "platform/com_map.h"
#include "platform/window.h"
#include "record/production_record.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QMenu;
class QAction;
class QPlainTextEdit;
class QProgressBar;
class QLabel;
class QGroupBox;
class QListWidget;

namespace tamsel {

class StartButton;
struct UnitVerdict;
class LastUnitFile;
class RelayPicker;
class ScanRouter;
class StationReadiness;
class VerdictBand;
class WindowPlace;

// Where the window reads its settings and its COM ports. Empty fields mean the station's own
// places: config.ini in the station folder, relay.bin beside the program, the system COM map.
struct StationSources {
    std::string configIni;
    std::string relayBin;
    std::optional<ComMapSources> comPorts;
};

// The job-done message's event type.
inline constexpr int kJobDoneEvent = 1000 + 1001;  // QEvent::User + 1001
// The clean-up after the job has ended (it runs on a thread of its own, the window stays alive).
inline constexpr int kCleanupDoneEvent = 1000 + 1002;
// A stop signal (SIGTERM at a logout, say) has come: its number.
inline constexpr int kStopSignalEvent = 1000 + 1003;

class CMainDlg final : public QDialog, public StationWindow, public JobEvents {
  public:
    explicit CMainDlg(StationSources sources = {});
    // Writes config.ini: the port, the address words and, when relays are in use, the relay path.
    ~CMainDlg() override;

    Station& GetStation() { return station_; }
    JobSettings& Settings() { return station_.settings; }

    // The control with that dialog ID; nullptr for an unknown ID.
    QWidget* Control(int id) const;
    // The stand-in for the system menu: Close, and "&About Tamsel".
    QMenu* SystemMenu() const { return systemMenu_; }
    QAction* CloseAction() const { return closeAction_; }
    // From Start until the job's clean-up has ended and its verdict is shown.
    bool JobRunning() const { return jobRunning_; }
    VerdictBand* Band() const { return band_; }
    RelayPicker& Relays() const { return *relays_; }
    const ShiftCounters& Counters() const { return counters_; }
    // The list of the last units: "time  address  verdict", newest first.
    QListWidget* RecentList() const { return recentList_; }
    // The window takes no key for a moment after one of its boxes has closed.
    bool KeysHeldBack() const;
    // The sounds the window has made: each verdict's, and each scan refused while a job runs or
    // a box of the window has the keyboard.
    int Sounds() const { return sounds_; }
    const SoundCues& Cues() const { return *cues_; }
    // The log's text limit in characters; it grows so that nothing appended is ever cut.
    size_t LogLimit() const { return logLimit_; }

    // StationWindow, from any thread.
    void AppendLog(std::string_view text) override;
    void ClearLog() override;
    void SetProgressRange(int max) override;
    void SetProgressPos(int pos) override;
    void SetElapsedText(int seconds) override;
    std::string GetControlText(int controlId) override;
    void SetControlText(int controlId, std::string_view text) override;
    void ShowMessageBox(std::string_view text, std::string_view caption, MessageIcon icon) override;
    bool AskYesNo(std::string_view text, std::string_view caption) override;
    void PostJobDone(int jobCode) override;

    // JobEvents, from any thread: the band follows the job's steps; a stop signal asks a stop.
    void StepBegins(JobStep step) override;
    void DiscoveryEnded(bool /*instrumentAnswered*/) override {}
    void AddressFixed(std::string_view /*macText*/, bool /*fromInstrument*/) override {}
    void UnitRecorded(std::string_view /*timeUtc*/, int64_t /*durationMs*/) override {}
    // A stop signal has come.
    bool StopAsked() override { return stopSignal_.load() != 0; }

    // Handlers of the window's controls.
    void OnStart();
    void OnOpen();
    void DisableControlsForJob();
    void EnableControlsAfterJob();
    // A stop signal: a unit that has not begun its download ends at once, one downloading
    // finishes; boxes are not waited for; the window closes once no unit runs.
    void OnStopSignal(int signal);
    // The station can program units again, or cannot (problems: what and the fix, a line each).
    void OnReadinessChanged(const QString& problems);

    // The window initialises itself (settings, COM list, control state) when first shown.
    void setVisible(bool visible) override;
    // Closing (Escape, Close, the window manager's close) does nothing while a job runs or a box
    // waits, both still using the window; the band then says why.
    void done(int result) override;

  protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    // The band's SCANNER marker follows the keyboard.
    void changeEvent(QEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void customEvent(QEvent* event) override;

  private:
    void CreateControls();
    void OnInitDialog();
    void LoadSettings();
    void SaveSettings();
    void FillComPorts();
    void ApplyInitialControlState();
    void OnJobDone(int jobCode);
    void OnCleanupDone(int jobCode);
    void FinishCleanup();
    // The unit's verdict in the band and the counters.
    void ShowVerdict(const UnitVerdict& verdict);
    // Whether the window may close now; when not, the band says why.
    bool MayClose();
    void ShowWorking();
    // The shift's start and its last units in the list beside the log.
    void ShowRecent();
    void UpdateTitle();
    // The last unit an earlier window left on this port, on the band until acknowledged.
    void ShowLastUnit();
    std::string ConfigIni() const;
    void OnScanRefused();
    void Sound(SoundCue cue);
    // A modal box; the button the operator chose.
    int ShowBox(const QString& text, const QString& caption, MessageIcon icon,
                QMessageBox::StandardButtons buttons = QMessageBox::Ok);

    // Runs f on the window's thread and returns its result.
    template <typename F>
    auto OnWindowThread(F&& f);

    StationSources sources_;
    Station station_;
    std::unique_ptr<record::ProductionRecord>
        record_;  // config.ini's, else the station's record.db
    bool initialised_ = false;
    bool jobRunning_ = false;
    // The clean-up after a job runs on a thread of its own; the window outlives it.
    std::thread cleanup_;
    std::atomic<bool> cleanupEnded_{true};
    std::map<int, QWidget*> controls_;
    QLineEdit* macEdit_ = nullptr;
    QLineEdit* unitIdEdit_ = nullptr;
    QLineEdit* filePathEdit_ = nullptr;
    QLineEdit* optionsEdit_ = nullptr;
    StartButton* startButton_ = nullptr;
    QCheckBox* useRelay_ = nullptr;
    QCheckBox* subModule_ = nullptr;
    QComboBox* comPort_ = nullptr;
    RelayPicker* relays_ = nullptr;
    QPlainTextEdit* log_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* elapsed_ = nullptr;
    QMenu* systemMenu_ = nullptr;
    QAction* closeAction_ = nullptr;
    QBasicTimer elapsedTimer_;
    size_t logLength_ = 0;
    size_t logLimit_;
    bool logEndsWithCr_ = false;  // a CR LF pair may arrive split across two appends
    QString lastFirmwareFile_;    // offered again by the next Open
    VerdictBand* band_ = nullptr;
    ScanRouter* scanRouter_ = nullptr;
    StationReadiness* readiness_ = nullptr;  // from the window's opening on
    std::unique_ptr<WindowPlace> place_;
    ShiftCounters counters_;
    // The last units, beside the log when the window is wider than its controls.
    QGroupBox* recentBox_ = nullptr;
    QListWidget* recentList_ = nullptr;
    WorkingStep step_;
    int elapsedSeconds_ = 0;
    int boxesOpen_ = 0;
    int sounds_ = 0;
    SoundCues* cues_ = new SoundCues(this);  // silent until the settings are read
    QString scannedAtStart_;                 // the MAC field when Start was pressed
    std::atomic<int> stopSignal_{0};
    std::unique_ptr<LastUnitFile> lastUnit_;  // the running or last unit's port
    bool lastUnitShown_ = false;              // an earlier window's last unit waits for Ctrl+O
    QSize templateSize_;                      // the controls' area above the band
};

}  // namespace tamsel
