// The module model and the host session against each other, over an in-memory line that can
// lose, corrupt or swallow answers.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include "tools/common/config_image.h"
#include "tools/hci/hci_host.h"
#include "tools/hci/hci_module.h"

namespace tamsel::hci {
namespace {

// Hands every send to the module at once; answers wait in an inbox. Filters may change what
// is sent before the module gets it, and change or drop an answer before the host sees it.
class MemoryLine : public Transport {
  public:
    explicit MemoryLine(HciModule& module) : module_(module) {}
    std::function<void(std::vector<uint8_t>&)> changeSent;
    std::function<bool(std::vector<uint8_t>&)> keepAnswer;  // false drops the answer
    bool Send(const std::vector<uint8_t>& bytes) override {
        std::vector<uint8_t> sent = bytes;
        if (changeSent) changeSent(sent);
        std::vector<uint8_t> answer = module_.Receive(sent.data(), sent.size());
        if (!answer.empty() && (!keepAnswer || keepAnswer(answer)))
            inbox_.insert(inbox_.end(), answer.begin(), answer.end());
        return true;
    }
    size_t Receive(uint8_t* buffer, size_t capacity, uint32_t timeoutMs) override {
        if (inbox_.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
            return 0;
        }
        const size_t n = std::min(capacity, inbox_.size());
        std::copy_n(inbox_.begin(), n, buffer);
        inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    }
    void Discard() override { inbox_.clear(); }

  private:
    HciModule& module_;
    std::vector<uint8_t> inbox_;
};

tools::HexImage Minidriver() {
    tools::HexImage image;
    const std::vector<uint8_t> blob = MinidriverBlob(std::vector<uint8_t>(600, 0x3C));
    image.Add(kRamBase, blob.data(), blob.size());
    image.startAddress = kRamBase;
    return image;
}

tools::HexImage ConfigImage(const std::string& address, size_t codeSize) {
    std::vector<tools::ConfigEntry> entries{{tools::kDeviceAddressEntryId, {}}};
    const auto a = tools::ParseDeviceAddress(address);
    entries[0].data.assign(a->begin(), a->end());
    std::vector<uint8_t> code(codeSize);
    for (size_t i = 0; i < code.size(); ++i) code[i] = static_cast<uint8_t>(i * 31 + 7);
    entries.push_back({0x0100, code});
    const std::vector<uint8_t> bytes = tools::EncodeConfigImage(entries);
    tools::HexImage image;
    image.Add(kEepromBase, bytes.data(), bytes.size());
    return image;
}

// The memory line carries any number of bytes at once; silence ends a step after three sends.
HostOptions Quick() {
    HostOptions o;
    o.lineRate = 1'000'000'000;
    o.answerMarginMs = 30;
    o.eraseTimeoutMs = 30;
    o.silenceMs = 0;
    return o;
}

TEST(HciDownload, ProgramsTheModuleAndReportsProgressInOrder) {
    HciModule module;
    MemoryLine line(module);
    HostSession host(line, Quick());
    const tools::HexImage image = ConfigImage("0123456789AB", 3000);
    std::vector<size_t> progress;
    ASSERT_TRUE(host.Reset().ok);
    ASSERT_TRUE(host.LoadMinidriver(Minidriver()).ok);
    ASSERT_TRUE(host.Erase().ok);
    const StepResult written = host.WriteImage(image, true, [&](size_t done, size_t total) {
        EXPECT_EQ(total, image.ByteCount());
        progress.push_back(done);
    });
    ASSERT_TRUE(written.ok) << written.error;
    ASSERT_TRUE(host.CheckCrc(image).ok);
    EXPECT_EQ(module.DeviceAddress(), "0123456789AB");
    EXPECT_EQ(module.WrittenImage(), image.segments[0].bytes);
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.back(), image.ByteCount());

    // The same session programs the next unit.
    const tools::HexImage next = ConfigImage("0123456789AC", 2000);
    ASSERT_TRUE(host.Reset().ok && host.LoadMinidriver(Minidriver()).ok && host.Erase().ok);
    ASSERT_TRUE(host.WriteImage(next, true, nullptr).ok);
    ASSERT_TRUE(host.CheckCrc(next).ok);
    EXPECT_EQ(module.WrittenImage(), next.segments[0].bytes);
}

TEST(HciDownload, EepromIsRefusedUntilAValidMinidriverRuns) {
    HciModule module;
    MemoryLine line(module);
    HostSession host(line, Quick());
    ASSERT_TRUE(host.Reset().ok);
    StepResult r = host.Erase();
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("not allowed before the minidriver"), std::string::npos) << r.error;

