// The station window: start-up to the first painted window with a full COM map, and the log
// taking tool output in 4 KB chunks (it must grow linearly: 4 MB within 5x the time of 1 MB).
#include <benchmark/benchmark.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/main_dialog.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

constexpr int kMapPorts = 256;  // COM0 .. COM255, every number a map can hold

// A folder of COM<N> links to pseudo-terminals, removed with its terminals.
class ComMapFolder {
  public:
    explicit ComMapFolder(int ports) {
        std::string pattern = (fs::temp_directory_path() / "tamsel-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data())) root_ = pattern;
        for (int n = 0; n < ports; ++n) {
            int master = -1, slave = -1;
            char name[256] = {};
            if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) break;
            fds_.push_back(master);
            fds_.push_back(slave);
            fs::create_symlink(name, root_ / ("COM" + std::to_string(n)));
        }
    }
    ~ComMapFolder() {
        for (int fd : fds_) ::close(fd);
        fs::remove_all(root_);
    }
    StationSources Sources() const {
        StationSources sources;
        sources.configIni = (root_ / "config.ini").string();
        sources.relayBin = (root_ / "relay.bin").string();
        sources.comPorts = ComMapSources{root_.string(), "", ""};
        return sources;
    }
    size_t Ports() const { return fds_.size() / 2; }

  private:
    fs::path root_;
    std::vector<int> fds_;
};

// Milliseconds from constructing the window to its first paint.
double StartupToFirstPaintMs(const ComMapFolder& map) {
    struct FirstPaint : QObject {
        bool painted = false;
        bool eventFilter(QObject*, QEvent* event) override {
            painted |= event->type() == QEvent::Paint;
            return false;
        }
    } watch;
    QElapsedTimer clock;
    clock.start();
    CMainDlg window(map.Sources());
    window.installEventFilter(&watch);
    window.show();
    while (!watch.painted) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    const double ms = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    window.hide();
    return ms;
}

void StartupToFirstPaint(benchmark::State& state) {
    // Two descriptors per terminal: lift the soft limit to what the system allows.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    const ComMapFolder full(kMapPorts);
    const ComMapFolder empty(0);
    double fullMs = 0, emptyMs = 0;
    for (auto _ : state) {
        const double ms = StartupToFirstPaintMs(full);
        state.SetIterationTime(ms / 1000.0);
        fullMs += ms;
        emptyMs += StartupToFirstPaintMs(empty);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["ports"] = static_cast<double>(full.Ports());
    state.counters["ms_256_ports"] = fullMs / n;
    state.counters["ms_no_ports"] = emptyMs / n;
    state.counters["ratio_256_to_none"] = fullMs / emptyMs;
}
BENCHMARK(StartupToFirstPaint)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Milliseconds to append `bytes` of tool output in 4 KB chunks from a worker thread, as the
// tool runner does, while the window's thread serves the calls and repaints.
double AppendMs(CMainDlg& window, size_t bytes) {
    window.ClearLog();
    std::string chunk;
    while (chunk.size() + 64 <= 4096) chunk += std::string(62, 'x') + "\r\n";
    std::atomic<bool> finished{false};
    QElapsedTimer clock;
    clock.start();
    std::thread tool([&] {
        // Each append returns once the window has taken it.
        for (size_t sent = 0; sent < bytes; sent += chunk.size()) window.AppendLog(chunk);
        finished = true;
    });
    while (!finished) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QCoreApplication::processEvents();  // the last repaint
    const double ms = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    tool.join();
    return ms;
}

void LogAppend(benchmark::State& state) {
    const ComMapFolder map(0);
    CMainDlg window(map.Sources());
    window.show();
    double oneMs = 0, fourMs = 0;
    for (auto _ : state) {
        const double one = AppendMs(window, 1u << 20);
        const double four = AppendMs(window, 4u << 20);
        state.SetIterationTime(four / 1000.0);
        oneMs += one;
        fourMs += four;
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["ms_1MB"] = oneMs / n;
    state.counters["ms_4MB"] = fourMs / n;
    state.counters["ratio_4MB_to_1MB"] = fourMs / oneMs;
}
BENCHMARK(LogAppend)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace tamsel

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
