// A CRcsWrapper on the station's SerialPort, talking to a simulated bench of the test's own.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rcs/rcs_wrapper.h"
#include "serial/serial_port.h"
#include "sim/bench.h"
#include "tests/platform/pty_pair.h"

namespace tamsel::testing {

class BenchClient : public ::testing::Test {
  protected:
    // Serves the bench and, when openRate is not 0, opens the port at that rate.
    void StartBench(std::string_view description, int32_t openRate) {
        ASSERT_FALSE(map_.path().empty());
        sim::BenchOptions options;
        options.mapFolder = map_.path();
        std::string error;
        bench_ = sim::Bench::Start(description, options, error);
        ASSERT_NE(bench_, nullptr) << error;
        ASSERT_EQ(::setenv("TAMSEL_SERIAL_DIR", map_.path().c_str(), 1), 0);
        if (openRate != 0) {
            ASSERT_TRUE(port_.Open(static_cast<uint8_t>(bench_->ComNumber()), openRate))
                << port_.LastError();
        }
    }
    void TearDown() override {
        port_.Close();
        if (bench_) bench_->Stop();
        ::unsetenv("TAMSEL_SERIAL_DIR");
    }

    std::vector<sim::SeenFrame> Frames(size_t device) const {
        return bench_->DeviceState(device).value().frames;
    }
    std::vector<uint16_t> Commands(size_t device) const {
        std::vector<uint16_t> commands;
        for (const auto& frame : Frames(device)) commands.push_back(frame.command);
        return commands;
    }
    static HopRecord Hop(uint8_t packetType, int32_t targetId = 5, int32_t hostId = 1) {
        HopRecord hop;
        hop.packetType = packetType;
        hop.targetId = targetId;
        hop.hostId = hostId;
        return hop;
    }

    TempDir map_;
    std::unique_ptr<sim::Bench> bench_;
    SerialPort port_;
    CRcsWrapper client_{port_};
};

}  // namespace tamsel::testing
