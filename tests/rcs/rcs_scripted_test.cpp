// CRcsWrapper over a scripted link: replies no well-behaved device sends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include "rcs/rcs_wrapper.h"
#include "tesslink/tesslink.h"

namespace tamsel {
namespace {

using ::testing::ElementsAre;

// Hands out one queued reply per read; records every write.
class ScriptedLink : public RcsLink {
  public:
    bool Open(uint8_t, int32_t) override { return true; }
    void Purge() override {}
    int Write(const uint8_t* bytes, int count) override {
        writes.emplace_back(bytes, bytes + count);
        return failWrites ? 0 : count;
    }
    int Read(uint8_t* buffer, int maxBytes) override {
        ++reads;
        if (replies.empty()) return 0;
        std::vector<uint8_t> reply = std::move(replies.front());
        replies.pop_front();
        const int n = std::min(maxBytes, static_cast<int>(reply.size()));
        std::copy_n(reply.begin(), n, buffer);
        return n;
    }
    void SetReadWaitMs(uint32_t) override {}

    // Queues the reply to `command` with that revision and payload, as a type 0x42 device.
    void Reply(uint16_t command, uint8_t revision, std::vector<uint8_t> payload) {
        std::vector<uint8_t> frame(TESSLINK_MAX_FRAME);
        int32_t length = 0;
        ASSERT_EQ(SetRCSPacket2(frame.data(), &length, 0x42, 1, 5, command + 0x100, revision,
                                payload.data(), static_cast<int32_t>(payload.size())),
                  1);
        frame.resize(static_cast<size_t>(length));
        replies.push_back(std::move(frame));
    }

    std::deque<std::vector<uint8_t>> replies;
    std::vector<std::vector<uint8_t>> writes;
    int reads = 0;
    bool failWrites = false;
};

class ScriptedClient : public ::testing::Test {
  protected:
    ScriptedClient() { hop_.packetType = 0x42; }

    static std::vector<uint8_t> LayoutAEntry(uint8_t route, uint32_t id, const char* text) {
        std::vector<uint8_t> entry{route,
                                   0,
                                   static_cast<uint8_t>(id >> 24),
                                   static_cast<uint8_t>(id >> 16),
                                   static_cast<uint8_t>(id >> 8),
                                   static_cast<uint8_t>(id)};
        std::vector<uint8_t> field(20, 0);
        std::copy_n(text, std::min<size_t>(std::strlen(text), 20), field.begin());
        entry.insert(entry.end(), field.begin(), field.end());
        return entry;
    }

    ScriptedLink link_;
    CRcsWrapper client_{link_};
    HopRecord hop_;
};

TEST_F(ScriptedClient, ShortFixedEntryEndsTheListKeepingEarlierEntries) {
    link_.Reply(0x4085, 1, {});  // revision query
    link_.Reply(0x4085, 1, {3});
    link_.Reply(0x4085, 1, LayoutAEntry(2, 30, "BLE"));
    std::vector<uint8_t> shortEntry = LayoutAEntry(3, 31, "X");
    shortEntry.resize(25);
    link_.Reply(0x4085, 1, shortEntry);
    link_.Reply(0x4085, 1, LayoutAEntry(4, 32, "never read"));

    std::vector<ModuleRoute> list;
    EXPECT_EQ(client_.ReadModuleList(hop_, list), 99);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].moduleId, 30);
    EXPECT_EQ(link_.replies.size(), 1u);
}

TEST_F(ScriptedClient, VariableEntriesMustHoldTheirRoute) {
    link_.Reply(0x4085, 2, {});
    link_.Reply(0x4085, 2, {3});
    link_.Reply(0x4085, 2, {});  // an empty entry is skipped
    std::vector<uint8_t> good{1, 9, 0, 0, 0, 30, 'B'};
    good.resize(1 + 1 + 4 + 20, 0);
    link_.Reply(0x4085, 2, good);
    // Route length 255 with far fewer bytes behind it.
    std::vector<uint8_t> bad(40, 0x41);
    bad[0] = 255;
    link_.Reply(0x4085, 2, bad);

    std::vector<ModuleRoute> list;
    EXPECT_EQ(client_.ReadModuleList(hop_, list), 99);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].moduleId, 30);
    EXPECT_THAT(list[0].route, ElementsAre(std::pair<const uint8_t, int32_t>{0, 9}));
}

TEST_F(ScriptedClient, CountReplyWithoutItsByteFails) {
    link_.Reply(0x4085, 1, {});
    link_.Reply(0x4085, 1, {});
    std::vector<ModuleRoute> list;
    EXPECT_EQ(client_.ReadModuleList(hop_, list), 99);
    EXPECT_TRUE(list.empty());
}

TEST_F(ScriptedClient, NothingIsSentWithoutAttemptsOrABuildableType) {
    uint32_t code = 0;
    const uint8_t* data = nullptr;
    int32_t length = 0;
    EXPECT_FALSE(client_.Exchange(0x2085, nullptr, 0, code, data, length, 0));
    hop_.packetType = 0x80;
    client_.CheckMode(hop_, 8);
    EXPECT_TRUE(link_.writes.empty());
    EXPECT_EQ(link_.reads, 0);
}

TEST_F(ScriptedClient, FailedWriteIsFollowedByADrainRead) {
    link_.failWrites = true;
    hop_.packetType = 0x13;
    int32_t identity = 0;
    EXPECT_EQ(client_.ReadIdentity(hop_, identity, 3), 99);
    EXPECT_EQ(link_.writes.size(), 3u);
    EXPECT_EQ(link_.reads, 3);
}

TEST_F(ScriptedClient, OverlongRepliesAreCutAtOneRead) {
    // A reply larger than one read never decodes; the client drains and tries again.
    hop_.packetType = 0x13;
    link_.replies.push_back(std::vector<uint8_t>(4000, 0x7B));
    int32_t identity = 0;
    EXPECT_EQ(client_.ReadIdentity(hop_, identity, 1), 99);
    EXPECT_EQ(link_.writes.size(), 1u);
    EXPECT_EQ(link_.reads, 2);
}

TEST(BaudIndex, ListedRatesAndOthers) {
    EXPECT_EQ(rcs::BaudIndex(2400), 0);
    EXPECT_EQ(rcs::BaudIndex(57600), 8);
    EXPECT_EQ(rcs::BaudIndex(115200), 11);
    EXPECT_EQ(rcs::BaudIndex(230400), 0);
    EXPECT_EQ(rcs::BaudIndex(-1), 0);
}

}  // namespace
}  // namespace tamsel
