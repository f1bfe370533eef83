// Records of the seven schema statements (SHOW, DROP [VECTOR] INDEX, CREATE VECTOR /
// FULLTEXT INDEX, CREATE CONSTRAINT ... IS UNIQUE, CREATE INDEX). Each span runs from the
// statement's first word to its last consumed token.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "query/parser/ast.h"

namespace korvel::cypher {

// Codes shared with the catalog's vector index descriptors.
enum class Metric : uint8_t { Cosine = 0, Dot = 1, Euclidean = 2 };
enum class Quantization : uint8_t { None = 0, Int8 = 1 };

// Options not written stay absent; the request driver picks what it stores for them.
struct VectorIndexOptions {
    std::optional<uint64_t> r;
    std::optional<uint64_t> l_build;
    std::optional<float> alpha;
    Quantization quantization = Quantization::None;
    bool operator==(const VectorIndexOptions&) const = default;
};

struct Show {
    bool indexes = true;  // false for SHOW CONSTRAINT(S)
    Span span;
    bool operator==(const Show&) const = default;
};
struct DropIndex {  // an optional FULLTEXT word is accepted and not recorded
    Identifier name;
    bool if_exists = false;
    Span span;
    bool operator==(const DropIndex&) const = default;
};
struct DropVectorIndex {
    Identifier name;
    bool if_exists = false;
    Span span;
    bool operator==(const DropVectorIndex&) const = default;
};
struct CreateVectorIndex {
    Identifier name;
    bool if_not_exists = false;
    Identifier label;
    Identifier property;
    Metric metric = Metric::Cosine;
    uint32_t dimension = 0;
    VectorIndexOptions options;
    Span span;
    bool operator==(const CreateVectorIndex&) const = default;
};
struct CreateFulltextIndex {
    Identifier name;
    bool if_not_exists = false;
    Identifier label;
    std::vector<Identifier> properties;  // at least one
    Span span;
    bool operator==(const CreateFulltextIndex&) const = default;
};
// Always a uniqueness constraint over the listed properties together.
struct CreateConstraint {
    std::optional<Identifier> name;
    bool if_not_exists = false;
    Identifier label;
    std::vector<Identifier> properties;  // at least one
    Span span;
    bool operator==(const CreateConstraint&) const = default;
};
struct CreateIndex {
    std::optional<Identifier> name;
    bool if_not_exists = false;
    Identifier label;
    Identifier property;
    Span span;
    bool operator==(const CreateIndex&) const = default;
};

using SchemaCommand = std::variant<Show, DropIndex, DropVectorIndex, CreateVectorIndex,
                                   CreateFulltextIndex, CreateConstraint, CreateIndex>;

}  // namespace korvel::cypher
