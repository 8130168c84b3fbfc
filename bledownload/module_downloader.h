// One BLE module download: the working folder and its payloads, the two console tools run
// through the shell, the per-unit configuration image and its download into the module.
//
// The job makes one ModuleDownloader per unit, sets the option text, calls Run once and
// destroys it; destruction deletes the payloads. Everything runs on the job's thread except
// DownloadImage, which runs on the download thread while the job's thread waits for it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bledownload/payloads.h"

namespace tamsel {

class ModuleDownloader {
  public:
    // Where payload bytes come from; empty means "no such payload". The program's own
    // embedded payloads unless a test supplies others.
    using PayloadSource =
        std::function<std::span<const uint8_t>(int32_t id, std::string_view type)>;

    static constexpr std::string_view kDefaultDownloadOptions = " -ERASE -CHECKCRC -VERIFY";

    // configSource: the operator's .cgs path (may be empty); macText: the module's address
    // text; comPort: N of COM<N>.
    ModuleDownloader(std::string configSource, std::string macText, int32_t comPort);
    ~ModuleDownloader();
    ModuleDownloader(const ModuleDownloader&) = delete;
    ModuleDownloader& operator=(const ModuleDownloader&) = delete;

    // The whole download for one unit. True when the download tool ran and exited with 0.
    bool Run();
    // Whether the operator's configuration source can be made into an image for the module:
    // it must be a regular file that can be read, the generator must take it, and its image
    // must lie inside the module's EEPROM. Empty when it can (or when none is named, which
    // means the built-in firmware), else the reason. Uses the working folder as Run does and
    // leaves nothing in it; the generator is given a stand-in address when the unit's is
    // not known yet.
    std::string CheckConfigSource();

    // Finds or creates the port's folder, <common>/Tamsel/COM<N>, takes it for this download
    // (another download on the same port waits, saying so in the log), removes the working
    // folders this operator's earlier units on the port left, and makes this unit's own:
    // <common>/Tamsel/COM<N>.<user>.XXXXXX, the operator's, mode 0700. False when no folder
    // can be had.
    bool CreateWorkFolder();
    // 1 when every row was written or a file error was shown; 0 when a payload is missing.
    int ExtractPayloads();
    // Deletes the payload files and the unit's working folder and lets other downloads have
    // the port's folder again; always 1.
    int DeletePayloads();
    // Runs toolName in the working folder with the command line of the three templates and
    // shows its output in the log. 1 when it was started and has ended, else 0.
    int RunConsoleTool(const std::string& toolName, const std::string& arguments,
                       const std::string& trailingArgument);
    // Why no unit of this station could have a working folder now: the ports' folder,
    // <common>/Tamsel, cannot be made or opened, or another user could swap a folder on its
    // path. Empty when units can have one. Makes the folder when it is missing.
    static std::string WorkFoldersProblem();
    // Runs a tool of the working folder by its full path, after checking that it is a regular
    // file of root or of this operator that nobody else may write, in the folder made for this
    // unit, on a path whose folders nobody else can swap (each writable by none but root and
    // this operator, or sticky and theirs); otherwise it is not run (the log says why) and 0 is
    // returned.
    int RunWorkFolderTool(const std::string& fileName, const std::string& arguments,
                          const std::string& trailingArgument);
    // Runs cgs.exe; false only when it is not there.
    bool GenerateImage();
    // Runs ChipLoad.exe; always 0.
    int DownloadImage();
    static void DownloadThread(ModuleDownloader* downloader);

    // The image's file name: the working copy's name with every ".cgs" made ".hex".
    std::string ConfigImageName() const;
    // The tools' options as GenerateImage and DownloadImage pass them.
    std::string GeneratorArguments() const;
    std::string DownloadArguments() const;
    // The shell command line of the template that trailingArgument selects: none, one with a
    // blank (the argument in double quotes) or one without (the tool name in double quotes).
    // The trailing argument is escaped here; the arguments come escaped already.
    static std::string ConsoleCommandLine(const std::string& toolName, const std::string& arguments,
                                          const std::string& trailingArgument);

    // The rate the download tool opens the COM port at: the rate of the line's first hop,
    // which the relays pass on toward the module. 115200 unless set.
    void SetLineRate(int32_t baudRate) { lineRate_ = baudRate; }
    const std::string& DownloadOptions() const { return downloadOptions_; }
    void SetDownloadOptions(std::string options) { downloadOptions_ = std::move(options); }
    // This unit's own working folder (kept after it is removed, for the log).
    const std::string& WorkFolder() const { return workFolder_; }
    const std::string& ConfigSource() const { return configSource_; }
    // Whether the operator's configuration source was written for the generator; false when
    // the built-in firmware stood in (none named, or one that could not be read or copied).
    bool OperatorSourceUsed() const { return operatorSourceUsed_; }
    const std::vector<PayloadEntry>& PayloadTable() const { return payloadTable_; }
    // The image as it was handed to the download tool; empty when the tool was not started
    // (or the image could not be read).
    const std::vector<uint8_t>& DownloadedImage() const { return downloadedImage_; }
    // The configuration source the image was made from (the operator's or the built-in one);
    // empty before the payloads were written.
    const std::vector<uint8_t>& FirmwareSource() const { return firmwareSource_; }
    // The download tool's exit status; -1 when it was not started.
    int DownloadExitStatus() const { return downloadExitStatus_; }
    // Exit status of the last tool run; -1 when it could not be started.
    int LastExitStatus() const { return lastExitStatus_; }
    void SetPayloadSource(PayloadSource source) { payloadSource_ = std::move(source); }

  private:
    void BuildPayloadTable();
    int WritePayloads(bool pauseAfterOperatorSource);
    std::string InWorkFolder(const std::string& fileName) const;
    void ReleaseWorkFolder();
    // Why the tool at path must not be run; empty when it may.
    std::string ToolProblem(const std::string& path) const;

    std::vector<PayloadEntry> payloadTable_;
    std::string workFolder_;    // no trailing '/'; empty until CreateWorkFolder succeeds
    std::string cgsToolPath_;   // empty until written
    std::string chipLoadPath_;  // empty until written
    std::string configSource_;  // the operator's path, then the working copy's
    bool operatorSourceUsed_ = false;
    std::string macText_;
    std::string downloadOptions_;
    int32_t comPort_;
    int32_t lineRate_ = 115200;
    int folderLock_ = -1;  // descriptor holding the port folder's lock
    int unitFolder_ = -1;  // descriptor of this unit's working folder
    int lastExitStatus_ = -1;
    std::string lastToolLine_;  // the last line the last tool run wrote
    std::vector<uint8_t> downloadedImage_;
    std::vector<uint8_t> firmwareSource_;
    int downloadExitStatus_ = -1;
    PayloadSource payloadSource_ = EmbeddedPayload;
};

}  // namespace tamsel
