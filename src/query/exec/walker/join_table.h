// The hash table of the hash joins, shared by the walker and the factorised executor: rows of
// the build side by join key, matched under `=` (join_key.h).
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "query/exec/walker/frame.h"

namespace korvel::walker {

// One side's key values of a row (`first`: the first expression of each pair); none when a
// value is null (the row can match nothing, and its later key expressions are not evaluated).
ExecResult<std::optional<std::vector<RuntimeValue>>> join_key_values(const std::vector<plan::KeyPair>& keys,
                                                                     bool first, const Row& row,
                                                                     const Params& params);

struct JoinTableEntry {
    std::vector<RuntimeValue> values;
    size_t row = 0;  // index into the build side's rows
};
using JoinTable = std::unordered_map<std::string, std::vector<JoinTableEntry>>;

// The rows by bucket key, in row order within a bucket; checks the deadline as it goes.
ExecResult<JoinTable> build_join_table(const std::vector<plan::KeyPair>& keys, bool first, const Rows& rows,
                                       const Frame& f);

// The build rows whose key values equal the row's under `=`, in build order.
ExecResult<std::vector<size_t>> join_matches(const JoinTable& table, const std::vector<plan::KeyPair>& keys,
                                             bool first, const Row& row, const Params& params);

// Whether the residual predicate (none: true) gives the boolean true over the joined row.
ExecResult<bool> residual_holds(const std::optional<cypher::Expr>& residual, const Row& row, const Params& params);

}  // namespace korvel::walker
