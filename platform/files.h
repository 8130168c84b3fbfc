// Files the station writes whole.
#pragma once

#include <string>
#include <string_view>

namespace tamsel {

// Writes bytes into a new file beside path, flushed to the disk, and renames it over path: a
// reader, a crash or a kill never finds half a file there. The file keeps the permissions of
// the one it replaces, or gets the usual ones for a new file (0666 less the umask, and readable
// and writable by the group in a shared station's folder: IsSharedFolder). false with
// the reason, naming the file, in error; path is then as it was.
bool ReplaceFileWhole(const std::string& path, std::string_view bytes, std::string& error);

// A file written whole in pieces, as ReplaceFileWhole writes it: the pieces go to a new file
// beside path, and Commit flushes it to the disk and renames it over path. Until Commit (and
// when it is never called) path is as it was; the new file goes with the writer.
class WholeFileWriter {
  public:
    explicit WholeFileWriter(std::string path) : path_(std::move(path)) {}
    ~WholeFileWriter();
    WholeFileWriter(const WholeFileWriter&) = delete;
    WholeFileWriter& operator=(const WholeFileWriter&) = delete;

    // Each false with the reason, naming the file, in error.
    bool Open(std::string& error);
    bool Append(std::string_view bytes, std::string& error);
    bool Commit(std::string& error);

  private:
    std::string path_;
    std::string temporary_;
    int fd_ = -1;
};

// Whether path may be written as a plain file: nothing is there yet, or a regular file that is
// not a symbolic link. A device, a FIFO, a socket, a folder or a link is refused (replacing it
// would replace, say, /dev/null for the whole machine), with the reason in error.
bool IsPlainFileTarget(const std::string& path, std::string& error);

}  // namespace tamsel
