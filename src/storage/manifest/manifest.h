// The manifest pointer and the manifest body: the committed state of a namespace as JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/timestamp.h"
#include "core/uuid.h"
#include "storage/manifest/label_dict.h"
#include "storage/manifest/schema.h"
#include "storage/manifest/search_index_build_state.h"
#include "storage/manifest/search_lsm_state.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/manifest/text_index_descriptor.h"
#include "storage/manifest/vector_index_descriptor.h"
#include "storage/manifest/wal_segment_list.h"

namespace korvel {

// Names the current manifest body. Stored as the pointer object and as the current hint.
struct ManifestPointer {
    uint64_t version = 0;
    uint64_t epoch = 0;
    std::string manifest_path;  // object key of the body
    // Lower-case hex BLAKE3 of the body's bytes; absent in pointers of older writers, which
    // readers then trust without it.
    std::optional<std::string> body_blake3;

    // {"version":..,"epoch":..,"manifest_path":..[,"body_blake3":..]}; cannot fail.
    std::string to_json() const;
    // The first three members required.
    static Result<ManifestPointer, JsonError> from_json(std::string_view bytes);

    void serialize(json::Writer& w) const;
    static json::JsonResult<ManifestPointer> deserialize(json::Reader& r);
    friend bool operator==(const ManifestPointer&, const ManifestPointer&) = default;
};

// The JSON text of a WAL segment list, kept from one body to the next by a writer: a list that
// shares a prefix with the last one (a commit appends one segment) encodes only what follows,
// and finds that prefix without comparing it when the two lists share storage.
class WalListText {
public:
    // The comma-separated descriptors of `segments`, without brackets.
    const std::string& update(const WalSegmentList& segments);
    // Whether the text is valid UTF-8; each descriptor is checked once, when it is encoded.
    bool valid_utf8() const { return first_invalid_ >= segments_.size(); }

private:
    WalSegmentList segments_;
    std::vector<size_t> ends_;  // where each descriptor's text ends
    std::string text_;
    size_t first_invalid_ = SIZE_MAX;  // the first descriptor whose text is not valid UTF-8
};

// The JSON text of a table list, kept from one body to the next by a writer. Once tables exist
// their descriptors are most of a body, and a commit of writes leaves them as they were: a
// descriptor equal to one of the last list, down to the sign of each zero it holds, takes that
// one's text instead of being encoded again.
class SstListText {
public:
    // The comma-separated descriptors of `ssts`, without brackets.
    const std::string& update(const std::vector<SstDescriptor>& ssts);
    // Whether the text is valid UTF-8; each descriptor is checked once, when it is encoded.
    bool valid_utf8() const { return valid_; }

private:
    struct Kept {
        SstDescriptor descriptor;
        std::string text;
        bool valid = true;
        bool taken = false;  // moved into the next list
    };
    std::vector<Kept> kept_;  // in the last list's order
    std::string text_;
    bool valid_ = true;
};

// One version of the namespace's state. Lists keep their producers' order.
struct Manifest {
    uint64_t version = 0;
    uint64_t epoch = 0;
    uuid::Bytes writer_id{};
    Timestamp created_at;
    Schema schema;
    std::vector<SstDescriptor> ssts;
    WalSegmentList wal_segments;
    LabelDict label_dict;
    std::vector<VectorIndexDescriptor> vector_indexes;
    std::vector<TextIndexDescriptor> text_indexes;
    std::vector<SearchIndexBuildState> search_index_builds;
    std::vector<SearchLsmState> search_lsm;

    // The compact body text with all twelve members. Refuses (instead of writing a body that
    // could not be read back) a manifest holding a non-finite float (an index or statistics
    // alpha, or a Float32/Float64 minimum or maximum), an Int32/Date32 minimum or maximum
    // beyond 32 bits, a declared property whose name the
    // property-name rules refuse, or a text that is not valid UTF-8.
    Result<std::string, JsonError> to_json() const;
    // The same text, the segment list's taken from `list_text` (brought up to this list) and,
    // when given, the table list's from `ssts`.
    Result<std::string, JsonError> to_json(WalListText& list_text, SstListText* ssts = nullptr) const;
    // "version", "epoch", "writer_id", "created_at" and "schema" are required; the lists and the
    // label dictionary default to empty. Nothing but whitespace may follow the document.
    static Result<Manifest, JsonError> from_json(std::string_view bytes);

    // The first non-finite float held anywhere in the manifest (or Int32/Date32 statistic
    // beyond 32 bits), described for an error message; empty when there is none.
    std::string find_non_finite() const;
    // The first declared property whose name validate_property_name refuses, described for an
    // error message; empty when there is none.
    std::string find_refused_property_name() const;

    void serialize(json::Writer& w) const;
    static json::JsonResult<Manifest> deserialize(json::Reader& r);

    // Field by field: lists in order, floats by IEEE equality (a NaN never equals anything).
    friend bool operator==(const Manifest&, const Manifest&) = default;

private:
    // The text `write` gives, unless a refusal above applies.
    // `write` returns the text and the ranges of it already known to be valid UTF-8 (in order,
    // apart, each bounded by ASCII).
    using KnownValid = std::vector<std::pair<size_t, size_t>>;
    template <class F>
    Result<std::string, JsonError> checked_text(F&& write) const;
};

}  // namespace korvel
