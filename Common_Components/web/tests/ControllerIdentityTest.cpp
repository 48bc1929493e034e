#include <gtest/gtest.h>
#include <cstring>
#include "web/ControllerIdentity.h"

TEST(ControllerIdentity, SerialNumberTexts)
{
    struct {
        uint32_t packed;
        const char* text;
    } const cases[] = {
        {0x80000001, "14001001"},   // generation 8: 2014, day 1, unit 1
        {0x80365999, "14366999"},   // the last day of the first year
        {0x80366001, "15001001"},   // day count 366 starts the next year
        {0x50400123, "11035123"},   // generation 5: 2010 + 400 days
        {0x40000042, " 5001042"},   // 2005: the year's leading 0 shows as a blank
        {0x41826007, " 9363007"},   // 2009, day 363 (1826 = 4 x 366 + 362)
        {0x30000001, ""},           // unknown generations
        {0x00000001, ""},
        {0xF0000001, ""},
        {0x8000A001, ""},           // no BCD digit in the day count
        {0x800000A1, ""},           // nor in the unit number
    };
    for (const auto& c : cases)
        EXPECT_EQ(SerialNumberText(c.packed), c.text) << std::hex << c.packed;
}

TEST(ControllerIdentity, MacAddressAndModelTexts)
{
    PCB_DATA board;
    memset(&board, 0, sizeof board);
    const uint8_t mac[6] = {0x00, 0x1A, 0x2B, 0xC3, 0xD4, 0xFF};
    memcpy(board.MACAddrEth1, mac, sizeof mac);
    board.ProductSerialNumber[0] = 0x80000001;
    board.ProductSerialNumber[1] = 0xDEADBEEF;
    EXPECT_EQ(MacAddressText(&board), "00-1A-2B-C3-D4-FF");
    EXPECT_EQ(MacAddressText(&board).Length(), 17);
    EXPECT_EQ(PackedSerialNumber(&board), 0x80000001u);
    // Without a retained factory block the texts are empty.
    EXPECT_EQ(MacAddressText(nullptr), "");
    EXPECT_EQ(SerialNumberText(PackedSerialNumber(nullptr)), "");
    EXPECT_EQ(ControllerModelText(), "ZR-900");
}