    tools::HexImage broken = Minidriver();
    broken.segments[0].bytes[20] ^= 1;
    r = host.LoadMinidriver(broken);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("no valid minidriver"), std::string::npos) << r.error;
    EXPECT_FALSE(module.MinidriverRunning());

    ASSERT_TRUE(host.LoadMinidriver(Minidriver()).ok);
    EXPECT_TRUE(module.MinidriverRunning());
    module.PowerCycle();
    EXPECT_FALSE(module.MinidriverRunning());
}

TEST(HciDownload, EepromSurvivesAPowerCycle) {
    HciModule module;
    MemoryLine line(module);
    HostSession host(line, Quick());
    const tools::HexImage image = ConfigImage("A1B2C3D4E5F6", 10);
    ASSERT_TRUE(host.Reset().ok && host.LoadMinidriver(Minidriver()).ok);
    ASSERT_TRUE(host.WriteImage(image, false, nullptr).ok);
    module.PowerCycle();
    EXPECT_EQ(module.DeviceAddress(), "A1B2C3D4E5F6");
}

TEST(HciDownload, VerifyAndCrcCatchWhatTheModuleDidNotKeep) {
    HciModule module;
    MemoryLine line(module);
    HostSession host(line, Quick());
    const tools::HexImage image = ConfigImage("0123456789AB", 1000);
    ASSERT_TRUE(host.Reset().ok && host.LoadMinidriver(Minidriver()).ok);
    // Flips one bit of the first write with read-back, at the given offset.
    auto damageOnce = [](size_t offset) {
        return [offset, done = false](std::vector<uint8_t>& packets) mutable {
            for (size_t at = 0; !done && at + 4 <= packets.size();
                 at += 4 + packets[at + 3] + kCheckBytes) {
                const bool write = packets[at + 1] == 0x16 && packets[at + 2] == 0xFD;
                if (write && at + offset < packets.size()) {
                    packets[at + offset] ^= 0x01;
                    done = true;
                }
            }
        };
    };
    auto damageAnswerOnce = [](size_t offset) {
        return [offset, done = false](std::vector<uint8_t>& packets) mutable {
            for (size_t at = 0; !done && at + 7 <= packets.size();
                 at += 3 + packets[at + 2] + kCheckBytes) {
                if (packets[at + 4] == 0x16 && packets[at + 5] == 0xFD) {
                    packets[at + offset] ^= 0x01;
                    done = true;
                }
            }
            return true;
        };
    };
    // The fifth data byte of the first block damaged on the way to the module: the module finds
    // the command damaged and does not act on it; it goes again.
    line.changeSent = damageOnce(4 + 4 + 4);
    int before = module.CommandsReceived();
    StepResult r = host.WriteImage(image, true, nullptr);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_GE(module.DamagedCommands(), 1u);
    EXPECT_EQ(module.CommandsReceived() - before, 5);  // the first block only once it came whole
    EXPECT_EQ(module.WrittenImage(), image.segments[0].bytes);
    line.changeSent = nullptr;

    // The check in an answer damaged on the way back: the answer is dropped, the block goes
    // again.
    line.keepAnswer = damageAnswerOnce(7 + 4);
    before = module.CommandsReceived();
    r = host.WriteImage(image, true, nullptr);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(module.CommandsReceived() - before, 5 + 1);
    EXPECT_EQ(module.WrittenImage(), image.segments[0].bytes);
    line.keepAnswer = nullptr;

    // A worn cell (the image's version, 0x01, at 0xFF000004 keeps 0x00): its block is written
    // three times, then read back to name the byte.
    module.WearCell(kEepromBase + 4, 0x00);
    before = module.CommandsReceived();
    r = host.WriteImage(image, true, nullptr);
    EXPECT_EQ(r.error, "verify failed at 0xFF000004: wrote 0x01, read 0x00");
    EXPECT_EQ(module.CommandsReceived() - before, 5 + 2 + 1);  // two writes again, one read

    std::vector<uint8_t> eeprom = module.Eeprom();
    eeprom[500] ^= 0xFF;
    module.SetEeprom(eeprom);
    r = host.CheckCrc(image);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("CRC mismatch"), std::string::npos) << r.error;
}

