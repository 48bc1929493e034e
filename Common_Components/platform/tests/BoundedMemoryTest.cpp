/*
 * Checks that the bounded copy refuses a bad request as a whole, while the bounded set shortens it
 * and still returns 0. Both report to the same refusal hook.
 */
#include <gtest/gtest.h>
#include <cstring>
#include "platform/BoundedMemory.h"

TEST(BoundedMemory, CopyRefusesOversizeAndOverlapLeavingDestination)
{
    char dest[8];
    memset(dest, 'x', sizeof(dest));
    char src[16] = "abcdefghij";
    EXPECT_EQ(kmemcpy_s(dest, 8, src, 10), -1);
    EXPECT_EQ(memcmp(dest, "xxxxxxxx", 8), 0);
    // Source bytes 0 to 3 and destination bytes 2 to 5 share two bytes, so nothing is copied.
    EXPECT_EQ(kmemcpy_s(src + 2, 8, src, 4), -1);
    EXPECT_STREQ(src, "abcdefghij");
    EXPECT_EQ(kmemcpy_s(nullptr, 8, src, 4), -1);
    EXPECT_EQ(kmemcpy_s(dest, 0x80000000u, src, 4), -1);
    EXPECT_EQ(kmemcpy_s(dest, 8, src, 8), 0);
    EXPECT_EQ(memcmp(dest, "abcdefgh", 8), 0);
}

TEST(BoundedMemory, SetClampsToDestinationSize)
{
    char buf[10];
    memset(buf, 'x', sizeof(buf));
    // Ten bytes are asked for but eight allowed, so buf[8] keeps its x.
    EXPECT_EQ(kmemset_s(buf, 8, 0, 10), 0);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(buf[i], 0);
    EXPECT_EQ(buf[8], 'x');
    EXPECT_EQ(kmemset_s(nullptr, 8, 0, 4), 0);
}

namespace {
// The hook takes no argument, so the count has to be global.
int g_refusals = 0;
void CountRefusal()
{
    ++g_refusals;
}
}  // namespace

TEST(BoundedMemory, EveryRefusalReachesTheHook)
{
    g_refusals = 0;
    SetBoundedMemoryRefusalHook(CountRefusal);
    char dest[8];
    const char src[16] = "abcdefghij";
    kmemcpy_s(dest, 8, src, 8);
    kmemset_s(dest, 8, 0, 8);
    EXPECT_EQ(g_refusals, 0);
    kmemcpy_s(dest, 8, src, 10);
    kmemcpy_s(nullptr, 8, src, 4);
    // A shortened set counts as a refusal too.
    kmemset_s(dest, 8, 0, 9);
    kmemset_s(nullptr, 8, 0, 4);
    // Removing the hook keeps the next refusal out of the count.
    SetBoundedMemoryRefusalHook(nullptr);
    kmemcpy_s(dest, 8, src, 10);
    EXPECT_EQ(g_refusals, 4);
}
