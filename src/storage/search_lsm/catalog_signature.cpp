/*
 * Derives stable identities for search indexes by feeding their declarations, field by field, into
 * a BLAKE3 hash, and also writes the older JSON form of those declarations. Signatures share one
 * path: a domain text, layout version and kind, then the descriptor's fields, then hex text behind
 * a prefix. The fingerprint uses its own domain and keeps just 64 bits of the digest. The order
 * and width of what is fed is part of each identity, so reordering, widening or adding a field
 * changes the results for unchanged indexes.
 */
#include "storage/search_lsm/catalog_signature.h"

#include <algorithm>
#include <bit>
#include <tuple>

#include "core/blake3.h"
#include "core/hex.h"
#include "core/json/json_writer.h"
#include "core/little_endian.h"
#include "core/stable_sort.h"

namespace korvel::search_lsm {

namespace {

// Stored in every state and build record: changing either text orphans every index built.
constexpr std::string_view kCatalogDomain = "korvel-search-lsm-catalog";        // 25 bytes
constexpr std::string_view kFingerprintDomain = "korvel-search-lsm-legacy-base";  // 29 bytes
// The domain texts are fed without a length prefix, and the differing texts keep signature input
// and fingerprint input apart.
static_assert(kCatalogDomain.size() == 25 && kFingerprintDomain.size() == 29);
constexpr std::string_view kSignaturePrefix = "search-lsm-v1:";
constexpr uint16_t kLayoutVersion = 1;
constexpr uint16_t kSectionMarker = 1;

// Feeds fixed-width little-endian values, length-prefixed texts and counted lists.
class DigestFeed {
public:
    void raw(std::string_view bytes) { h_.update(bytes); }
    void u8(uint8_t v) { fixed(v, 1); }
    void u16(uint16_t v) { fixed(v, 2); }
    void u32(uint32_t v) { fixed(v, 4); }
    void u64(uint64_t v) { fixed(v, 8); }
    void f32(float v) { u32(std::bit_cast<uint32_t>(v)); }
    // The length goes first so that neighbouring texts cannot run together: "ab" then "c" feeds
    // other bytes than "a" then "bc".
    void text(std::string_view s) {
        u64(s.size());
        raw(s);
    }
    // The count goes ahead of the elements, so an empty list still feeds eight zero bytes and the
    // end of a list cannot be confused with the field after it.
    void texts(std::span<const std::string> list) {
        u64(list.size());
        for (const auto& s : list) text(s);
    }
    blake3::Digest digest() const { return h_.finalize(); }

private:
    // Feeds exactly `width` bytes, low byte first: the value 1 as a u16 becomes 01 00. The width
    // is thus part of the hashed input, and u8(1) and u16(1) give different digests.
    void fixed(uint64_t v, unsigned width) {
        std::string buf;
        le::append_n(buf, v, width);
        h_.update(buf);
    }
    blake3::Hasher h_;
};

bool is_filter_type(const DataType& t) {
    return t.kind == DataTypeKind::Bool || t.kind == DataTypeKind::Utf8 || t.kind == DataTypeKind::LargeUtf8;
}

// The label's native-filter property definitions, sorted by (name, type code, indexed, unique).
std::vector<const PropertyDef*> native_filter_schema(const LabelMap& labels, std::string_view label) {
    // The result points into `labels`, so the map must outlive it and stay unmodified while it is
    // in use.
    std::vector<const PropertyDef*> out;
    auto it = labels.find(label);
    if (it == labels.end()) return out;
    for (const PropertyDef& p : it->second.properties) {
        if (p.indexed && !p.unique && is_filter_type(p.data_type)) out.push_back(&p);
    }
    // The filter above admits just indexed, non-unique properties, so the last two keys are equal
    // for all entries and name and type code decide. Full ties keep declaration order, because the
    // sort is stable.
    korvel::stable_sort(out.begin(), out.end(), [](const PropertyDef* a, const PropertyDef* b) {
        return std::tuple(std::string_view(a->name), a->data_type.code(), a->indexed, a->unique) <
               std::tuple(std::string_view(b->name), b->data_type.code(), b->indexed, b->unique);
    });
    return out;
}

void feed_filter_schema(DigestFeed& f, const LabelMap& labels, std::string_view label) {
    const auto schema = native_filter_schema(labels, label);
    // A label missing from the schema and a label without filter properties both feed a count of
    // zero, so they lead to the same signature.
    f.u64(schema.size());
    for (const PropertyDef* p : schema) {
        f.text(p->name);
        f.u8(p->data_type.code());
        if (p->data_type.is_vector()) f.u32(p->data_type.dim);
        f.u8(p->indexed ? 1 : 0);
        f.u8(p->unique ? 1 : 0);
    }
}

void feed_head(DigestFeed& f, SearchIndexKind kind) {
    f.raw(kCatalogDomain);
    f.u16(kLayoutVersion);
    f.u8(static_cast<uint8_t>(kind));
}

std::string signature_text(const DigestFeed& f) {
    const blake3::Digest d = f.digest();
    return std::string(kSignaturePrefix) +
           hex::encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// Text head through the sorted, de-duplicated property list; both text forms start so.
void feed_text_head(DigestFeed& f, const TextIndexDescriptor& d) {
    feed_head(f, SearchIndexKind::Text);
    f.text(d.name);
    f.text(d.label);
    f.u16(kSectionMarker);
    // Sorting a copy makes the signature independent of declaration order and repeats: "b", "a",
    // "b" is fed as "a", "b". The sort has to precede std::unique, which drops only adjacent
    // equals.
    std::vector<std::string> props = d.properties;
    std::sort(props.begin(), props.end());
    props.erase(std::unique(props.begin(), props.end()), props.end());
    f.texts(props);
}

// Exactly one descriptor of the list has `name`.
template <class D>
const D* unique_by_name(const std::vector<D>& list, std::string_view name) {
    const D* found = nullptr;
    for (const D& d : list) {
        if (d.name != name) continue;
        // A second match makes the name ambiguous, and the caller gets the same null as for a
        // missing name.
        if (found) return nullptr;
        found = &d;
    }
    return found;
}

}  // namespace

// Hashes the build parameters as well as the identity, so changing r, l_build, alpha or
// quantization gives a new signature, just as renaming the index does. Changes to the label's
// filter properties count too, through the last section.
std::string vector_catalog_signature(const LabelMap& labels, const VectorIndexDescriptor& d) {
    DigestFeed f;
    feed_head(f, SearchIndexKind::Vector);
    f.text(d.name);
    f.text(d.label);
    f.text(d.property);
    f.u64(d.dim);
    f.u8(static_cast<uint8_t>(d.metric));
    f.u64(d.r);
    f.u64(d.l_build);
    // Hashed by bit pattern, so two values that compare equal but differ in bits, such as 0.0 and
    // -0.0, give different signatures.
    f.f32(d.alpha);
    f.u8(static_cast<uint8_t>(d.quantization));
    f.u16(kSectionMarker);
    feed_filter_schema(f, labels, d.label);
    return signature_text(f);
}

std::string text_catalog_signature(const TextIndexDescriptor& d) {
    DigestFeed f;
    feed_text_head(f, d);
    return signature_text(f);
}

std::optional<std::string> catalog_signature_for(const Manifest& manifest, SearchIndexKind kind,
                                                 std::string_view index_name) {
    if (kind == SearchIndexKind::Vector) {
        const auto* d = unique_by_name(manifest.vector_indexes, index_name);
        if (!d) return std::nullopt;
        return vector_catalog_signature(manifest.schema.labels, *d);
    }
    const auto* d = unique_by_name(manifest.text_indexes, index_name);
    if (!d) return std::nullopt;
    // This state form continues where text_catalog_signature stops: after the shared head come a
    // second marker and the filter schema. The two texts therefore differ for the same descriptor
    // and cannot be compared with each other.
    DigestFeed f;
    feed_text_head(f, *d);
    f.u16(kSectionMarker);
    feed_filter_schema(f, manifest.schema.labels, d->label);
    return signature_text(f);
}

std::string text_descriptor_json(const TextIndexDescriptor& d) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("name");
    w.string(d.name);
    w.key("label");
    w.string(d.label);
    w.key("properties");
    w.begin_array();
    // Properties keep their declared order and repeats here, whereas the signature sorts and
    // de-duplicates them. Two declarations with equal signatures can thus have different JSON.
    for (const auto& p : d.properties) w.string(p);
    w.end_array();
    w.end_object();
    return out;
}

std::string vector_descriptor_json(const LabelMap& labels, const VectorIndexDescriptor& d) {
    std::string out;
    json::Writer w(out);
    // The outer array has two elements: the descriptor object, then a list with one [name, type,
    // indexed, unique] array for each filter property. A label missing from the schema leaves that
    // second list empty.
    w.begin_array();
    w.begin_object();
    w.key("name");
    w.string(d.name);
    w.key("label");
    w.string(d.label);
    w.key("property");
    w.string(d.property);
    w.key("dim");
    w.u64(d.dim);
    w.key("metric");
    // The enum value is the index into the name table, so the order of the table has to follow the
    // enum; the same holds for quantization below.
    w.string(kMetricNames[static_cast<size_t>(d.metric)]);
    w.key("r");
    w.u64(d.r);
    w.key("l_build");
    w.u64(d.l_build);
    w.key("alpha");
    w.f32(d.alpha);
    w.key("quantization");
    w.string(kQuantizationNames[static_cast<size_t>(d.quantization)]);
    w.end_object();
    // Unlike the signature, unique properties count here, and the order is by name alone.
    std::vector<const PropertyDef*> props;
    if (auto it = labels.find(d.label); it != labels.end()) {
        for (const PropertyDef& p : it->second.properties) {
            if ((p.indexed || p.unique) && is_filter_type(p.data_type)) props.push_back(&p);
        }
    }
    // Stability matters because only names are compared: properties sharing a name stay in
    // declaration order, which keeps the text reproducible.
    korvel::stable_sort(props.begin(), props.end(),
                        [](const PropertyDef* a, const PropertyDef* b) { return a->name < b->name; });
    w.begin_array();
    for (const PropertyDef* p : props) {
        w.begin_array();
        w.string(p->name);
        p->data_type.serialize(w);
        w.boolean(p->indexed);
        w.boolean(p->unique);
        w.end_array();
    }
    w.end_array();
    w.end_array();
    return out;
}

uint64_t legacy_base_fingerprint(const SstDescriptor& d, SearchSegmentFormat format,
                                 std::span<const std::string> filter_properties) {
    DigestFeed f;
    f.raw(kFingerprintDomain);
    f.u16(kLayoutVersion);
    f.u8(static_cast<uint8_t>(format));
    // The id has a fixed size, so it needs no length prefix; the variable-length path further down
    // gets one.
    f.raw(std::string_view(reinterpret_cast<const char*>(d.id.data()), d.id.size()));
    f.u8(static_cast<uint8_t>(d.kind));
    f.text(d.path);
    f.u64(d.size_bytes);
    f.u64(d.row_count);
    f.raw(d.min_key.as_bytes());
    f.raw(d.max_key.as_bytes());
    f.u64(d.min_lsn);
    f.u64(d.max_lsn);
    // A tag byte precedes the statistics, 1 for text, 0 for vector and 255 for neither, so that
    // the numbers of one kind cannot be read as those of another.
    if (const auto* t = std::get_if<TextIndexStats>(&d.kind_specific.value)) {
        f.u8(1);
        f.u64(t->doc_count);
        f.u64(t->term_count);
        f.u64(t->total_len);
    } else if (const auto* v = std::get_if<VectorGraphStats>(&d.kind_specific.value)) {
        f.u8(0);
        f.u32(v->dim);
        f.text(v->metric);
        f.u64(v->point_count);
        f.u64(v->r);
        f.u64(v->l_build);
        f.f32(v->alpha);
        f.u32(v->entry_medoid);
    } else {
        f.u8(255);
    }
    // The list is fed as given, without sorting, so the same properties in another order give
    // another fingerprint. native_filter_properties supplies a sorted list without repeats.
    f.texts(filter_properties);
    const blake3::Digest digest = f.digest();
    // Keeps the first eight digest bytes, read as a little-endian number. A result of 0 becomes 1,
    // which leaves 0 free as a value no fingerprint can have.
    const uint64_t value = le::load_u64(reinterpret_cast<const char*>(digest.data()));
    return value == 0 ? 1 : value;
}

std::vector<std::string> native_filter_properties(const LabelMap& labels, std::string_view label) {
    std::vector<std::string> names;
    // A name can occur more than once when the label declares it with several type codes; sorting
    // by name first has put those entries side by side.
    for (const PropertyDef* p : native_filter_schema(labels, label)) names.push_back(p->name);
    // Already sorted by name; only repeats remain to go.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

const VectorIndexDescriptor* first_vector_index(const Manifest& manifest, std::string_view name) {
    for (const auto& d : manifest.vector_indexes) {
        if (d.name == name) return &d;
    }
    return nullptr;
}

const TextIndexDescriptor* first_text_index(const Manifest& manifest, std::string_view name) {
    for (const auto& d : manifest.text_indexes) {
        if (d.name == name) return &d;
    }
    return nullptr;
}

std::vector<SearchIndexBuildState> find_index_descriptor_signature(std::span<const SearchWorkItemKey> items,
                                                                   const Manifest& manifest, uint64_t max_node_lsn) {
    std::vector<SearchIndexBuildState> out;
    for (const auto& item : items) {
        if (item.excluded) continue;
        SearchIndexBuildState b;
        b.name = item.name;
        b.max_node_lsn = max_node_lsn;
        if (item.kind == SearchIndexKind::Text) {
            const auto* d = first_text_index(manifest, item.name);
            // An undeclared index is skipped without an error, so the result can be shorter than
            // `items`. Match records by kind and name, not by position.
            if (!d) continue;
            b.kind = SstKind::TextIndex;
            b.catalog_signature = text_catalog_signature(*d);
        } else {
            const auto* d = first_vector_index(manifest, item.name);
            if (!d) continue;
            b.kind = SstKind::VectorGraph;
            b.catalog_signature = vector_catalog_signature(manifest.schema.labels, *d);
        }
        out.push_back(std::move(b));
    }
    return out;
}

}  // namespace korvel::search_lsm