TEST(HciDownload, LostAnswersAreAskedAgainAndSilenceEndsTheStep) {
    HciModule module;
    MemoryLine line(module);
    HostSession host(line, Quick());
    int dropped = 0;
    line.keepAnswer = [&](std::vector<uint8_t>&) {
        return ++dropped % 3 != 1;
    };  // every third lost
    const tools::HexImage image = ConfigImage("0123456789AB", 2000);
    ASSERT_TRUE(host.Reset().ok);
    ASSERT_TRUE(host.LoadMinidriver(Minidriver()).ok);
    const StepResult written = host.WriteImage(image, true, nullptr);
    ASSERT_TRUE(written.ok) << written.error;
    EXPECT_EQ(module.DeviceAddress(), "0123456789AB");

    // A module that falls silent: only its oldest command goes again, twice.
    line.keepAnswer = [](std::vector<uint8_t>&) { return false; };
    const int before = module.CommandsReceived();
    StepResult r = HostSession(line, Quick()).WriteImage(image, false, nullptr);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(
        r.error.rfind("no answer from the module to EEPROM write at 0xFF000000 (3 attempts in ", 0),
        0u)
        << r.error;
    EXPECT_EQ(module.CommandsReceived() - before, 1 + 2);  // one at first: no credits known yet
    r = HostSession(line, Quick()).Reset();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.rfind("no answer from the module to Reset (3 attempts in ", 0), 0u)
        << r.error;
}

