#include "bledownload/module_downloader.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "bledownload/image_extent.h"
#include "platform/clock.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/station_group.h"
#include "platform/window.h"

namespace tamsel {
namespace {

constexpr int32_t kCgsId = 141;
constexpr int32_t kChipLoadId = 142;
constexpr int32_t kFirmwareId = 211;
// Stands in for the unit's address when a source is tried before the address is known.
constexpr const char* kStandInAddress = "000000000000";
// The command interpreter takes a command line of at most this many characters.
constexpr size_t kMaxCommandLine = 4095;

void ShowWarning(std::string_view text) {
    if (StationWindow* window = MainWindow())
        window->ShowMessageBox(text, kApplicationName, MessageIcon::Warning);
}

bool Exists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool IsFile(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Writes a fresh file at path. Whatever was there is removed first, never followed: a symbolic
// or hard link planted under a payload's name cannot redirect the write. Returns the error
// text for the operator, empty on success.
std::string WriteFresh(const std::string& path, const uint8_t* data, size_t size, mode_t mode) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return "Cannot replace " + path + ": " + std::strerror(errno);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return "Cannot create " + path + ": " + std::strerror(errno);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const std::string why = n < 0 ? std::strerror(errno) : "nothing was written";
            ::close(fd);
            return "Cannot write " + path + ": " + why;
        }
        done += static_cast<size_t>(n);
    }
    ::fchmod(fd, mode);  // the umask must not take the tools' execute bits
    if (::close(fd) != 0) return "Cannot write " + path + ": " + std::strerror(errno);
    return {};
}

enum class SourceRead { Read, Failed, NotAFile };

// Reads the operator's source file whole. Only a regular file is opened and read: a folder
// cannot be read, a FIFO waits for a writer and a device such as /dev/zero never ends, and
// opening a device may act on it.
SourceRead ReadSourceFile(const std::string& path, std::vector<uint8_t>& bytes) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return SourceRead::Failed;
    if (!S_ISREG(st.st_mode)) return SourceRead::NotAFile;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return SourceRead::Failed;
    // Judged again on what was opened: the name may have been replaced meanwhile.
    SourceRead result =
        ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? SourceRead::Read : SourceRead::NotAFile;
    bytes.clear();
    uint8_t buffer[65536];
    while (result == SourceRead::Read) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            result = SourceRead::Failed;
        else
            bytes.insert(bytes.end(), buffer, buffer + n);
    }
    ::close(fd);
    return result;
}

// What keeps the operator's source file from being read, as the end of "cannot be used: ...";
// empty when it is a regular file that can be opened for reading.
std::string SourceFileProblem(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return errno == ENOENT ? "no such file" : std::string(std::strerror(errno));
    if (S_ISDIR(st.st_mode)) return "it is a folder, not a file";
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return "it cannot be read: " + std::string(std::strerror(errno));
    ::close(fd);
    return {};
}

// Keeps the last whole line of a tool's output seen so far; partLine holds what follows it.
void KeepLastLine(std::string_view chunk, std::string& partLine, std::string& lastLine) {
    for (const char c : chunk) {
        if (c == '\n' || c == '\r') {
            if (!partLine.empty()) lastLine = std::move(partLine);
            partLine.clear();
        } else {
            partLine.push_back(c);
        }
    }
}

