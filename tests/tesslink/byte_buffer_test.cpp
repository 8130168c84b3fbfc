/*
 * Pins down how tesslink::ByteBuffer grows, reads out of range, copies and erases, using only its
 * public calls. Each test fills buffers with Push or Append and then checks Size, Capacity and At.
 * The expected capacities fix the growth rule: a buffer starts at 256 and grows in fixed steps.
 * Any change to how ByteBuffer allocates must be matched by these numbers.
 */
#include "tesslink/byte_buffer.h"

#include <gtest/gtest.h>

using tesslink::ByteBuffer;

namespace {

TEST(ByteBuffer, GrowsByTheStatedSteps) {
    ByteBuffer a;
    EXPECT_EQ(a.Capacity(), 256);
    // 257 pushes are one more than the starting 256, so capacity must go from 256 to 512. The
    // pushed values wrap at 256.
    for (int i = 0; i < 257; ++i) a.Push(static_cast<uint8_t>(i));
    EXPECT_EQ(a.Capacity(), 512);
    EXPECT_EQ(a.Size(), 257);
    EXPECT_EQ(a.At(256), 0);  // 256 & 0xFF
    EXPECT_EQ(a.At(255), 255);

    ByteBuffer b;
    for (int i = 0; i < 200; ++i) b.Push(1);
    // b holds 200 bytes, so appending a's 257 would need 457. The expected 768 is b's 256 plus a's
    // capacity of 512, not its size.
    b.Append(a);  // 200 + 257 > 256: grows by a's capacity
    EXPECT_EQ(b.Capacity(), 256 + 512);
    EXPECT_EQ(b.Size(), 457);
    EXPECT_EQ(b.At(200 + 255), 255);
}

TEST(ByteBuffer, AtOutsideTheDataIsZero) {
    ByteBuffer a;
    a.Push(9);
    EXPECT_EQ(a.At(0), 9);
    EXPECT_EQ(a.At(1), 0);
    // A negative index must read as zero, just as an index past the end does, rather than fault.
    EXPECT_EQ(a.At(-1), 0);
}

TEST(ByteBuffer, AssignCopiesAndCopiesAreIndependent) {
    ByteBuffer big;
    for (int i = 0; i < 300; ++i) big.Push(static_cast<uint8_t>(i));
    ByteBuffer small;
    small.Push(1);
    small.Assign(big);
    EXPECT_EQ(small.Capacity(), big.Capacity());
    EXPECT_EQ(small.Size(), 300);
    ByteBuffer copy(big);
    // Writing through the copy's Data must leave big unchanged, so the copy owns its own bytes.
    copy.Data()[0] = 77;
    EXPECT_EQ(big.At(0), 0);
    // Assigning a buffer to itself must keep its data and size.
    big.Assign(big);
    EXPECT_EQ(big.Size(), 300);
}

TEST(ByteBuffer, EraseClosesTheGapAndClearKeepsMemory) {
    ByteBuffer a;
    for (int b = 1; b <= 5; ++b) a.Push(static_cast<uint8_t>(b));
    a.Erase(1, 2);
    ASSERT_EQ(a.Size(), 3);
    EXPECT_EQ(a.At(0), 1);
    EXPECT_EQ(a.At(1), 4);
    EXPECT_EQ(a.At(2), 5);
    a.Erase(2, 100);  // past the end: only what exists goes
    EXPECT_EQ(a.Size(), 2);
    // A start at or past the end, here 5 in a buffer of 2, removes nothing.
    a.Erase(5, 1);
    EXPECT_EQ(a.Size(), 2);
    a.Clear();
    EXPECT_EQ(a.Size(), 0);
    // Five pushes never grew the buffer, so Clear must leave the starting 256 of capacity in
    // place.
    EXPECT_EQ(a.Capacity(), 256);
}

}  // namespace
