// The full-base rewrite: every BasePrefix plan of a pass is rebuilt from the basis' Nodes
// tables in one shared pass. The tables arrive whole through a bounded channel, in activation
// order (ascending min_key), and are merged as sorted streams; the newest version of every node
// is offered, in NodeId order, to one build state per plan: an FT4 base builder or a V5 spool.
// Each state also digests the whole winner stream into a proof, which is what an index that
// yields nothing carries instead of an object.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/error.h"
#include "core/node_id.h"
#include "core/shared_bytes.h"
#include "core/xxh3_stream.h"
#include "storage/compact/search_plan.h"
#include "storage/namespace_store.h"
#include "storage/search_lsm_compact/delta_run_channel.h"
#include "storage/search_lsm_compact/vector_delta_run.h"
#include "storage/sst/vector/v5/external/spool.h"

namespace korvel::search_lsm_compact {

// One Nodes table of the basis; its position in the input list is its identity.
struct BaseInput {
    std::vector<PropertyDef> declared_properties;  // the scope's label; empty when undeclared
    std::string table_label;                       // the descriptor's scope
    NodeId min_key;
    uint64_t size_bytes = 0;
};

// One fetched table on its way to the rewrite.
struct BaseFetch {
    uint64_t position = 0;
    SharedBytes bytes;
};
using BaseFetchChannel = BoundedChannel<BaseFetch>;

// What the rewrite reads of the basis manifest.
struct BaseCatalog {
    std::map<std::string, LabelDef, std::less<>> labels;
    LabelDict label_dict;
    std::vector<VectorIndexDescriptor> vector_indexes;
    std::vector<TextIndexDescriptor> text_indexes;
};

BaseCatalog base_catalog(const Manifest& basis);

// One input per Nodes table of `basis`, manifest order.
std::vector<BaseInput> base_inputs(const Manifest& basis);
// Input positions by min_key (bytes ascending), manifest order among equal keys: the order in
// which the tables must be delivered.
std::vector<uint64_t> activation_order(const std::vector<BaseInput>& inputs);

// The rewrite's start figures.
struct BaseRewriteStart {
    uint64_t input_bytes = 0;  // all inputs' size_bytes
    std::chrono::steady_clock::time_point started;
};

// The pass: receives every input from `channel` (blocking), merges, and finishes every plan's
// state. One output per plan, plan order; any failure is the whole result. Never call it from a
// thread the sender depends on.
StorageResult<std::vector<PreparedSearchRun>> run_base_rewrite(const BaseCatalog& catalog,
                                                               const std::vector<compact::SearchCompactionPlan>& plans,
                                                               const std::vector<BaseInput>& inputs,
                                                               BaseFetchChannel& channel, const BaseRewriteStart& start,
                                                               const env::Lookup& env = env::process());

// The driver side: builds the inputs from the basis, runs the rewrite on a thread of its own
// while this thread fetches each table and sends it in activation order, then awaits it. A
// rewrite that stops early ends the feeding quietly; its own result decides the outcome.
StorageResult<std::vector<PreparedSearchRun>> rewrite_bases(const Manifest& basis,
                                                            const std::vector<compact::SearchCompactionPlan>& plans,
                                                            const NamespaceStore& ns,
                                                            const env::Lookup& env = env::process());

// A proof hasher fed with the plan's identity: kind, generation, index name, catalog
// signature, coverage-rewrite digest and owned event ranges.
std::unique_ptr<Xxh3Stream> base_winner_digest(const compact::SearchCompactionPlan& plan);
// Feeds the record of a live winner: indexed with its payload fingerprint when one is given.
void hash_winner_record(Xxh3Stream& proof, const NodeId& id, uint64_t lsn, std::optional<uint64_t> fingerprint);

// The filter values a V5 spool row carries: each name's value, Null when the node lacks it or
// holds a kind no filter takes (a spool refuses those, and one odd node must not stop a pass).
sst::vector::v5_external::RowFilters extract_base_document(const std::vector<std::string>& filter_properties,
                                                           const PropertyMap* properties);

}  // namespace korvel::search_lsm_compact
