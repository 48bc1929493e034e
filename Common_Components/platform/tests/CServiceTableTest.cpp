/*
 * Checks how a table of named entries reports empty std::function hooks: as missing, as missing
 * only while a mode holds, or as an open gap. The table is filled once and the hooks are then
 * changed behind it, so later answers must come from their current state.
 */
#include <gtest/gtest.h>
#include <functional>
#include <string>
#include "platform/CServiceTable.h"

TEST(CServiceTable, EntriesByKind)
{
    std::function<void()> filled = [] {};
    std::function<void()> empty;
    bool mode = false;
    CServiceTable t("area");
    t.Need("filled", filled);
    t.Need("empty", empty);
    t.NeedInMode("inMode", empty, [&mode] { return mode; }, "while the mode holds");
    t.Gap("gap", empty, "not wired yet");
    t.NeedCheck("check", [] { return true; });

    EXPECT_EQ(t.Missing(), std::vector<std::string>({"area: empty"}));
    mode = true;
    EXPECT_EQ(t.Missing(), std::vector<std::string>({"area: empty", "area: inMode (while the mode holds)"}));
    ASSERT_EQ(t.OpenGaps().size(), 1u);
    EXPECT_EQ(t.OpenGaps()[0]->name, "area: gap");
    EXPECT_EQ(t.OpenGaps()[0]->note, "not wired yet");
    EXPECT_TRUE(t.FilledGaps().empty());

    // The entries follow the hooks themselves.
    empty = [] {};
    // One assignment fills three entries, since the need, the mode need and the gap all refer to
    // the same hook.
    EXPECT_TRUE(t.Missing().empty());
    EXPECT_EQ(t.FilledGaps(), std::vector<std::string>({"area: gap"}));
    EXPECT_TRUE(CheckServiceTables({t}));
    empty = nullptr;
    EXPECT_FALSE(CheckServiceTables({t}));
}
