// Ctrl-C (SIGINT), SIGTERM and SIGHUP as a request to stop, never as an end in the middle of a
// job: a job cut short would leave payload files in the working folder, the bench's relays in
// pass-through mode and the module half-written.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace tamsel {

class StopSignals {
  public:
    // Blocks the three signals in the calling thread, and so in every thread started from it
    // afterwards: make it before any other thread. onStop(signal) runs on a thread of its own
    // for each of them that arrives.
    explicit StopSignals(std::function<void(int signal)> onStop);
    // Ends the watching thread. The signals stay blocked: one that comes later ends nothing.
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // A stop signal has arrived.
    bool Asked() const { return signal_ != 0; }
    // The first stop signal that arrived; 0 before any.
    int Signal() const { return signal_; }

  private:
    void Watch();

    std::function<void(int)> onStop_;
    std::atomic<int> signal_{0};
    std::atomic<bool> ending_{false};
    std::thread watcher_;
};

// Blocks the three signals in the calling thread: one that comes before a StopSignals watches
// waits for it instead of ending the process.
void BlockStopSignals();

// The name of a signal as the operator knows it ("SIGTERM").
std::string SignalName(int signal);

}  // namespace tamsel