// The prefix of the working folders that user's units on port comPort make in the ports'
// folder.
std::string UnitFolderPrefix(int32_t comPort, uid_t user) {
    std::string name = UserName(user);
    for (char& c : name)
        if (c == ' ' || c == '/') c = '_';
    return "COM" + std::to_string(comPort) + "." + name + ".";
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the folder at path (followed if a link) is one in which nobody but root and this user
// can put another entry in place of one that is there: writable by nobody else, or sticky and
// belonging to root or this user. Otherwise the reason with its fix.
std::string FolderEntriesProblem(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return "cannot examine " + path + ": " + std::strerror(errno);
    const bool ownerTrusted = st.st_uid == 0 || st.st_uid == ::geteuid();
    const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (ownerTrusted && (!othersWrite || (st.st_mode & S_ISVTX) != 0)) return {};
    const std::string fix = ownerTrusted ? "sudo chmod +t " + path
                                         : "sudo chown root " + path + " && sudo chmod +t " + path;
    return path + " lets " + (ownerTrusted ? std::string("other users") : UserName(st.st_uid)) +
           " put another folder in place of this unit's; make it theirs no longer (" + fix + ")";
}

// Every folder a path to a tool of the working folder passes through, as written and as it
// really is: through any of them, another user could otherwise swap the folder for one of theirs
// between the check and the run.
std::string PathFoldersProblem(const std::string& folder) {
    std::vector<std::string> chains = {folder};
    if (char* real = ::realpath(folder.c_str(), nullptr)) {
        chains.emplace_back(real);
        std::free(real);
    }
    for (const std::string& chain : chains) {
        if (std::string problem = FolderEntriesProblem("/"); !problem.empty()) return problem;
        for (size_t at = chain.find('/', 1); at != std::string::npos; at = chain.find('/', at + 1))
            if (std::string problem = FolderEntriesProblem(chain.substr(0, at)); !problem.empty())
                return problem;
        if (std::string problem = FolderEntriesProblem(chain); !problem.empty()) return problem;
    }
    return {};
}

// Removes the working folders this user's earlier units on comPort left in the ports' folder (a
// unit killed before its clean-up). Called with the port's lock held, so none of them is in use.
void RemoveStaleUnitFolders(int32_t comPort, const std::string& portsPath) {
    const int listing = ::open(portsPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (listing < 0) return;
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
        ::close(listing);
        return;
    }
    const std::string prefix = UnitFolderPrefix(comPort, ::geteuid());
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(dir)) {
        struct stat st {};
        if (std::string_view(entry->d_name).starts_with(prefix) &&
            ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())
            stale.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    for (const std::string& name : stale) {
        std::error_code ignored;  // what cannot be removed now is tried again next time
        std::filesystem::remove_all(portsPath + "/" + name, ignored);
    }
}

}  // namespace

ModuleDownloader::ModuleDownloader(std::string configSource, std::string macText, int32_t comPort)
    : configSource_(std::move(configSource)),
      macText_(std::move(macText)),
      downloadOptions_(kDefaultDownloadOptions),
      comPort_(comPort) {
    BuildPayloadTable();
}

ModuleDownloader::~ModuleDownloader() {
    DeletePayloads();
}

void ModuleDownloader::BuildPayloadTable() {
    payloadTable_.clear();
    payloadTable_ = {
        {147, "btp", "20737_EEPROM.btp"},
        {kCgsId, "exe", "cgs.exe"},
        {kChipLoadId, "exe", "ChipLoad.exe"},
        {148, "hdf", "ConfigDef20732_ab.hdf"},
        {154, "hdf", "ConfigDef20732_aa.hdf"},
        {151, "hex", "uart_DISABLE_EEPROM_WP_PIN1.hex"},
        {kFirmwareId, "firmware", "Vantic_Application_V1.06.cgs"},
    };
}

std::string ModuleDownloader::InWorkFolder(const std::string& fileName) const {
    return workFolder_ + "/" + fileName;
}

