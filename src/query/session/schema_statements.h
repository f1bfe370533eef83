// The schema statements a request runs without planning: vector, full-text and property
// indexes, unique constraints, and the SHOW listings. Each change checks the session's current
// manifest, commits its successor at once (whatever batch is staged stays staged) and installs
// it. Every function must be called with the writer mutex held.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "query/exec/row.h"
#include "query/parser/schema.h"
#include "storage/ingest/writer_session.h"

namespace korvel::schema_statement {

// The columns and rows of a statement: empty for a change or a no-op, the listing for SHOW.
struct SchemaResult {
    std::vector<std::string> columns;
    std::vector<Row> rows;
};

// Runs one schema command. A failure leaves the session's manifest, caches and unique index
// as they were.
StorageResult<SchemaResult> run(WriterSession& session, const cypher::SchemaCommand& command);

// The changing statements, each returning the committed manifest's version, or 0 when
// IF [NOT] EXISTS found nothing to do.
StorageResult<uint64_t> create_vector_index(WriterSession& session, const cypher::CreateVectorIndex& c);
StorageResult<uint64_t> create_text_index(WriterSession& session, const cypher::CreateFulltextIndex& c);
StorageResult<uint64_t> drop_vector_index(WriterSession& session, const cypher::DropVectorIndex& c);
StorageResult<uint64_t> drop_text_index(WriterSession& session, const cypher::DropIndex& c);
StorageResult<uint64_t> create_unique_constraint(WriterSession& session, const cypher::CreateConstraint& c);
StorageResult<uint64_t> create_property_index(WriterSession& session, const cypher::CreateIndex& c);

}  // namespace korvel::schema_statement
