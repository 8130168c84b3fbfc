/*
 * Turns SIGINT, SIGTERM and SIGHUP into calls on a watching thread: they are blocked with
 * pthread_sigmask and then taken with sigtimedwait, so no asynchronous handler ever runs.
 */
#include "platform/stop_signals.h"

#include <signal.h>

#include <cstring>
#include <ctime>
#include <string>

namespace tamsel {
namespace {

sigset_t StopSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

void BlockStopSignals() {
    const sigset_t set = StopSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignals::StopSignals(std::function<void(int)> onStop) : onStop_(std::move(onStop)) {
    BlockStopSignals();
    watcher_ = std::thread(&StopSignals::Watch, this);
}

StopSignals::~StopSignals() {
    // The watcher sees the flag within one 50 ms wait, so the join takes about that long plus any
    // onStop_ still running.
    ending_ = true;
    watcher_.join();
}

void StopSignals::Watch() {
    const sigset_t set = StopSet();
    // A short wait rather than an endless one, so that the destructor's flag is seen soon.
    const timespec wait{0, 50'000'000};
    while (!ending_) {
        const int signal = sigtimedwait(&set, nullptr, &wait);
        // A timeout or an interruption returns -1, and the loop checks ending_ again.
        if (signal <= 0) continue;
        int none = 0;
        // Only the first signal is recorded; onStop_ still runs for each one that arrives.
        signal_.compare_exchange_strong(none, signal);
        if (onStop_) onStop_(signal);
    }
}

std::string SignalName(int signal) {
    // Gives the name without its SIG prefix, or null for an unknown number, which then reads as
    // "signal 64".
    const char* abbreviation = sigabbrev_np(signal);
    return abbreviation ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal);
}

}  // namespace tamsel
