/*
 * Translates logical output numbers into co-processor output numbers and passes each operation on
 * as one link command. Each operation first calls Target, which gives up without a link or a
 * matching output, so that nothing is sent and the result is 0. The result is 1 only when the link
 * reports the command as acknowledged.
 */
#include "devices/CMcuOutputControl.h"

#include "devices/CMcuCoProcessor.h"
#include "devices/McuCommand.h"
#include "platform/DebugLog.h"

namespace {
// A 4 by 4 transposition: output n goes to (n % 4) * 4 + n / 4, so 6 becomes 9 and 9 becomes 6.
const uint8_t kRemap[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
}  // namespace

CMcuOutputControl::CMcuOutputControl(CMcuCoProcessor* link) : m_link(link) {}

uint32_t CMcuOutputControl::Remap(uint32_t output)
{
    return output < 16 ? kRemap[output] : output;
}

bool CMcuOutputControl::Target(uint32_t output, unsigned* mcuOutput) const
{
    if (m_link == nullptr)
        return false;
    uint32_t m = Remap(output);
    // The co-processor has sixteen outputs: a higher number would alias
    // another output in the command's four bits, so it is refused.
    if (m >= kMcuOutputCount) {
        ZR5_LOG(4, "output %u has no co-processor output\n", output);
        return false;
    }
    *mcuOutput = m;
    return true;
}

uint32_t CMcuOutputControl::SetIdleState(uint32_t output, uint8_t a, uint8_t b)
{
    unsigned m;
    if (!Target(output, &m))
        return 0;
    return m_link->SetOutputFlags(m, a != 0, b != 0) ? 1 : 0;
}

uint32_t CMcuOutputControl::Activate(uint32_t output, uint8_t t1, uint8_t t2, uint8_t t3)
{
    unsigned m;
    if (!Target(output, &m))
        return 0;
    const uint8_t timing[3] = {t1, t2, t3};
    return m_link->OutputOn(m & 0x0F, timing) ? 1 : 0;
}

uint32_t CMcuOutputControl::ActivatePattern(uint32_t output, uint8_t p1, uint8_t p2, uint8_t p3, uint8_t p4,
                                            uint8_t p5)
{
    unsigned m;
    if (!Target(output, &m))
        return 0;
    const uint8_t pattern[5] = {p1, p2, p3, p4, p5};
    return m_link->OutputPattern(m & 0x0F, pattern) ? 1 : 0;
}

uint32_t CMcuOutputControl::Deactivate(uint32_t output)
{
    unsigned m;
    if (!Target(output, &m))
        return 0;
    // The off mask has its two bytes swapped: outputs 0-7 use bits 8-15, and 8-15 use bits 0-7.
    // Logical output 1 is co-processor output 4, giving 0x1000.
    uint32_t mask = m < 8 ? (1u << (8 + m)) : (1u << (m - 8));
    return m_link->OutputsOff(mask) ? 1 : 0;
}
