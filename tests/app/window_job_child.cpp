// One station window in a process of its own, as a second operator at the same PC runs it:
//
//   app_window_job_child <station folder> <command tail>
//
// opens the window on the station folder's config.ini, relay.bin and COM map (the environment,
// TAMSEL_COMMON_APPDATA included, comes from the test), prints "ready", presses Start on
// SIGUSR1, and when the job is over prints what the window shows, a line each:
//   started <steady clock, ns>, ended <ns>, mac <MAC field>, done <0 or 1>, boxes <count>
// and then the caption and text of every box. Exit status 0, or 1 when the job never ended.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "app/application.h"
#include "app/dialog_template.h"
#include "job/station.h"
#include "platform/clock.h"
#include "tests/app/qt_support.h"

namespace {

long long SteadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tamsel;
    if (argc != 3) {
        std::fprintf(stderr, "usage: app_window_job_child <station folder> <command tail>\n");
        return 2;
    }
    const std::filesystem::path root = argv[1];
    // Blocked before Qt starts its threads, so that only sigwait below takes the signal.
    sigset_t start;
    sigemptyset(&start);
    sigaddset(&start, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &start, nullptr);
    test::TestApplication();
    SetPauseDivisor(1000);
    StationSources sources;
    sources.configIni = (root / "config.ini").string();
    sources.relayBin = (root / "relay.bin").string();
    sources.comPorts = ComMapSources{(root / "map").string(), "", ""};
    MainDialogSession session(argv[2], sources);
    CMainDlg& window = session.Dialog();
    window.show();
    test::Operator op;
    if (!test::WaitUntil([&] { return window.isVisible(); })) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    int taken = 0;
    if (sigwait(&start, &taken) != 0) return 1;

    const long long started = SteadyNanoseconds();
    dynamic_cast<QAbstractButton*>(window.Control(kIdStart))->click();
    if (!test::WaitUntil([&] { return !window.JobRunning(); }, std::chrono::seconds(120))) return 1;
    const long long ended = SteadyNanoseconds();
    std::printf("started %lld\nended %lld\nmac %s\ndone %d\nboxes %zu\n", started, ended,
                window.GetControlText(kIdMacAddress).c_str(),
                window.Settings().unitTable.at(0).done, op.boxes.size());
    for (const test::Operator::Box& box : op.boxes)
        std::printf("%s: %s\n", box.caption.toStdString().c_str(), box.text.toStdString().c_str());
    return 0;
}
