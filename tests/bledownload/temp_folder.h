// A temporary folder for a test, removed with everything in it afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace tamsel::testing {

class TempFolder {
public:
    explicit TempFolder(const std::string& prefix = "tamsel-test-") {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/" + prefix + "XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

}  // namespace tamsel::testing
