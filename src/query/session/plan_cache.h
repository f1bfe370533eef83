// The compiled plans of one client's statements, so a statement run again (with other
// parameters) skips parsing, lowering and optimizing. A plan is kept for the text it came from
// and is valid while nothing it was planned against changes: the schema (constraints and
// declared properties), the vector and full-text indexes, and the tables whose statistics the
// optimizer read. Any change of these, from whatever caller, drops every plan. Parameters never
// reach the planner, so one plan serves every parameter value and type.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/uuid.h"
#include "query/exec/row.h"
#include "query/plan/logical_plan.h"
#include "storage/manifest/manifest.h"

namespace korvel::session {

// One statement, ready to run.
struct CompiledStatement {
    plan::LogicalPlan plan;
    // The binding names `plan`'s variables were resolved against; its runs' rows share it.
    std::shared_ptr<SlotTable> slots;
    bool writes = false;
    bool explain = false;
    // The projection's names, when the plan's root gives them.
    std::optional<std::vector<std::string>> columns;
};

class PlanCache {
public:
    // Statements longer than this are planned every time: a cache of a few huge texts would
    // hold more memory than it saves work.
    static constexpr size_t kMaxTextBytes = 16 * 1024;
    static constexpr size_t kDefaultCapacity = 256;

    explicit PlanCache(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

    // The plan kept for `text`, when the manifest still matches what it was planned against.
    std::shared_ptr<const CompiledStatement> find(std::string_view text, const Manifest& manifest);
    // Keeps `compiled` for `text`, planned against `manifest`; the least recently used plan
    // leaves when the cache is full.
    void insert(std::string_view text, const Manifest& manifest,
                std::shared_ptr<const CompiledStatement> compiled);

    size_t size() const;
    // Plans dropped because what they were planned against changed.
    uint64_t invalidations() const;

private:
    using Lru = std::list<std::pair<std::string, std::shared_ptr<const CompiledStatement>>>;
    // Drops every plan when the manifest differs from the one the plans were made against in
    // anything planning reads. Called with the lock held.
    void sync(const Manifest& manifest);

    const size_t capacity_;
    mutable std::mutex mu_;
    Lru lru_;  // most recently used first
    std::unordered_map<std::string_view, Lru::iterator> index_;  // keys view the list's texts
    // What the plans were made against; the manifest version only tells when to compare again.
    std::optional<uint64_t> seen_version_;
    Schema schema_;
    std::vector<VectorIndexDescriptor> vector_indexes_;
    std::vector<TextIndexDescriptor> text_indexes_;
    std::vector<uuid::Bytes> tables_;
    uint64_t invalidations_ = 0;
};

}  // namespace korvel::session
