/*
 * Checks how logical output numbers and commands turn into frames for the co-processor, using a
 * simulated one behind a running link. Each call goes through the output interface, and the test
 * then looks at the last frame the model received and at the outputs it holds on. Refused calls
 * are recognised by a return of 0 together with unchanged frame counters.
 */
#include <gtest/gtest.h>
#include <vector>
#include "CoProcessorFixture.h"
#include "devices/CMcuOutputControl.h"
#include "devices/McuOutputsAttach.h"

namespace {
using Bytes = std::vector<uint8_t>;

// The link is started before the outputs are attached to it; the tests then see the object only
// through its interface.
class McuOutputControlTest : public CoProcessorTest {
protected:
    void SetUp() override
    {
        CoProcessorTest::SetUp();
        StartLink();
        outputs = AttachMcuOutputs(link.get());
        ASSERT_NE(outputs, nullptr);
    }
    std::shared_ptr<IOutputControl> outputs;
};
}  // namespace

TEST_F(McuOutputControlTest, LogicalOutputsMapToTheCoProcessorOutputs)
{
    struct Case {
        uint32_t output;
        unsigned mcu;
        uint32_t offMask;
    };
    // The off mask has its two bytes swapped against the output number: output m below 8 uses bit
    // 8 + m, the others bit m - 8. Logical 1 is output 4, so bit 12 or 0x1000; logical 6 is output
    // 9, so bit 1 or 0x2.
    const Case cases[] = {{0, 0, 0x100}, {1, 4, 0x1000}, {4, 1, 0x200}, {6, 9, 0x2}, {11, 14, 0x40}, {15, 15, 0x80}};
    for (const Case& c : cases) {
        EXPECT_EQ(CMcuOutputControl::Remap(c.output), c.mcu);
        EXPECT_EQ(outputs->Activate(c.output, 1, 2, 3), 1u) << c.output;
        EXPECT_EQ(model->LastOutputCommand(MCU_OUTPUT_ON), (Bytes{static_cast<uint8_t>(c.mcu), 1, 2, 3}));
        EXPECT_EQ(model->OutputsOn(), 1u << c.mcu);
        EXPECT_EQ(outputs->Deactivate(c.output), 1u);
        // The mask is sent low byte first, so 0x1000 becomes 0x00, 0x10, 0, 0.
        EXPECT_EQ(model->LastOutputCommand(MCU_OUTPUTS_OFF),
                  (Bytes{static_cast<uint8_t>(c.offMask), static_cast<uint8_t>(c.offMask >> 8), 0, 0}));
        EXPECT_EQ(model->OutputsOn(), 0u) << c.output;
    }
    // Numbers from 16 up come back unchanged, which leaves them recognisable as out of range.
    EXPECT_EQ(CMcuOutputControl::Remap(16), 16u);
    EXPECT_EQ(CMcuOutputControl::Remap(40), 40u);
}

TEST_F(McuOutputControlTest, PatternAndIdleStateReachTheCoProcessor)
{
    EXPECT_EQ(outputs->ActivatePattern(2, 9, 4, 10, 20, 30), 1u);
    // Logical output 2 is co-processor output 8; the other arguments follow in call order.
    EXPECT_EQ(model->LastOutputCommand(MCU_OUTPUT_PATTERN), (Bytes{8, 9, 4, 10, 20, 30}));
    EXPECT_EQ(model->OutputsOn(), 1u << 8);

    // Flag A of co-processor output m is bit 8 + m (m < 8), flag B bit 24 + m.
    // Logical output 1 is co-processor output 4: bits 12 and 28.
    EXPECT_EQ(outputs->SetIdleState(1, 0, 0), 1u);
    // Taken as the base for the next comparison, so that flags of other outputs need no assumed
    // value but must stay the same.
    uint32_t cleared = model->OutputFlagMask();
    EXPECT_EQ(cleared & ((1u << 12) | (1u << 28)), 0u);
    EXPECT_EQ(outputs->SetIdleState(1, 1, 1), 1u);
    EXPECT_EQ(model->OutputFlagMask(), cleared | (1u << 12) | (1u << 28));
}

TEST_F(McuOutputControlTest, OutputsWithoutACoProcessorOutputAreRefused)
{
    // The sum over the four output commands shows that nothing was sent, which the return value
    // alone would not prove.
    unsigned before = model->FramesReceived(MCU_OUTPUT_ON) + model->FramesReceived(MCU_OUTPUTS_OFF) +
                      model->FramesReceived(MCU_OUTPUT_PATTERN) + model->FramesReceived(MCU_OUTPUT_FLAGS);
    // Output 16 would alias output 0 in the command's four bits.
    EXPECT_EQ(outputs->Activate(16, 0, 0, 0), 0u);
    EXPECT_EQ(outputs->ActivatePattern(20, 1, 1, 1, 1, 1), 0u);
    EXPECT_EQ(outputs->Deactivate(63), 0u);
    EXPECT_EQ(outputs->SetIdleState(255, 1, 1), 0u);
    EXPECT_EQ(model->FramesReceived(MCU_OUTPUT_ON) + model->FramesReceived(MCU_OUTPUTS_OFF) +
                  model->FramesReceived(MCU_OUTPUT_PATTERN) + model->FramesReceived(MCU_OUTPUT_FLAGS),
              before);
    EXPECT_EQ(model->OutputsOn(), 0u);
}

TEST_F(McuOutputControlTest, AnAbsentCoProcessorGetsNothing)
{
    // Output 0 is valid, so the refusals below come from the disabled link and not from the
    // number.
    link->SetEnabled(false);
    unsigned before = model->FramesReceived(MCU_OUTPUT_ON) + model->FramesReceived(MCU_OUTPUTS_OFF) +
                      model->FramesReceived(MCU_OUTPUT_PATTERN) + model->FramesReceived(MCU_OUTPUT_FLAGS);
    EXPECT_EQ(outputs->SetIdleState(0, 1, 0), 0u);
    EXPECT_EQ(outputs->Activate(0, 0, 0, 0), 0u);
    EXPECT_EQ(outputs->ActivatePattern(0, 0, 1, 2, 3, 4), 0u);
    EXPECT_EQ(outputs->Deactivate(0), 0u);
    EXPECT_EQ(model->FramesReceived(MCU_OUTPUT_ON) + model->FramesReceived(MCU_OUTPUTS_OFF) +
                  model->FramesReceived(MCU_OUTPUT_PATTERN) + model->FramesReceived(MCU_OUTPUT_FLAGS),
              before);
    EXPECT_EQ(AttachMcuOutputs(nullptr), nullptr);
    // Built directly, without AttachMcuOutputs and its null check, to show that the object itself
    // also copes with a null link.
    CMcuOutputControl none(nullptr);
    EXPECT_EQ(none.Activate(0, 0, 0, 0), 0u);
}
