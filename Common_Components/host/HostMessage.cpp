/*
 * Works out how many bytes the next incoming host message occupies, so that a caller can step
 * through a buffer of several. Queries take their size from a sub-code table, maintenance messages
 * are fixed at two bytes, and other codes state their own length, which is compared with the
 * code's table entry to detect short messages.
 */
#include "host/HostMessage.h"

const uint8_t HostMessageLengthTable[HostMessage::kTableSize] = {
    1,   1,   2,   3,   6,   3,   6,   78,  5,   12,    // 0-9
    11,  13,  195, 8,   68,  37,  11,  5,   4,   6,     // 10-19
    249, 37,  21,  2,   3,   12,  79,  3,   5,   3,     // 20-29
    9,   14,  4,   3,   4,   3,   4,   4,   3,   4,     // 30-39
    3,   201, 131, 66,  127, 7,   25,  20,  42,  104,   // 40-49
    78,  129, 19,  34,  34,  8,   35,  35,  245, 6,     // 50-59
    0,   8,   1,   245, 0,   0,   3,   6,   99,  23,    // 60-69
    225, 3,   134, 10,  6,   3,   4,   132, 132, 0,     // 70-79
    0,   4,   196, 11,  0,   0,   0,   0,   246, 9,     // 80-89
    9,   17,  22,  51,  40,  170, 3,   11,  46,  0,     // 90-99
};

// The count includes the sub-code byte, so an entry of 1 is a query without payload: sub-code 1
// takes 2 bytes in all.
const uint8_t HostQuerySizeTable[HostMessage::kQueryTableSize] = {
    8, 1, 161, 155, 1, 2, 2, 9, 1, 0,   // 0-9
    0, 0, 0,   0,   0, 0, 0, 0, 0, 0,   // 10-19
    0, 0, 0,   0,   0, 0, 0, 0, 0, 1,   // 20-29
    5, 5, 0,   0,   0, 0, 0, 0, 0, 0,   // 30-39
    1, 5, 1,                            // 40-42
};

unsigned HostMessageTableLength(uint8_t code)
{
    return code < HostMessage::kTableSize ? HostMessageLengthTable[code] : 0u;
}

bool HostMessageIncomingSize(const uint8_t* p, unsigned n, unsigned* size, unsigned* zeroExtendTo)
{
    *size = 0;
    *zeroExtendTo = 0;
    if (p == nullptr || n == 0)
        return false;
    const uint8_t code = p[0] & HostMessage::kCodeMask;
    unsigned length;
    if (code == HostMessage::kQuery) {
        // A sub-code without a size has no handler; refusing it here keeps
        // the sub-code byte inside the message.
        if (n < 2 || p[1] > HostMessage::kLastQuery || HostQuerySizeTable[p[1]] == 0)
            return false;
        length = HostQuerySizeTable[p[1]] + 1u;
    } else if (code == HostMessage::kMaintenance) {
        length = 2;
    } else {
        if (n < 2)
            return false;
        length = p[1] + 1u;
        const unsigned table = HostMessageTableLength(code);
        // Code 24 has table length 3: with a length byte of 1 the size is 2 and zeroExtendTo is 4.
        // It can stay set when the size test below fails, so use it only after a true result.
        if (p[1] < table)
            *zeroExtendTo = table + 1u;
    }
    // A length byte of 255 gives 256, which the mask turns into 0 and the next test refuses.
    length &= 0xFFu;   // a size of 256 does not exist on the wire
    if (length == 0 || length > n)
        return false;
    *size = length;
    return true;
}
