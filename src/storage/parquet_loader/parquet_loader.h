// Bulk loads of local Parquet files into the writer session: one node upsert (or edge upsert)
// per row, no per-row object outside the engine. Both must be called with the writer lock held.
//
// A file is checked before anything is staged (schema, null identifiers, cells of refused
// types), so such a file stages and commits nothing. A failure after staging began takes the
// session back to the load's start or to its own last commit: batches the load committed
// because `commit_every` asked stay committed, and nothing else of the file stays staged. A
// failed commit is left as the commit leaves it. Rows after the load's last commit stay staged
// for the caller's commit or flush.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "storage/ingest/writer_session.h"

namespace korvel::parquet_loader {

// Rows of column "node_id" (FixedSizeBinary(16)) become nodes carrying the one label `label`,
// every other column a property; with `commit_every` > 0 the session commits after each batch
// that brings the rows since the last commit to `commit_every` or beyond. Returns the rows
// staged.
StorageResult<uint64_t> load_nodes(WriterSession& session, const std::string& label,
                                   const std::string& path, uint64_t commit_every);
// The same for edges of `edge_type` from column "src" to column "dst"; endpoints are not
// looked up.
StorageResult<uint64_t> load_edges(WriterSession& session, const std::string& edge_type,
                                   const std::string& path, uint64_t commit_every);

}  // namespace korvel::parquet_loader