bool ModuleDownloader::CreateWorkFolder() {
    if (unitFolder_ >= 0) return true;
    const std::string common = CommonAppDataFolder();
    if (common.empty()) return false;
    // One folder per COM port: programs on different ports never wait for each other, and
    // the fixed file names never carry another port's image.
    const std::string ports = common + "Tamsel";
    std::string folder = ports + "/COM" + std::to_string(comPort_);
    // The tools run from this folder: whoever could change its files, or the folder holding
    // it, could run anything as the station's user, or have the payloads written wherever a
    // link points.
    std::string error;
    if (const int parent = OpenOwnFolder(ports, error); parent >= 0) {
        // In a shared station the operators' working folders sit side by side in the ports'
        // folder: sticky, none can rename another's (and put one of theirs in its place).
        struct stat st {};
        if (::fstat(parent, &st) == 0 && IsSharedFolder(st, StationGroupId()) &&
            st.st_uid == ::geteuid() && (st.st_mode & S_ISVTX) == 0)
            ::fchmod(parent, (st.st_mode & 07777) | S_ISVTX);
        ::close(parent);
        folderLock_ = OpenOwnFolder(folder, error);
    }
    if (folderLock_ < 0) {
        AppendLog("Cannot use the working folder: " + error + ".\r\n");
        return false;
    }

    // Programs on the same port share the folder; one download at a time may use it, from here
    // until its unit folder is removed.
    if (::flock(folderLock_, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            AppendLog("Cannot lock the working folder " + folder + ": " + std::strerror(errno) +
                      "\r\n");
        } else {
            AppendLog("The working folder " + folder +
                      " is in use by another download; waiting for it to finish...");
            while (::flock(folderLock_, LOCK_EX) != 0 && errno == EINTR) {
            }
            AppendLog("Continue.\r\n");
        }
    }
    RemoveStaleUnitFolders(comPort_, ports);

    // The tools are written into, and run from, a folder of this unit's own that only its
    // operator can change: in a station shared by a group, any member could otherwise replace a
    // tool between its writing and its run, and have it run as this operator.
    std::string unit = ports + "/" + UnitFolderPrefix(comPort_, ::geteuid()) + "XXXXXX";
    if (::mkdtemp(unit.data()) == nullptr) {
        AppendLog("Cannot create a folder in " + ports + ": " + std::strerror(errno) + ".\r\n");
        ReleaseWorkFolder();
        return false;
    }
    const int opened = ::open(unit.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (opened < 0 || ::fstat(opened, &st) != 0 || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0) {
        AppendLog("Cannot use the working folder " + unit +
                  ": it was replaced after it was made.\r\n");
        if (opened >= 0) ::close(opened);
        ReleaseWorkFolder();
        return false;
    }
    unitFolder_ = opened;
    workFolder_ = std::move(unit);
    return true;
}

std::string ModuleDownloader::WorkFoldersProblem() {
    const std::string common = CommonAppDataFolder();
    if (common.empty()) return "there is no folder for the station's files";
    const std::string ports = common + "Tamsel";
    std::string error;
    const int folder = OpenOwnFolder(ports, error);
    if (folder < 0) return error;
    ::close(folder);
    return PathFoldersProblem(ports);
}

std::string ModuleDownloader::ToolProblem(const std::string& path) const {
    struct stat folder {};
    struct stat named {};
    if (unitFolder_ < 0 || ::fstat(unitFolder_, &folder) != 0 ||
        ::lstat(workFolder_.c_str(), &named) != 0 || !SameFile(folder, named))
        return "the working folder " + workFolder_ + " is no longer the one made for this unit";
    const size_t slash = workFolder_.rfind('/');
    if (std::string problem = PathFoldersProblem(workFolder_.substr(0, slash)); !problem.empty())
        return problem;
    struct stat tool {};
    if (::lstat(path.c_str(), &tool) != 0) return "it is not there";
    if (S_ISLNK(tool.st_mode)) return "it is a symbolic link";
    if (!S_ISREG(tool.st_mode)) return "it is not a regular file";
    if (tool.st_uid != ::geteuid() && tool.st_uid != 0)
        return "it belongs to " + UserName(tool.st_uid) + ", who does not run this unit";
    if ((tool.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "users other than its owner may write it";
    return {};
}

int ModuleDownloader::RunWorkFolderTool(const std::string& fileName, const std::string& arguments,
                                        const std::string& trailingArgument) {
    // Judged right before the run and run by its full name: no other file of that name (on the
    // PATH, or one put in its place) is ever started.
    const std::string path = InWorkFolder(fileName);
    if (const std::string problem = ToolProblem(path); !problem.empty()) {
        lastExitStatus_ = -1;
        AppendLog("The station does not run " + path + ": " + problem + ".\r\n");
        return 0;
    }
    return RunConsoleTool(path, arguments, trailingArgument);
}

void ModuleDownloader::ReleaseWorkFolder() {
    if (unitFolder_ >= 0) {
        // Only the folder made for this unit is removed, never one put in its place.
        struct stat made {};
        struct stat named {};
        if (::fstat(unitFolder_, &made) == 0 && ::lstat(workFolder_.c_str(), &named) == 0 &&
            SameFile(made, named)) {
            std::error_code ignored;  // what is left goes at this operator's next unit here
            std::filesystem::remove_all(workFolder_, ignored);
        }
        ::close(unitFolder_);
        unitFolder_ = -1;
    }
    if (folderLock_ < 0) return;
    ::close(folderLock_);  // closing the descriptor releases the lock
    folderLock_ = -1;
}

int ModuleDownloader::ExtractPayloads() {
    return WritePayloads(true);
}

int ModuleDownloader::WritePayloads(bool pauseAfterOperatorSource) {
    for (const PayloadEntry& row : payloadTable_) {
        const std::span<const uint8_t> bytes = payloadSource_(row.resourceId, row.resourceType);
        if (bytes.empty()) return 0;
        const std::string path = InWorkFolder(row.fileName);
        const mode_t mode = row.resourceType == "exe" ? 0755 : 0644;
        if (std::string error = WriteFresh(path, bytes.data(), bytes.size(), mode);
            !error.empty()) {
            ShowWarning(error);
            return 1;
        }
        if (row.resourceId == kCgsId) cgsToolPath_ = path;
        if (row.resourceId == kChipLoadId) chipLoadPath_ = path;
        if (row.resourceId == kFirmwareId) {
            if (!configSource_.empty()) {
                // The operator's own source replaces the built-in one. One that cannot be read
                // (or names something other than a file) leaves the built-in source in place,
                // which Run then refuses to download.
                std::vector<uint8_t> own;
                const SourceRead read = ReadSourceFile(configSource_, own);
                operatorSourceUsed_ = read == SourceRead::Read &&
                                      WriteFresh(path, own.data(), own.size(), mode).empty();
                if (read == SourceRead::Read && !operatorSourceUsed_)
                    WriteFresh(path, bytes.data(), bytes.size(), mode);
                if (operatorSourceUsed_) firmwareSource_ = std::move(own);
                if (pauseAfterOperatorSource) PauseMs(1000);
            }
            if (!operatorSourceUsed_) firmwareSource_.assign(bytes.begin(), bytes.end());
            configSource_ = path;
        }
    }
    return 1;
}

int ModuleDownloader::DeletePayloads() {
    if (unitFolder_ >= 0)
        for (const PayloadEntry& row : payloadTable_) ::unlink(InWorkFolder(row.fileName).c_str());
    ReleaseWorkFolder();
    return 1;
}

std::string ModuleDownloader::ConsoleCommandLine(const std::string& toolName,
                                                 const std::string& arguments,
                                                 const std::string& trailingArgument) {
    if (trailingArgument.empty())
        return ShellEscape(toolName, ShellContext::Word) + " " + arguments;
    if (trailingArgument.find(' ') != std::string::npos)
        return ShellEscape(toolName, ShellContext::Word) + " " + arguments + " \"" +
               ShellEscape(trailingArgument, ShellContext::DoubleQuoted) + "\"";
    // Starts from a std::string: "\"" + std::string trips a false -Wrestrict in GCC 12 at -O3.
    return std::string("\"") + ShellEscape(toolName, ShellContext::DoubleQuoted) + "\" " +
           arguments + " " + ShellEscape(trailingArgument, ShellContext::Word);
}

int ModuleDownloader::RunConsoleTool(const std::string& toolName, const std::string& arguments,
                                     const std::string& trailingArgument) {
    const std::string commandLine = ConsoleCommandLine(toolName, arguments, trailingArgument);
    lastExitStatus_ = -1;
    if (commandLine.size() > kMaxCommandLine) {
        // Cut short, it would be another command; it is not run at all.
        AppendLog("The command line for " + toolName + " is longer than " +
                  std::to_string(kMaxCommandLine) + " characters; it was not run.\r\n");
        return 0;
    }
    // The shell replaces itself with the tool, so that how the tool ended reaches the station
    // unchanged: a tool killed by a signal and one that exits with 128 + n look alike once a
    // shell has waited for it.
    lastToolLine_.clear();
    std::string partLine;
    const ShellRun run =
        RunShellCommand("exec " + commandLine, workFolder_, [&](std::string_view chunk) {
            AppendLog(chunk);
            KeepLastLine(chunk, partLine, lastToolLine_);
        });
    if (!partLine.empty()) lastToolLine_ = partLine;
    if (!run.started) {
        AppendLog("Cannot run " + toolName + ": " + run.failure + "\r\n");
        return 0;
    }
    lastExitStatus_ = run.exitStatus;
    // A tool that crashed could not say so itself; one that exited with 130 was not ended by
    // signal 2.
    if (const int signal = run.endingSignal; signal > 0) {
        const char* name = ::sigdescr_np(signal);
        AppendLog(toolName + " was ended by signal " + std::to_string(signal) + " (" +
                  (name ? name : "unknown") + ").\r\n");
    }
    return 1;
}

std::string ModuleDownloader::ConfigImageName() const {
    std::string name = BaseName(configSource_);
    for (size_t at = name.find(".cgs"); at != std::string::npos; at = name.find(".cgs", at + 4))
        name.replace(at, 4, ".hex");
    return name;
}

std::string ModuleDownloader::GeneratorArguments() const {
    return "-D ConfigDef20732_ab.hdf  -A 0xFF000000 -B 20737_EEPROM.btp -O DLConfigBD_ADDRBase:" +
           ShellEscape(macText_, ShellContext::Word) + " -I " +
           ShellEscape(ConfigImageName(), ShellContext::Word) + " --cgs-files";
}

std::string ModuleDownloader::DownloadArguments() const {
    return "-BLUETOOLMODE -PORT COM" + std::to_string(comPort_) + " -BAUDRATE " +
           std::to_string(lineRate_) +
           " -MINIDRIVER uart_DISABLE_EEPROM_WP_PIN1.hex -BTP 20737_EEPROM.btp"
           " -CONFIG \"" +
           ShellEscape(ConfigImageName(), ShellContext::DoubleQuoted) + "\" " +
           ShellEscape(downloadOptions_, ShellContext::Words);
}

bool ModuleDownloader::GenerateImage() {
    if (!Exists(cgsToolPath_)) {
        ShowWarning("Can  not find the CGS.exe!");
        return false;
    }
    RunWorkFolderTool(BaseName(cgsToolPath_), GeneratorArguments(), configSource_);
    return true;
}

int ModuleDownloader::DownloadImage() {
    RunWorkFolderTool("ChipLoad.exe", DownloadArguments(), "");
    return 0;
}

void ModuleDownloader::DownloadThread(ModuleDownloader* downloader) {
    downloader->DownloadImage();
}

bool ModuleDownloader::Run() {
    const std::string operatorSource = configSource_;
    if (!CreateWorkFolder())
        ShowWarning("Failed to Create Folder!");
    else if (ExtractPayloads() == 0)
        ShowWarning("Failed to Create cgs.exe or chipload.exe");
    PauseMs(1000);
    // The source named was checked when the unit began; one that has gone since must not
    // have the built-in firmware programmed in its place.
    if (!operatorSource.empty() && !operatorSourceUsed_) {
        std::string problem = SourceFileProblem(operatorSource);
        if (problem.empty()) problem = "it cannot be copied into the working folder";
        AppendLog("The firmware file " + operatorSource + " cannot be used: " + problem +
                  "; nothing is downloaded.\r\n");
        return false;
    }

    // An image left by an earlier unit would carry that unit's address; only the image made
    // now for this unit may be downloaded.
    const std::string imagePath =
        workFolder_.empty() ? std::string() : InWorkFolder(ConfigImageName());
    if (!imagePath.empty()) ::unlink(imagePath.c_str());

    if (!GenerateImage()) {
        ShowWarning("Can not generate the Hex file!");
        return false;
    }
    PauseMs(1000);
    // Without a working copy the image name is empty and the path names the folder itself.
    if (!IsFile(imagePath)) {
        ShowWarning("Can not find the HEX file!");
        return false;
    }
    if (!Exists(chipLoadPath_)) {
        ShowWarning("Please input the currentChipLoadPath.exe!");
        return false;
    }
    // Kept for the production record, which names the image each module got.
    if (ReadSourceFile(imagePath, downloadedImage_) != SourceRead::Read) downloadedImage_.clear();
    // The download tool erases the module before it writes: an image that cannot go into the
    // EEPROM is refused here, while the module still holds what it held.
    if (const std::string problem = ImageOutsideEeprom(std::string_view(
            reinterpret_cast<const char*>(downloadedImage_.data()), downloadedImage_.size()));
        !problem.empty()) {
        AppendLog("The image " + imagePath + " cannot be downloaded: " + problem + ".\r\n");
        downloadedImage_.clear();
        ::unlink(imagePath.c_str());
        return false;
    }
    std::thread download(DownloadThread, this);
    download.join();
    downloadExitStatus_ = lastExitStatus_;
    const bool programmed = lastExitStatus_ == 0;
    if (::unlink(imagePath.c_str()) != 0 && errno != ENOENT)
        AppendLog("Cannot delete " + imagePath + ": " + std::strerror(errno) + "\r\n");
    return programmed;
}

std::string ModuleDownloader::CheckConfigSource() {
    if (configSource_.empty()) return {};
    if (std::string problem = SourceFileProblem(configSource_); !problem.empty()) return problem;
    // Any valid address makes the same image but for the address bytes.
    const std::string unitAddress = macText_;
    if (macText_.size() != 12 ||
        macText_.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos)
        macText_ = kStandInAddress;
    const std::string operatorSource = configSource_;
    std::string problem;
    if (!CreateWorkFolder()) {
        problem = "the working folder cannot be used";
    } else if (WritePayloads(false) == 0 || !Exists(cgsToolPath_)) {
        problem = "the image generator cannot be written into the working folder";
    } else if (!operatorSourceUsed_) {
        problem = "it cannot be copied into the working folder";
    } else {
        const std::string imagePath = InWorkFolder(ConfigImageName());
        ::unlink(imagePath.c_str());
        RunWorkFolderTool(BaseName(cgsToolPath_), GeneratorArguments(), configSource_);
        std::vector<uint8_t> image;
        if (lastExitStatus_ != 0 || ReadSourceFile(imagePath, image) != SourceRead::Read) {
            problem = "the image generator refused it";
            // The generator names the working copy; the operator knows the file by its own name.
            std::string said = lastToolLine_;
            for (size_t at = said.find(configSource_);
                 !configSource_.empty() && at != std::string::npos;
                 at = said.find(configSource_, at + operatorSource.size()))
                said.replace(at, configSource_.size(), operatorSource);
            if (!said.empty()) problem += " (" + said + ")";
        } else {
            problem = ImageOutsideEeprom(
                std::string_view(reinterpret_cast<const char*>(image.data()), image.size()));
        }
        ::unlink(imagePath.c_str());
    }
    DeletePayloads();
    macText_ = unitAddress;
    configSource_ = operatorSource;
    operatorSourceUsed_ = false;
    firmwareSource_.clear();
    return problem;
}

}  // namespace tamsel
