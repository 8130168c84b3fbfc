// A station window on a bench of its own: config.ini, relay.bin, the COM map, the working and
// temporary folders all in a temporary folder; COM ports as pseudo-terminals or the simulated
// bench.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/application.h"
#include "app/dialog_template.h"
#include "platform/clock.h"
#include "platform/profile.h"
#include "sim/bench.h"
#include "tests/app/qt_support.h"
#include "tests/platform/pty_pair.h"
#include "tests/station_sandbox.h"

namespace tamsel::test {

namespace fs = std::filesystem;

class WindowFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        TestApplication();
        sandbox_.emplace("tamsel-app");
        root_ = sandbox_->Root();
        SetPauseDivisor(1000);
    }

    void TearDown() override {
        if (session_) {
            WaitUntil([&] { return !Window().JobRunning(); });
            // A failure says what the station logged on the way to it.
            if (HasFailure()) std::cerr << "Window log:\n" << LogText().toStdString() << "\n";
            session_.reset();
        }
        if (bench_) bench_->Stop();
        ports_.clear();
        SetPauseDivisor(1);
        sandbox_.reset();
    }

    void WriteFile(const std::string& name, std::string_view text) {
        std::ofstream(root_ / name, std::ios::binary) << text;
    }
    std::string ConfigValue(const std::string& section, const std::string& key) {
        ProfileFile config;
        EXPECT_TRUE(config.Load((root_ / "config.ini").string()));
        return config.GetString(section, key, "<absent>");
    }

    // COM ports that exist and can be opened: pseudo-terminals linked into the map.
    void AddPorts(const std::vector<int>& numbers) {
        for (int n : numbers) {
            auto pty = std::make_unique<testing::PtyPair>();
            ASSERT_TRUE(pty->ok());
            fs::create_symlink(pty->slavePath(), root_ / "map" / ("COM" + std::to_string(n)));
            ports_.push_back(std::move(pty));
        }
    }

    void StartBench(std::string_view description, int comNumber = 0) {
        std::string error;
        sim::BenchOptions options;
        options.mapFolder = (root_ / "map").string();
        options.comNumber = comNumber;
        bench_ = sim::Bench::Start(description, options, error);
        ASSERT_TRUE(bench_) << error;
    }

    StationSources Sources() const {
        StationSources sources;
        sources.configIni = (root_ / "config.ini").string();
        sources.relayBin = (root_ / "relay.bin").string();
        sources.comPorts = ComMapSources{(root_ / "map").string(), "", ""};
        return sources;
    }

    // Starts the program's window with that command-line tail and shows it.
    CMainDlg& OpenWindow(std::string_view tail = "") {
        session_ = std::make_unique<MainDialogSession>(tail, Sources());
        Window().show();
        EXPECT_TRUE(WaitUntil([&] { return Window().isVisible(); }));
        return Window();
    }
    // Closes the window as the operator does when no job runs; config.ini is written.
    void CloseWindow() { session_.reset(); }

    CMainDlg& Window() { return session_->Dialog(); }
    template <typename T = QWidget>
    T* Control(int id) {
        return dynamic_cast<T*>(Window().Control(id));
    }
    QString LogText() { return Control<QPlainTextEdit>(kIdLog)->toPlainText(); }

    // Presses Start and waits until the job-done message has been handled.
    void RunJob() {
        Control<QAbstractButton>(kIdStart)->click();
        ASSERT_TRUE(WaitUntil([&] { return !Window().JobRunning(); })) << "no job-done message";
    }

    std::optional<StationSandbox> sandbox_;
    fs::path root_;
    std::vector<std::unique_ptr<testing::PtyPair>> ports_;
    std::unique_ptr<sim::Bench> bench_;
    std::unique_ptr<MainDialogSession> session_;
};

}  // namespace tamsel::test
