// A module on a serial line for tests and benchmarks: a pseudo-terminal whose device is linked
// as <mapFolder>/COM<N> (the station's COM device map), its far end served by an HciModule.
//
// Bytes the station sends at a rate other than the module's arrive as garbage, as on a real
// UART. With pacing, both directions move at most at the line's rate (10 bits a byte), so a
// download takes as long as it would on the wire. A bridge in the line (a USB adapter, an
// instrument passing bytes through) can be modelled in both directions: bytes are handed on in
// chunks, a partial chunk once the line falls idle, each a fixed time after its last byte came.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "tools/hci/hci_module.h"

namespace tamsel::hci {

class ModuleLine {
  public:
    struct Options {
        bool paceAtLineRate = false;
        uint32_t latencyMs = 0;  // the bridge's delay
        size_t chunkBytes = 1;   // the bridge's chunk
    };

    ModuleLine(HciModule& module, std::string mapFolder, int portNumber, Options options);
    ~ModuleLine();
    ModuleLine(const ModuleLine&) = delete;
    ModuleLine& operator=(const ModuleLine&) = delete;

    // False when the pseudo-terminal or the link could not be made; Error() says why.
    bool Ready() const { return error_.empty(); }
    const std::string& Error() const { return error_; }
    const std::string& LinkPath() const { return linkPath_; }
    // Bytes that arrived at a baud rate other than the module's.
    size_t GarbledBytes() const { return garbled_.load(); }

  private:
    void Inbound();
    void Outbound();
    int32_t StationBaudRate() const;

    HciModule& module_;
    Options options_;
    std::string linkPath_;
    std::string error_;
    int master_ = -1;
    int slave_ = -1;  // kept open so the line and its settings outlive the station's closes
    std::atomic<bool> stop_{false};
    std::atomic<size_t> garbled_{0};
    std::mutex outMutex_;  // guards outQueue_
    std::condition_variable outReady_;
    std::deque<uint8_t> outQueue_;
    std::thread inbound_;
    std::thread outbound_;
};

}  // namespace tamsel::hci
