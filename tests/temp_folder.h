// A temporary folder for a test, removed with everything in it afterwards.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace tamsel::testing {

class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "tamsel-") {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Empty when the folder could not be made.
    const std::string& path() const { return path_; }
    std::string Join(const std::string& name) const { return path_ + "/" + name; }
    // Makes the symbolic link path()/name pointing at target.
    bool Link(const std::string& name, const std::string& target) const {
        return ::symlink(target.c_str(), Join(name).c_str()) == 0;
    }

  private:
    std::string path_;
};

}  // namespace tamsel::testing
