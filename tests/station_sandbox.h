// A station of a test's own: a fresh temporary folder holding the COM map ("map"), the
// temporary-files folder ("tmp") and the all-users data folder ("data"), with the environment
// pointed at them, so that a test never touches the machine's own station files. When the
// sandbox goes, the environment is put back as it was and the folder is removed, so that the
// next test of the same program starts from the same place.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/temp_folder.h"

namespace tamsel::test {

class StationSandbox {
  public:
    // The temporary folder is made before TMPDIR is pointed into it.
    explicit StationSandbox(const std::string& prefix)
        : folder_(prefix + "-"), root_(folder_.path()) {
        if (root_.empty()) {
            ADD_FAILURE() << "cannot make a temporary folder";
            return;
        }
        std::filesystem::create_directories(root_ / "map");
        std::filesystem::create_directories(root_ / "tmp");
        Point("TAMSEL_SERIAL_DIR", root_ / "map");
        Point("TMPDIR", root_ / "tmp");
        Point("TAMSEL_COMMON_APPDATA", root_ / "data");
    }
    ~StationSandbox() {
        for (const auto& [name, saved] : saved_) {
            if (saved)
                ::setenv(name, saved->c_str(), 1);
            else
                ::unsetenv(name);
        }
    }
    StationSandbox(const StationSandbox&) = delete;
    StationSandbox& operator=(const StationSandbox&) = delete;

    const std::filesystem::path& Root() const { return root_; }

  private:
    // Sets the variable name to value, keeping its earlier value for the destructor.
    void Point(const char* name, const std::filesystem::path& value) {
        const char* earlier = std::getenv(name);
        saved_.emplace_back(name, earlier ? std::optional<std::string>(earlier) : std::nullopt);
        ::setenv(name, value.c_str(), 1);
    }

    testing::TempDir folder_;
    std::filesystem::path root_;
    // The variables the sandbox set, with their values from before (none when unset).
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

}  // namespace tamsel::test
