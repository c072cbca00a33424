/*
 * Checks how the three digital IO records are cut from a 32-bit input word and output word. Each
 * record takes its group's bits, shifted down to bit 0, and carries a count: 8 for dedicated and
 * configurable, 2 for tool. Equality compares inputs, outputs and count whatever the record's
 * class, and assignment copies all three.
 */
#include "digitalio.h"

#include <gtest/gtest.h>

namespace {

using UR::ConfigurableDigitalIO;
using UR::DedicatedDigitalIO;
using UR::DigitalIO;
using UR::ToolDigitalIO;

struct GroupCase
{
    std::uint32_t inputWord;
    std::uint32_t outputWord;
    DigitalIO dedicated;
    DigitalIO configurable;
    DigitalIO tool;
};

TEST(DigitalIOTest, EachGroupTakesItsOwnBitsShiftedDown)
{
    // By these cases dedicated takes bits 0-7, configurable bits 8-15 and tool bits 16-17. In the
    // edge case, input 0x00018081 gives dedicated 0x81 (bits 0, 7), configurable 0x80 (bit 15) and
    // tool 1 (bit 16). Output 0x00020102 gives 0x02, 0x01 and 2.
    GroupCase const cases[] = {
        {0xFFFFFFFFu, 0u, {255u, 0u, 8u}, {255u, 0u, 8u}, {3u, 0u, 2u}},
        {0u, 0xFFFFFFFFu, {0u, 255u, 8u}, {0u, 255u, 8u}, {0u, 3u, 2u}},
        // Bits 8 and 17: first configurable input, second tool input.
        {(1u << 8) | (1u << 17), 0u, {0u, 0u, 8u}, {1u, 0u, 8u}, {2u, 0u, 2u}},
        // Bits 18-31 are in no group.
        {0xFFFC0000u, 0xFFFC0000u, {0u, 0u, 8u}, {0u, 0u, 8u}, {0u, 0u, 2u}},
        // Group edges: bits 0, 7, 15, 16 in; bits 1, 8, 17 out.
        {0x00018081u, 0x00020102u, {0x81u, 0x02u, 8u}, {0x80u, 0x01u, 8u}, {1u, 2u, 2u}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.inputWord << " " << c.outputWord);
        DedicatedDigitalIO const dedicated(c.inputWord, c.outputWord);
        ConfigurableDigitalIO const configurable(c.inputWord, c.outputWord);
        ToolDigitalIO const tool(c.inputWord, c.outputWord);
        // Each record is read through a base-class reference, so the same three fields are
        // compared for every group.
        for (auto const& [got, want] :
             {std::pair<DigitalIO const&, DigitalIO const&>{dedicated, c.dedicated},
              {configurable, c.configurable},
              {tool, c.tool}}) {
            EXPECT_EQ(got.inputs, want.inputs);
            EXPECT_EQ(got.outputs, want.outputs);
            EXPECT_EQ(got.count, want.count);
        }
    }
}

TEST(DigitalIOTest, EqualityIgnoresTheClassButNotTheCount)
{
    // Same bits in the dedicated group of one word pair and the
    // configurable group of another.
    DedicatedDigitalIO const dedicated(0x5Au, 0xA5u);
    // 0x5A00 and 0xA500 shifted down by eight are 0x5A and 0xA5, the dedicated record's bits.
    ConfigurableDigitalIO const configurable(0x5A00u, 0xA500u);
    EXPECT_TRUE(dedicated == configurable);
    EXPECT_FALSE(dedicated != configurable);

    // A tool record has count 2, the others 8: never equal.
    ToolDigitalIO const tool(0x30000u, 0u);
    DedicatedDigitalIO const dedicatedThree(3u, 0u);
    EXPECT_EQ(tool.inputs, dedicatedThree.inputs);
    EXPECT_FALSE(tool == dedicatedThree);
    EXPECT_TRUE(tool != dedicatedThree);
    EXPECT_TRUE(tool == DigitalIO(3u, 0u, 2u));

    DigitalIO const other(3u, 1u, 8u);
    EXPECT_NE(dedicatedThree, other);
}

TEST(DigitalIOTest, AssignmentCopiesTheThreeFields)
{
    DigitalIO value(1u, 2u, 3u);
    // Bits 16 and 17 become tool inputs 1 and outputs 2, and the count 3 gives way to 2.
    value = ToolDigitalIO(0x10000u, 0x20000u);
    EXPECT_EQ(value, DigitalIO(1u, 2u, 2u));
    DigitalIO const& self = value;
    value = self;
    EXPECT_EQ(value, DigitalIO(1u, 2u, 2u));
}

} // namespace