// Answers that come only after their command's wait is over: the oldest command goes again, and
// every answer, the late ones and the one to the command sent again, is taken for its own command.
TEST(HciDownload, AnswersLaterThanTheirWaitAreMatchedToTheirCommands) {
    HciModule module;
    MemoryLine line(module);
    HostSession host(line, Quick());
    tools::HexImage image = ConfigImage("0123456789AB", 1000);
    const std::vector<uint8_t> second(300, 0x5A);
    image.Add(kEepromBase + 0x1000, second.data(), second.size());
    ASSERT_TRUE(host.Reset().ok && host.LoadMinidriver(Minidriver()).ok);

    std::vector<uint8_t> held;
    auto holdTheFirstAnswers = [&] {
        held.clear();
        line.keepAnswer = [&, first = true](std::vector<uint8_t>& a) mutable {
            if (std::exchange(first, false)) {
                held = a;
                return false;
            }
            a.insert(a.begin(), held.begin(), held.end());
            return true;
        };
    };
    struct Case {
        const char* name;
        std::function<StepResult()> step;
        int commands;  // the step's commands, each sent once
        const char* error;
    };
    const Case cases[] = {
        // 1030 bytes of configuration image and 300 more, in blocks of 240.
        {"write with read-back", [&] { return host.WriteImage(image, true, nullptr); }, 5 + 2, ""},
        {"CRC", [&] { return host.CheckCrc(image); }, 2, ""},
        {"CRC of a changed second run",
         [&] {
             std::vector<uint8_t> eeprom = module.Eeprom();
             eeprom[0x1000 + 299] ^= 0x01;
             module.SetEeprom(eeprom);
             return host.CheckCrc(image);
         },
         2, "CRC mismatch for 0xFF001000..0xFF00112B"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        holdTheFirstAnswers();
        const int before = module.CommandsReceived();
        const StepResult r = c.step();
        EXPECT_EQ(r.ok, std::string(c.error).empty());
        EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << r.error;
        EXPECT_EQ(module.CommandsReceived() - before, c.commands + 1);
    }
    EXPECT_EQ(module.DeviceAddress(), "0123456789AB");
}

// A line that damages every command longer than 100 bytes: the host halves its blocks until they
// cross whole, also those it had already sent, and the EEPROM ends byte-exact.
TEST(HciDownload, BlocksTheLineDamagesAreHalvedUntilTheyCross) {
    HciModule module;
    MemoryLine line(module);
    line.changeSent = [](std::vector<uint8_t>& packets) {
        for (size_t at = 0; at + 4 <= packets.size(); at += 4 + packets[at + 3] + kCheckBytes)
            if (4 + packets[at + 3] + kCheckBytes > 100) packets[at + 20] ^= 0x08;
    };
    HostOptions options = Quick();
    options.writeBlock = 240;
    HostSession host(line, options);
    const tools::HexImage image = ConfigImage("0123456789AB", 6000);
    ASSERT_TRUE(host.Reset().ok);
    // The minidriver's 612 bytes: its first writes are damaged, and the blocks halve to 60.
    const StepResult loaded = host.LoadMinidriver(Minidriver());
    ASSERT_TRUE(loaded.ok) << loaded.error;
    EXPECT_EQ(host.WriteBlock(), 60u);
    const StepResult written = host.WriteImage(image, true, nullptr);
    ASSERT_TRUE(written.ok) << written.error;
    EXPECT_EQ(host.WriteBlock(), 60u);
    EXPECT_TRUE(host.CheckCrc(image).ok);
    EXPECT_EQ(module.WrittenImage(), image.segments[0].bytes);
}

// A line dead in the middle of the writes, both ways, for less than the silence a step rides
// out: the download goes on once it is back. A line that stays dead ends the step once it has
// been silent that long, not after a number of sends.
TEST(HciDownload, SilenceEndsTheStepOnlyOnceItHasLasted) {
    using Clock = std::chrono::steady_clock;
    HciModule module;
    MemoryLine line(module);
    HostOptions options = Quick();
    options.silenceMs = 600;
    const tools::HexImage image = ConfigImage("0123456789AB", 6000);
    for (const auto deadFor : {std::chrono::milliseconds(300), std::chrono::milliseconds(60000)}) {
        SCOPED_TRACE(deadFor.count());
        module.SetEeprom({});
        HostSession host(line, options);
        ASSERT_TRUE(host.Reset().ok && host.LoadMinidriver(Minidriver()).ok);
        // Dead from the first send after 2000 bytes of the image have been written.
        std::optional<Clock::time_point> deadUntil;
        const size_t before = module.BytesWritten();
        line.changeSent = [&](std::vector<uint8_t>& packets) {
            if (!deadUntil && module.BytesWritten() - before >= 2000)
                deadUntil = Clock::now() + deadFor;
            if (deadUntil && Clock::now() < *deadUntil) packets.clear();
        };
        const Clock::time_point start = Clock::now();
        const StepResult written = host.WriteImage(image, true, nullptr);
        const auto spent = Clock::now() - start;
        line.changeSent = nullptr;
        ASSERT_TRUE(deadUntil) << "the line never went dead";
        if (deadFor < std::chrono::milliseconds(options.silenceMs)) {
            ASSERT_TRUE(written.ok) << written.error;
            EXPECT_EQ(module.WrittenImage(), image.segments[0].bytes);
        } else {
            EXPECT_FALSE(written.ok);
            EXPECT_EQ(written.error.rfind(
                          "no answer from the module to EEPROM write with read-back at ", 0),
                      0u)
                << written.error;
            EXPECT_GE(spent, std::chrono::milliseconds(options.silenceMs));
            EXPECT_LT(spent, std::chrono::seconds(5));
        }
    }
}

TEST(HciDownload, ImageOutsideTheEepromIsRefusedBeforeAnythingIsSent) {
    HciModule module;
    MemoryLine line(module);
    HostSession host(line, Quick());
    tools::HexImage image;
    const uint8_t data[4] = {1, 2, 3, 4};
    image.Add(kEepromBase + kEepromSize - 2, data, 4);
    const StepResult r = host.WriteImage(image, false, nullptr);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("lies outside the EEPROM"), std::string::npos) << r.error;
    EXPECT_EQ(module.BytesWritten(), 0u);
}

// The packets in a stream of them: the offset of each, for commands or answers.
std::vector<size_t> PacketStarts(const std::vector<uint8_t>& bytes, bool commands) {
    std::vector<size_t> starts;
    const size_t header = commands ? 4 : 3;
    for (size_t at = 0; at + header <= bytes.size();
         at += header + bytes[at + header - 1] + kCheckBytes)
        starts.push_back(at);
    return starts;
}

// Flips one bit at one offset of the n-th write with read-back (or of its answer), once; with
// `undetected` the packet's check is made again, as if the damage had slipped past it.
struct Flip {
    const char* name;
    bool answer;
    size_t offset;
    uint8_t bit;
    bool undetected;
    const char* error;  // empty: the download must succeed, the EEPROM byte-exact
};

