// What the DeltaRun tests share: reading a finished object back, a test's own environment, the
// upload of a delta the way a flush stores it, and a plan over a whole hand-made stack.
#pragma once

#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "core/env.h"
#include "storage/compact/object_names.h"
#include "storage/compact/search_plan.h"
#include "storage/namespace_store.h"
#include "storage/search_lsm_compact/delta_run_sources.h"
#include "storage/sst/search_delta/finished_segment.h"

namespace korvel::delta_run_test {

inline std::string read_fd(int fd) {
    std::string out;
    char buf[65536];
    ::lseek(fd, 0, SEEK_SET);
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::lseek(fd, 0, SEEK_SET);
    return out;
}

inline env::Lookup env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) -> env::Value {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

// Stores a finished delta at level 0 and returns its descriptor; `bytes` gets the object.
inline SstDescriptor store_delta(const NamespaceStore& ns, const search_delta::FinishedSearchSegment& seg, SstKind kind,
                                 const std::string& index, const std::string& file_suffix, std::string& bytes) {
    bytes = read_fd(seg.file.get());
    SstDescriptor d;
    d.id = seg.segment.sst_id;
    d.kind = kind;
    d.scope = index;
    d.path = "sst/level0/" + compact::simple_hex(d.id) + file_suffix;
    d.size_bytes = bytes.size();
    d.row_count = seg.segment.mutation_count;
    d.min_lsn = seg.segment.min_lsn;
    d.max_lsn = seg.segment.max_lsn;
    d.min_key = seg.version_table.first_node_id;
    d.max_key = seg.version_table.last_node_id;
    EXPECT_TRUE(ns.store->put(search_lsm_compact::object_location(ns.paths, d.path), bytes, PutMode::create()).ok());
    return d;
}

// A DeltaRun over every segment of `state`.
inline compact::SearchCompactionPlan whole_stack_plan(const SearchLsmState& state,
                                                      const std::vector<SstDescriptor>& descriptors) {
    compact::SearchCompactionPlan p;
    p.state = state;
    p.selected_descriptors = descriptors;
    p.owned_ranges = {{0, state.next_event_seq}};
    p.coverage_digest = 1;
    p.hard_cap = 64;
    p.kind = compact::SearchCompactionKind::DeltaRun;
    return p;
}

}  // namespace korvel::delta_run_test
