/*
 * Checks the decisions behind leveled compaction without touching a store: which tables of a group
 * are merged and into which level, when a table is rewritten because its access structures are out
 * of date, which properties a scope indexes, how deep level 0 is, and how the environment settings
 * are parsed. Descriptors are built in memory and handed over as groups of pointers, so the vector
 * that owns them has to outlive both the group and the plan. Expected inputs are written as
 * positions in that vector.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "storage/compact/compaction_settings.h"
#include "storage/compact/leveled_plan.h"

namespace korvel::compact {
namespace {

constexpr uint64_t kMiB = 1 << 20;

struct TableSpec {
    uint32_t level;
    uint64_t size;
};

// The last id byte is the position plus one, so ids are distinct and non-zero for up to 255 specs.
std::vector<SstDescriptor> tables(const std::vector<TableSpec>& specs) {
    std::vector<SstDescriptor> out;
    for (size_t i = 0; i < specs.size(); ++i) {
        SstDescriptor d;
        d.id[15] = static_cast<uint8_t>(i + 1);
        d.level = specs[i].level;
        d.size_bytes = specs[i].size;
        out.push_back(d);
    }
    return out;
}

// The group borrows the addresses of the vector's elements. Growing or destroying `ds` while the
// group or a plan made from it is in use would leave dangling pointers.
TableGroup group_of(const std::vector<SstDescriptor>& ds) {
    TableGroup g;
    for (const auto& d : ds) g.push_back(&d);
    return g;
}

struct PlanCase {
    const char* name;
    std::vector<TableSpec> group;
    uint64_t base;
    std::vector<size_t> inputs;  // positions in the group, in plan order; empty: no plan
    uint32_t level;
    bool bottom;
};

// Level 0 inputs come first and level 1 inputs after them, each in group order: in the second case
// positions 1, 2, 4 and then 0, 3. There level 1 holds exactly its 8 MiB target and the 3 MiB from
// level 0 bring the total to 11 MiB, so the output moves on to level 2. In the third case the 50
// MiB table stays out of the merge below the output level, which is why `reaches_bottom` is false.
TEST(LeveledPlan, PickLeveledInputsFollowsTheLevelTargets) {
    const std::vector<PlanCase> cases = {
        {"two small L0", {{0, kMiB}, {0, kMiB}}, 8 * kMiB, {0, 1}, 1, true},
        {"L0 over an L1 past its target", {{1, 4 * kMiB}, {0, kMiB}, {0, kMiB}, {1, 4 * kMiB}, {0, kMiB}},
         8 * kMiB, {1, 2, 4, 0, 3}, 2, true},
        {"L0 into L1 above a deep L2", {{0, kMiB}, {2, 50 * kMiB}, {0, kMiB}}, 8 * kMiB, {0, 2}, 1, false},
        {"one L0 and one L1", {{1, kMiB}, {0, kMiB}}, 8 * kMiB, {1, 0}, 1, true},
        {"three small L1 back into L1", {{1, kMiB}, {1, kMiB}, {1, kMiB}}, 8 * kMiB, {0, 1, 2}, 1, true},
        {"a single L1", {{1, kMiB}}, 8 * kMiB, {}, 0, false},
        {"a single L0", {{0, kMiB}}, 8 * kMiB, {}, 0, false},
        {"empty", {}, 8 * kMiB, {}, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ds = tables(c.group);
        auto plan = pick_leveled_inputs(group_of(ds), c.base, 10);
        if (c.inputs.empty()) {
            EXPECT_FALSE(plan.has_value());
            continue;
        }
        ASSERT_TRUE(plan.has_value());
        std::vector<size_t> got;
        // Subtracting pointers gives the position only because the plan points at the elements of
        // `ds` itself, not at copies.
        for (const auto* d : plan->inputs) got.push_back(static_cast<size_t>(d - ds.data()));
        EXPECT_EQ(got, c.inputs);
        EXPECT_EQ(plan->output_level, c.level);
        EXPECT_EQ(plan->reaches_bottom, c.bottom);
    }
}

// The inputs down to level 1 add up to 3 * 2^62 bytes, which still fits in 64 bits and exceeds the
// level 1 target of 2^63 - 1. The one-byte level 2 table therefore joins as the fourth input, and
// nothing lies deeper.
TEST(LeveledPlan, LevelTargetsSaturateInsteadOfWrapping) {
    // Level 1 is over its target; level 2's target (2^63 * 10) saturates, so the plan stops there.
    auto ds = tables({{0, 1ull << 62}, {0, 1ull << 62}, {1, 1ull << 62}, {2, 1}});
    auto plan = pick_leveled_inputs(group_of(ds), (1ull << 63) - 1, 10);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->inputs.size(), 4u);
    EXPECT_EQ(plan->output_level, 2u);
    EXPECT_TRUE(plan->reaches_bottom);
}

// A table that passes the shape check when no properties are asked for. Its parts have to agree:
// the pages carry the table's id as their parent and count as many nodes as the table has rows.
// Changing one of these values alone makes the check fail.
SstDescriptor current_table() {
    SstDescriptor d;
    d.id[0] = 7;
    d.level = 1;
    d.row_count = 10;
    NodePropertyPagesDescriptor pages;
    pages.id = d.id;
    pages.parent_sst_id = d.id;
    pages.format_version = 1;
    pages.node_count = 10;
    pages.size_bytes = 272;
    d.node_locator = NodeLocatorDescriptor{"sst/level1/x-nodes.nloc2", 1, 10, pages};
    return d;
}

PropertyDef prop(std::string name, DataType::Kind kind, bool indexed, bool unique = false) {
    PropertyDef p;
    p.name = std::move(name);
    p.data_type.kind = kind;
    p.indexed = indexed;
    p.unique = unique;
    return p;
}

// Each case breaks one part of a fresh good table, so a failure points at that part. The `spoil`
// functions dereference the optional locator and pages unchecked, relying on `current_table` to
// fill both.
TEST(LeveledPlan, CurrentShapeNeedsTheWholeAccessBundle) {
    struct ShapeCase {
        const char* name;
        void (*spoil)(SstDescriptor&);
    };
    const std::vector<ShapeCase> cases = {
        {"old locator name", [](SstDescriptor& d) { d.node_locator->path = "sst/level1/x-nodes.nloc"; }},
        {"pages of 271 bytes", [](SstDescriptor& d) { d.node_locator->property_pages->size_bytes = 271; }},
        {"pages count other rows", [](SstDescriptor& d) { d.node_locator->property_pages->node_count = 9; }},
        {"pages of another table", [](SstDescriptor& d) { d.node_locator->property_pages->parent_sst_id[0] = 8; }},
        {"pages of another version", [](SstDescriptor& d) { d.node_locator->property_pages->format_version = 2; }},
        {"no pages", [](SstDescriptor& d) { d.node_locator->property_pages.reset(); }},
        {"no locator", [](SstDescriptor& d) { d.node_locator.reset(); }},
    };
    EXPECT_TRUE(in_current_shape(current_table(), {}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SstDescriptor d = current_table();
        c.spoil(d);
        EXPECT_FALSE(in_current_shape(d, {}));
        // Not in shape: a lone table is rewritten into its own level even unforced.
        std::vector<SstDescriptor> one{d};
        // A lone level 1 table gives no plan by size, as the "a single L1" case shows, so this
        // plan comes from the shape alone.
        auto plan = plan_leveled(group_of(one), 8 * kMiB, 10, {}, false);
        ASSERT_TRUE(plan.has_value());
        EXPECT_EQ(plan->output_level, 1u);
        EXPECT_TRUE(plan->reaches_bottom);
    }
    std::vector<SstDescriptor> one{current_table()};
    // The same lone table in good shape is left alone unless forced, and forcing an empty group
    // still gives no plan.
    EXPECT_FALSE(plan_leveled(group_of(one), 8 * kMiB, 10, {}, false).has_value());
    EXPECT_TRUE(plan_leveled(group_of(one), 8 * kMiB, 10, {}, true).has_value());
    std::vector<SstDescriptor> none;
    EXPECT_FALSE(plan_leveled(group_of(none), 8 * kMiB, 10, {}, true).has_value());
}

TEST(LeveledPlan, SidecarUpgradeLooksAtIndexedStringAndBoolProperties) {
    const std::vector<PropertyDef> props = {prop("name", DataType::Kind::Utf8, true),
                                            prop("age", DataType::Kind::Int64, true)};
    EqualityIndexDescriptor paged;
    paged.property = "name";
    paged.mixed_type_complete = true;
    paged.format = SidecarFormat::PagedV1;

    SstDescriptor d = current_table();
    EXPECT_TRUE(needs_sidecar_upgrade(d, props)) << "no equality entry at all";
    d.equality_property_indices = {paged};
    EXPECT_FALSE(needs_sidecar_upgrade(d, props));
    // An indexed Int64 property asks for no equality entry, so "age" never triggers an upgrade
    // here.
    EXPECT_FALSE(needs_sidecar_upgrade(d, {prop("age", DataType::Kind::Int64, true)}));

    auto legacy = paged;
    legacy.format = SidecarFormat::Legacy;
    d.equality_property_indices = {legacy};
    EXPECT_TRUE(needs_sidecar_upgrade(d, props)) << "legacy form";
    // The flag makes a legacy entry acceptable as it is; without it the same entry asks for an
    // upgrade.
    legacy.paged_build_unsupported = true;
    d.equality_property_indices = {legacy};
    EXPECT_FALSE(needs_sidecar_upgrade(d, props));

    auto incomplete = paged;
    incomplete.mixed_type_complete = false;
    d.equality_property_indices = {incomplete};
    EXPECT_TRUE(needs_sidecar_upgrade(d, props)) << "not complete for mixed types";

    UniquePropertyIndexDescriptor unique;
    unique.property = "code";
    // The good equality entry is put back so that only the unique entry can cause the result. Its
    // property "code" is not among `props`, yet it still counts.
    d.equality_property_indices = {paged};
    d.unique_property_indices = {unique};
    EXPECT_TRUE(needs_sidecar_upgrade(d, props)) << "a legacy unique side-car";
}

// "k" occurs under both labels and is merged into one entry: Utf8 from B wins over Int64 from A,
// and the unique flag from A is dropped. "x" is neither indexed nor unique and is left out.
TEST(LeveledPlan, EmptyScopeUnionIsIndexedAndPrefersStringTypes) {
    Schema s;
    s.labels["A"] = LabelDef{"A", {prop("k", DataType::Kind::Int64, false, true), prop("x", DataType::Kind::Utf8, false)}};
    s.labels["B"] = LabelDef{"B", {prop("k", DataType::Kind::Utf8, true), prop("b", DataType::Kind::Bool, true)}};
    auto u = schema_indexed_property_union(s);
    ASSERT_EQ(u.size(), 2u);
    EXPECT_EQ(u[0].name, "k");
    EXPECT_EQ(u[0].data_type.kind, DataType::Kind::Utf8);
    EXPECT_EQ(u[1].name, "b");
    for (const auto& p : u) {
        EXPECT_TRUE(p.indexed);
        EXPECT_FALSE(p.unique);
    }
    EXPECT_EQ(scope_properties(s, "A"), s.labels["A"].properties);
    EXPECT_TRUE(scope_properties(s, "Nope").empty());
}

// Nodes of A have three level 0 tables. Grouping by kind alone would give 5, by scope alone 4, and
// counting the level 1 table would also give 4, so 3 proves that all three are told apart.
TEST(LeveledPlan, LevelZeroDepthCountsPerKindAndScope) {
    Manifest m;
    auto add = [&](SstKind kind, std::string scope, uint32_t level) {
        SstDescriptor d;
        d.kind = kind;
        d.scope = std::move(scope);
        d.level = level;
        m.ssts.push_back(d);
    };
    EXPECT_EQ(max_l0_per_table(m), 0u);
    for (int i = 0; i < 3; ++i) add(SstKind::Nodes, "A", 0);
    for (int i = 0; i < 2; ++i) add(SstKind::Nodes, "B", 0);
    add(SstKind::Nodes, "A", 1);
    add(SstKind::EdgesFwd, "A", 0);
    EXPECT_EQ(max_l0_per_table(m), 3u);
}

// Sets or, for a null value, unsets a variable and puts the earlier state back at the end of the
// scope, including the state of not being set.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied because a later `setenv` may invalidate the pointer that
        // `getenv` returned.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Borrowed, not copied: the name must outlive the guard, as the string literals used here do.
    const char* name_;
    std::optional<std::string> old_;
};

// A leading plus is accepted, while a leading space, a minus sign or a bare plus gives the
// default. 18446744073709551616 is 2^64, one more than 64 bits hold, and falls back instead of
// being clamped. The value 1 is fine for the base and the chunk, but the ratio refuses it and
// stays at 10.
TEST(CompactionSettings, InvalidValuesTakeTheirDefaults) {
    struct EnvCase {
        const char* value;
        uint64_t base, ratio, chunk;
    };
    const std::vector<EnvCase> cases = {
        {nullptr, 8388608, 10, 16384},      {"0", 8388608, 10, 16384},
        {"1", 1, 10, 1},                     {"+4096", 4096, 4096, 4096},
        {" 4096", 8388608, 10, 16384},      {"-5", 8388608, 10, 16384},
        {"+", 8388608, 10, 16384},          {"words", 8388608, 10, 16384},
        {"18446744073709551616", 8388608, 10, 16384},
        {"+7", 7, 7, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        // The guards end with each iteration, so every case starts from the original environment.
        // The settings have to be read afresh on each call for the cases to differ.
        ScopedEnv base("KORVEL_COMPACTION_BASE_BYTES", c.value);
        ScopedEnv ratio("KORVEL_COMPACTION_LEVEL_RATIO", c.value);
        ScopedEnv chunk("KORVEL_COMPACTION_MERGE_CHUNK_ROWS", c.value);
        EXPECT_EQ(base_bytes_from_env(), c.base);
        EXPECT_EQ(level_ratio_from_env(), c.ratio);
        EXPECT_EQ(merge_chunk_rows(), c.chunk);
    }
}

}  // namespace
}  // namespace korvel::compact