void ApplyFlip(const Flip& flip, std::vector<uint8_t>& bytes, int& seen) {
    const std::vector<size_t> starts = PacketStarts(bytes, !flip.answer);
    const size_t opcodeAt = flip.answer ? 4 : 1;
    for (size_t at : starts) {
        const bool write = bytes[at + opcodeAt] == 0x16 && bytes[at + opcodeAt + 1] == 0xFD;
        if (!write || seen++ != 1) continue;  // the second block: others are in flight
        const size_t size = (flip.answer ? 3 : 4) + bytes[at + (flip.answer ? 2 : 3)];
        bytes[at + flip.offset] ^= flip.bit;
        if (flip.undetected) {
            const uint16_t check = Crc16(bytes.data() + at, size);
            bytes[at + size] = static_cast<uint8_t>(check);
            bytes[at + size + 1] = static_cast<uint8_t>(check >> 8);
        }
    }
}

// One bit damaged at a chosen byte of one command or answer: the download ends with the EEPROM
// holding exactly the image (0xFF elsewhere), or fails saying why; never a success with a wrong
// byte.
TEST(HciDownload, SingleFlipsEndProgrammedOrInAClearFailure) {
    const Flip flips[] = {
        {"command opcode", false, 1, 0x20, false, ""},
        {"command length", false, 3, 0x40, false, ""},
        {"command address", false, 5, 0x80, false, ""},
        {"command data", false, 20, 0x01, false, ""},
        {"command check", false, 4 + 4 + 240, 0x01, false, ""},
        {"answer length +64", true, 2, 0x40, false, ""},
        {"answer status", true, 6, 0x01, false, ""},
        {"answer address", true, 8, 0x80, false, ""},
        {"answer read-back check", true, 11, 0x04, false, ""},
        {"answer check", true, 7 + 8, 0x10, false, ""},
        {"undetected command data", false, 20, 0x01, true, ""},
        {"undetected command opcode", false, 1, 0x20, true, ""},
        {"undetected address outside the EEPROM", false, 7, 0x01, true, ""},
        {"undetected address inside the EEPROM", false, 5, 0x80, true,
         "the module answered EEPROM write with read-back at 0xFF0080F0, an address never sent"},
        {"undetected answer status", true, 6, 0x01, true, ""},
        {"undetected answer address", true, 8, 0x80, true,
         "the module answered EEPROM write with read-back at 0xFF0080F0, an address never sent"},
    };
    const tools::HexImage image = ConfigImage("0123456789AB", 1000);
    std::vector<uint8_t> expected(kEepromSize, 0xFF);
    std::copy(image.segments[0].bytes.begin(), image.segments[0].bytes.end(), expected.begin());
    for (const Flip& flip : flips) {
        if (flip.bit == 0) continue;
        SCOPED_TRACE(flip.name);
        HciModule module;
        module.SetEeprom(std::vector<uint8_t>(kEepromSize, 0x00));  // the erase must show
        MemoryLine line(module);
        int seen = 0;
        if (flip.answer) {
            line.keepAnswer = [&](std::vector<uint8_t>& bytes) {
                ApplyFlip(flip, bytes, seen);
                return true;
            };
        } else {
            line.changeSent = [&](std::vector<uint8_t>& bytes) { ApplyFlip(flip, bytes, seen); };
        }
        HostSession host(line, Quick());
        StepResult r = host.Reset();
        if (r.ok) r = host.LoadMinidriver(Minidriver());
        if (r.ok) r = host.Erase();
        if (r.ok) r = host.WriteImage(image, true, nullptr);
        if (r.ok) r = host.CheckCrc(image);
        EXPECT_GE(seen, 2) << "the flip was never made";
        if (std::string(flip.error).empty()) {
            EXPECT_TRUE(r.ok) << r.error;
            EXPECT_TRUE(module.Eeprom() == expected);
        } else {
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.error.rfind(flip.error, 0), 0u) << r.error;
        }
    }
}

