// A SerialPort test bench: COM5 linked to a pseudo-terminal in a map folder of the test's own.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <numeric>
#include <vector>

#include "serial/serial_port.h"
#include "tests/platform/pty_pair.h"

namespace tamsel::testing {

class SerialBench : public ::testing::Test {
  protected:
    static constexpr uint8_t kPort = 5;

    void SetUp() override {
        ASSERT_TRUE(far_.ok());
        ASSERT_FALSE(map_.path().empty());
        ASSERT_TRUE(map_.Link("COM5", far_.slavePath()));
        ASSERT_EQ(::setenv("TAMSEL_SERIAL_DIR", map_.path().c_str(), 1), 0);
    }
    void TearDown() override { ::unsetenv("TAMSEL_SERIAL_DIR"); }

    static std::vector<uint8_t> Counting(size_t count, uint8_t first = 0) {
        std::vector<uint8_t> bytes(count);
        std::iota(bytes.begin(), bytes.end(), first);
        return bytes;
    }

    // Read into a buffer of maxBytes, returning what was read.
    static std::vector<uint8_t> ReadFrom(SerialPort& port, int maxBytes) {
        std::vector<uint8_t> buffer(static_cast<size_t>(maxBytes));
        const int n = port.Read(buffer.data(), maxBytes);
        buffer.resize(static_cast<size_t>(std::max(n, 0)));
        return buffer;
    }

    static int64_t MsSince(std::chrono::steady_clock::time_point start) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
            .count();
    }

    TempDir map_;
    PtyPair far_;
    SerialPort port_;
};

}  // namespace tamsel::testing
