// A station of a test's own: a fresh temporary folder holding the COM map ("map"), the
// temporary-files folder ("tmp") and the all-users data folder ("data"), with the environment
// pointed at them, so that a test never touches the machine's own station files. The folder is
// removed again when the sandbox goes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace tamsel::test {

class StationSandbox {
public:
    explicit StationSandbox(const std::string& prefix) {
        // The base is taken once: TMPDIR is pointed into the sandbox below.
        static const std::filesystem::path base = std::filesystem::temp_directory_path();
        std::string pattern = (base / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "cannot make a temporary folder under " << base;
            return;
        }
        root_ = pattern;
        std::filesystem::create_directories(root_ / "map");
        std::filesystem::create_directories(root_ / "tmp");
        ::setenv("TAMSEL_SERIAL_DIR", (root_ / "map").c_str(), 1);
        ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
        ::setenv("TAMSEL_COMMON_APPDATA", (root_ / "data").c_str(), 1);
    }
    ~StationSandbox() {
        std::error_code ignored;
        if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
    }
    StationSandbox(const StationSandbox&) = delete;
    StationSandbox& operator=(const StationSandbox&) = delete;

    const std::filesystem::path& Root() const { return root_; }

private:
    std::filesystem::path root_;
};

}  // namespace tamsel::test