// A module with a real EEPROM's timings works through its commands one after the other: each
// answer leaves once its work and the answer delay are done, with fewer credits while it works.
TEST(HciModule, TakesTheTimeItsTimingsSay) {
    ModuleTimings timings;
    timings.eraseUs = 10000;
    timings.pageBytes = 128;
    timings.pageWriteUs = 5000;
    timings.readNsPerByte = 1000;
    timings.answerDelayUs = 100;
    timings.busyCredits = 4;
    HciModule module(timings);
    std::vector<uint8_t> commands = ResetCommand();
    const std::vector<uint8_t> blob = MinidriverBlob({0x00});
    for (const auto& c : {RamWriteCommand(kRamBase, blob.data(), blob.size()),
                          LaunchCommand(kRamBase), ModuleTimingsCommand(), EraseCommand()})
        commands.insert(commands.end(), c.begin(), c.end());
    const std::vector<uint8_t> data(240, 0x5A);
    // 0x100..0x1EF: two pages written, 240 bytes across the bus and back again.
    const std::vector<uint8_t> write =
        EepromWriteVerifyCommand(kEepromBase + 0x100, data.data(), data.size());
    commands.insert(commands.end(), write.begin(), write.end());

    const auto answers = module.ReceiveAt(commands.data(), commands.size(), 1'000'000);
    ASSERT_EQ(answers.size(), 6u);
    std::vector<int64_t> due;
    std::vector<uint8_t> credits;
    for (const auto& a : answers) {
        due.push_back(a.dueUs);
        credits.push_back(a.bytes.at(3));
    }
    EXPECT_EQ(due, (std::vector<int64_t>{1'000'100, 1'000'100, 1'000'100, 1'000'100, 1'010'100,
                                         1'010'000 + 2 * 5000 + 2 * 240 + 100}));
    EXPECT_EQ(credits, (std::vector<uint8_t>{16, 16, 16, 16, 4, 4}));
    PacketSplitter split;
    split.Feed(answers[3].bytes.data(), answers[3].bytes.size());
    const auto told = split.NextEvent();
    ASSERT_TRUE(told);
    const auto decoded = ModuleTimings::Decode(told->values);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->Encode(), timings.Encode());
    EXPECT_EQ(decoded->pageWriteUs, 5000u);
}

// After damage the reader finds the commands that follow at once: one that starts where a damaged
// one's length says it ends is refused as damaged in its turn, and a whole command is taken over a
// packet start that was only a guess and would wait for bytes that never come.
TEST(PacketSplitter, FindsTheCommandsAfterDamageAtOnce) {
    const std::vector<uint8_t> data(100, 0x3C);
    auto damaged = [&](uint32_t address) {
        std::vector<uint8_t> c =
            EepromWriteCommand(kEepromBase + address, data.data(), data.size());
        c[20] ^= 0x04;
        return c;
    };
    struct Case {
        const char* name;
        std::vector<std::vector<uint8_t>> parts;
        std::vector<std::pair<uint16_t, bool>> commands;  // opcode, damaged
    };
    const Case cases[] = {
        {"two damaged in a row",
         {damaged(0), damaged(0x100), ResetCommand()},
         {{0xFD13, true}, {0xFD13, true}, {0x0C03, false}}},
        {"a start that is a guess, then a whole command",
         {{0x55, 0x01, 0x13, 0xFD, 0xF0, 0x00, 0x00}, ResetCommand()},
         {{0x0C03, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PacketSplitter split;
        for (const auto& part : c.parts) split.Feed(part.data(), part.size());
        std::vector<std::pair<uint16_t, bool>> found;
        while (const auto command = split.NextCommand())
            found.emplace_back(command->opcode, command->damaged);
        EXPECT_EQ(found, c.commands);
    }
}

TEST(HciModule, SkipsLineNoiseAndAnswersCommandsSplitAnywhere) {
    HciModule module;
    std::vector<uint8_t> stream{0xF3, 0xFF, 0x00};
    const std::vector<uint8_t> reset = ResetCommand();
    stream.insert(stream.end(), reset.begin(), reset.end());
    stream.insert(stream.end(), reset.begin(), reset.end());
    std::vector<uint8_t> answers;
    for (uint8_t byte : stream) {
        const std::vector<uint8_t> a = module.Receive(&byte, 1);
        answers.insert(answers.end(), a.begin(), a.end());
    }
    EXPECT_EQ(module.ResetCount(), 2);
    const std::vector<uint8_t> one =
        EncodeCommandComplete(kCommandCredits, 0x0C03, Status::Success, {});
    ASSERT_EQ(answers.size(), 2 * one.size());
    EXPECT_TRUE(std::equal(one.begin(), one.end(), answers.begin()));
    const std::vector<uint8_t> unknown = EncodeCommand(static_cast<Opcode>(0xFDEE), {});
    PacketSplitter split;
    const std::vector<uint8_t> a = module.Receive(unknown.data(), unknown.size());
    split.Feed(a.data(), a.size());
    const auto event = split.NextEvent();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->status, Status::UnknownCommand);
}

}  // namespace
}  // namespace tamsel::hci
