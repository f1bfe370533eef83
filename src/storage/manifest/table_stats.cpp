/*
 * Maps the statistics of a sorted table to and from JSON through field tables: a constant table
 * per struct lists its members, and writing and reading both work from it. KindSpecificStats puts
 * a tag on top: the index of its variant picks the name when writing, and the name found picks the
 * table when reading. The variant's alternatives, kKindSpecificStatsNames and the switch in
 * deserialize therefore have to share one order.
 */
#include "storage/manifest/table_stats.h"

#include <algorithm>

#include "storage/manifest/field_table.h"
#include "storage/manifest/vector_index_descriptor.h"

namespace korvel {

using json::JsonResult;

namespace {

namespace mj = manifest_json;
namespace c = mj::codec;
using mj::member;
using mj::Presence;
// Nullable bounds and sketch: absent from an object reads as none, but the array form must
// carry them.
constexpr Presence kNullable = Presence::InObjectOnly;
using Stat = c::OptionalOf<StatScalarJson>;
using Sketch = c::OptionalOf<c::Bytes>;

// The 64 bucket counts of a degree histogram.
struct Counts {
    using Array = std::array<uint32_t, 64>;
    static void write(json::Writer& w, const Array& counts) {
        w.begin_array();
        for (uint32_t v : counts) w.u64(v);
        w.end_array();
    }
    static JsonResult<Array> read(json::Reader& r) {
        // The whole list is read before its length is checked, so the error can give the real
        // count, such as 63 for a list that is one short.
        std::vector<uint32_t> read =
            KORVEL_TRY(mj::read_list(r, [](json::Reader& rr) { return rr.read_u32(); }));
        if (read.size() != 64) {
            return err(r.error("DegreeHistogram counts must have 64 entries, got " +
                               std::to_string(read.size())));
        }
        Array out{};
        // The copy has no bound of its own; the length check above keeps it inside the 64 slots of
        // out.
        std::copy(read.begin(), read.end(), out.begin());
        return out;
    }
};

using Column = PropertyColumnStats;
// The order of the members is also their order in the array form, where a bound or sketch that is
// none must still stand as null.
constexpr auto kColumn = mj::table<Column>(
    "struct PropertyColumnStats",
    member<c::Str>("name", &Column::name),
    member<c::U64>("null_count", &Column::null_count),
    member<Stat>("min", &Column::min, kNullable),
    member<Stat>("max", &Column::max, kNullable),
    member<Sketch>("ndv_estimate", &Column::ndv_estimate, kNullable));

using PerLabel = PerLabelPropertyStat;
// The last three are Optional here, not kNullable as in kColumn, so an array may also stop early:
// [3,"age",0] leaves both bounds and the sketch as none.
constexpr auto kPerLabel = mj::table<PerLabel>(
    "struct PerLabelPropertyStat",
    member<c::U32>("label_id", &PerLabel::label_id),
    member<c::Str>("property", &PerLabel::property),
    member<c::U64>("null_count", &PerLabel::null_count),
    member<Stat>("min", &PerLabel::min, Presence::Optional),
    member<Stat>("max", &PerLabel::max, Presence::Optional),
    member<Sketch>("ndv_estimate", &PerLabel::ndv_estimate, Presence::Optional));

constexpr auto kHistogram = mj::table<DegreeHistogram>(
    "struct DegreeHistogram",
    member<Counts>("counts", &DegreeHistogram::counts),
    member<c::U64>("max_degree", &DegreeHistogram::max_degree),
    member<c::U64>("sum_degree", &DegreeHistogram::sum_degree));

// The variants of KindSpecificStats, in the order of kKindSpecificStatsNames.
constexpr auto kNodes = mj::table<NodesStats>(
    "struct variant KindSpecificStats::Nodes",
    member<c::U64>("tombstone_count", &NodesStats::tombstone_count));

// The histogram is a nested record with its own table, so its three members do not mix with the
// counts beside it.
constexpr auto kEdges = mj::table<EdgesStats>(
    "struct variant KindSpecificStats::Edges",
    member<c::U64>("key_count", &EdgesStats::key_count),
    member<c::U64>("tombstone_count", &EdgesStats::tombstone_count),
    member<c::Record<DegreeHistogram>>("degree_histogram", &EdgesStats::degree_histogram));

using Vg = VectorGraphStats;
// The metric is a plain string here, while VectorIndexDescriptor reads it as an enum, so a name
// outside kMetricNames is kept as it stands.
constexpr auto kVectorGraph = mj::table<Vg>(
    "struct variant KindSpecificStats::VectorGraph",
    member<c::U32>("dim", &Vg::dim),
    member<c::Str>("metric", &Vg::metric),
    member<c::U64>("point_count", &Vg::point_count),
    member<c::U64>("r", &Vg::r),
    member<c::U64>("l_build", &Vg::l_build),
    member<c::F32>("alpha", &Vg::alpha),
    member<c::U32>("entry_medoid", &Vg::entry_medoid));

constexpr auto kTextIndex = mj::table<TextIndexStats>(
    "struct variant KindSpecificStats::TextIndex",
    member<c::U64>("doc_count", &TextIndexStats::doc_count),
    member<c::U64>("term_count", &TextIndexStats::term_count),
    member<c::U64>("total_len", &TextIndexStats::total_len));

// These overloads let the generic visitor in serialize find the table from the static type alone;
// the argument's value is not used. A variant without an overload fails to compile there.
constexpr const auto& table_of(const NodesStats&) { return kNodes; }
constexpr const auto& table_of(const EdgesStats&) { return kEdges; }
constexpr const auto& table_of(const VectorGraphStats&) { return kVectorGraph; }
constexpr const auto& table_of(const TextIndexStats&) { return kTextIndex; }

}  // namespace

// The four variant structs have no such line, because they are written and read together with
// their tag by KindSpecificStats.
KORVEL_JSON_FROM_TABLE(PropertyColumnStats, kColumn)
KORVEL_JSON_FROM_TABLE(PerLabelPropertyStat, kPerLabel)
KORVEL_JSON_FROM_TABLE(DegreeHistogram, kHistogram)

CoreResult<KindSpecificStats> KindSpecificStats::vector_graph(VectorGraph stats) {
    // Shares its check and error text with VectorIndexDescriptor::make, and returns before
    // anything is moved out of stats.
    KORVEL_TRY(check_finite_alpha(stats.alpha));
    return KindSpecificStats{std::move(stats)};
}

void KindSpecificStats::serialize(json::Writer& w) const {
    const std::string_view name = kKindSpecificStatsNames[value.index()];
    std::visit([&](const auto& v) { mj::write_tagged(w, "kind", name, v, table_of(v)); }, value);
}

JsonResult<KindSpecificStats> KindSpecificStats::deserialize(json::Reader& r) {
    // Only the tag is settled here, as an index into the names; read_tagged then reads the fields
    // with the table that fits.
    auto tag = KORVEL_TRY(mj::read_tag(r, "kind", kKindSpecificStatsNames,
                                       "internally tagged enum KindSpecificStats"));
    switch (tag.variant) {
        case 0: return KindSpecificStats{KORVEL_TRY(mj::read_tagged(r, tag, kNodes))};
        case 1: return KindSpecificStats{KORVEL_TRY(mj::read_tagged(r, tag, kEdges))};
        case 2: return KindSpecificStats{KORVEL_TRY(mj::read_tagged(r, tag, kVectorGraph))};
        // Index 3 lands here. A fifth variant needs its own case, or its fields would be read with
        // kTextIndex.
        default: return KindSpecificStats{KORVEL_TRY(mj::read_tagged(r, tag, kTextIndex))};
    }
}

}  // namespace korvel
