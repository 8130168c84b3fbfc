// A station of a test's own: a fresh temporary folder holding the COM map ("map"), the
// temporary-files folder ("tmp") and the all-users data folder ("data"), with the environment
// pointed at them, so that a test never touches the machine's own station files. The folder is
// removed again when the sandbox goes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "tests/temp_folder.h"

namespace tamsel::test {

class StationSandbox {
public:
    // The temporary folder is made before TMPDIR is pointed into it.
    explicit StationSandbox(const std::string& prefix) : folder_(prefix + "-"), root_(folder_.path()) {
        if (root_.empty()) {
            ADD_FAILURE() << "cannot make a temporary folder";
            return;
        }
        std::filesystem::create_directories(root_ / "map");
        std::filesystem::create_directories(root_ / "tmp");
        ::setenv("TAMSEL_SERIAL_DIR", (root_ / "map").c_str(), 1);
        ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
        ::setenv("TAMSEL_COMMON_APPDATA", (root_ / "data").c_str(), 1);
    }

    const std::filesystem::path& Root() const { return root_; }

private:
    testing::TempDir folder_;
    std::filesystem::path root_;
};

}  // namespace tamsel::test
