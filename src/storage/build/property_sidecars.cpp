/*
 * Turns the declared properties of a node table into side-car objects that map property values
 * back to nodes. A collector filters each node's properties down to (ordinal, key, NodeId) pairs
 * and feeds them to an external sorter. Once all nodes are pushed, the writer consumes that
 * collector, groups the sorted stream by property and key, and sends each group to a paged builder
 * and, when enabled, a legacy spool. Each property's output is then sealed into uploads and a
 * descriptor. The ordinal ties the stages together: it indexes the collector's names and the
 * outputs alike, so the order of names must not change between them.
 */
#include "storage/build/property_sidecars.h"

#include <limits>
#include <optional>

#include "storage/build/flush_settings.h"
#include "storage/manifest/equality_index.h"
#include "storage/sst/paged_index/label_index.h"
#include "storage/sst/paged_index/paged_builder.h"
#include "storage/sst/paged_index/scratch_file.h"
#include "storage/unique_index/claimant.h"

#include "core/little_endian.h"

namespace korvel {

namespace {

// `required` is the total the refused write would have reached, so the complete object may need
// still more.
std::string legacy_limit_message(uint64_t required, uint64_t limit) {
    return "legacy property sidecar requires " + std::to_string(required) +
           " bytes, above KORVEL_LEGACY_PROPERTY_INDEX_MAX_BYTES=" + std::to_string(limit);
}

// The legacy object of one property, written in one pass with the count patched in at the end.
class LegacySpool {
public:
    static StorageResult<LegacySpool> create(std::optional<uint64_t> limit) {
        auto file = KORVEL_TRY(paged_index::ScratchFile::create());
        // A limit of 1 to 7 fails here because even the count does not fit; a limit of 0 turns the
        // legacy object off in collect() and never gets this far.
        if (limit && *limit < 8) return err(StorageError::precondition(legacy_limit_message(8, *limit)));
        LegacySpool s(std::move(file), limit);
        // Reserves the count that finish() overwrites. It bypasses append() because written_
        // already starts at 8, and counting these bytes again would break the length check at the
        // end.
        KORVEL_TRY(s.file_.append(std::string(8, '\0')));
        return s;
    }
    // Checked before writing: the total never passes u64 nor the limit.
    StorageResult<void> append(std::string_view piece) {
        // Compared by subtraction because written_ + piece.size() could itself wrap and slip under
        // the limit.
        if (written_ > std::numeric_limits<uint64_t>::max() - piece.size())
            return err(StorageError::invariant("legacy property map exceeds u64"));
        uint64_t total = written_ + piece.size();
        // Reaching the limit exactly is allowed: with a limit of 100 and 90 bytes written, a piece
        // of 10 passes and one of 11 is refused.
        if (limit_ && total > *limit_) return err(StorageError::precondition(legacy_limit_message(total, *limit_)));
        KORVEL_TRY(file_.append(piece));
        written_ = total;
        return {};
    }
    // The length prefix lets a key hold any bytes without a terminator; "abc" takes 11 bytes, 8
    // for the length and 3 for the text.
    StorageResult<void> append_key(std::string_view key) {
        std::string len;
        le::append_u64(len, key.size());
        KORVEL_TRY(append(len));
        return append(key);
    }
    // Call once after the whole value of an entry is appended, since this tally becomes the count
    // at the head of the object.
    StorageResult<void> entry_done() {
        if (entries_ == std::numeric_limits<uint64_t>::max())
            return err(StorageError::invariant("legacy property map entry count exceeds u64"));
        ++entries_;
        return {};
    }
    StorageResult<SpooledObject> finish() && {
        std::string count;
        le::append_u64(count, entries_);
        KORVEL_TRY(file_.write_at(0, count));
        uint64_t disk = KORVEL_TRY(file_.disk_length());
        // Patching the count overwrites bytes in place, so the file must still be exactly as long
        // as the bytes accounted for.
        if (disk != written_) return err(StorageError::invariant("legacy property map spool length changed"));
        KORVEL_TRY(file_.rewind());
        SpooledObject obj;
        obj.len = written_;
        obj.files.push_back(std::move(file_).release());
        return obj;
    }
    uint64_t size() const { return written_; }

private:
    LegacySpool(paged_index::ScratchFile file, std::optional<uint64_t> limit)
        : file_(std::move(file)), limit_(limit) {}
    paged_index::ScratchFile file_;
    std::optional<uint64_t> limit_;
    uint64_t written_ = 8;
    uint64_t entries_ = 0;
};

// One kept property while its entries stream in.
struct PropertyOutput {
    PagedIndexBuilder paged;
    // Empty when the legacy format is switched off.
    std::optional<LegacySpool> legacy;
    // Distinct keys written, not nodes: one equality key shared by three nodes counts once.
    uint64_t count = 0;
};

// The result of one property in a form both families can copy into their own descriptors. The main
// object is the legacy one if it exists, otherwise the paged one; `paged` is filled only when a
// paged index accompanies a legacy main object.
struct Written {
    std::string main_path;
    uint64_t main_size = 0;
    SidecarFormat format = SidecarFormat::PagedV1;
    std::optional<PagedPropertyIndexDescriptor> paged;
    bool unsupported = false;
    std::vector<FlushUpload> objects;
};

}  // namespace

// The writer side shared by both families: the sorted stream grouped by (ordinal, key).
struct SidecarWriter {
    // Streams the pairs, calling `emit` once per distinct (ordinal, key) with the group's value:
    // the greatest NodeId (unique) or every NodeId ascending (equality).
    static StorageResult<std::vector<PropertyOutput>> collect(SidecarCollector collector, bool unique) {
        auto limit = KORVEL_TRY(flush::legacy_index_max_bytes());
        // An absent limit means a legacy object of unbounded size; only an explicit 0 disables it.
        bool legacy_on = !(limit && *limit == 0);
        PagedIndexKind kind = unique ? PagedIndexKind::Unique : PagedIndexKind::Equality;
        std::vector<PropertyOutput> out;
        // One output per name, in the same order, so a pair's ordinal is directly its index in
        // `out`.
        for (size_t i = 0; i < collector.names_.size(); ++i) out.push_back(PropertyOutput{PagedIndexBuilder::spooled(kind), {}, 0});
        // Spools are opened before any pair is read, so a property without pairs still ends up
        // with a well-formed object whose count is 0.
        if (legacy_on)
            for (auto& p : out) p.legacy.emplace(KORVEL_TRY(LegacySpool::create(limit)));

        const std::string_view family = unique ? "unique" : "equality";
        ExternalSorterMerge merge = KORVEL_TRY(std::move(collector.sorter_).open_merge());
        std::optional<SecondaryIndexPair> pending;
        std::string value;
        // Writes the open group, so `pending` must be set. The formats expect ascending keys,
        // which holds because groups are emitted in stream order.
        auto emit = [&]() -> StorageResult<void> {
            PropertyOutput& p = out[pending->ordinal];
            if (unique) {
                KORVEL_TRY(p.paged.push_inline(pending->key, value));
                if (p.legacy) {
                    KORVEL_TRY(p.legacy->append_key(pending->key));
                    // No length goes before the value here: a unique entry is always a single
                    // 16-byte NodeId.
                    KORVEL_TRY(p.legacy->append(value));
                    KORVEL_TRY(p.legacy->entry_done());
                }
            } else {
                KORVEL_TRY(p.paged.push_external(pending->key, value));
                if (p.legacy) {
                    // Checked before the key is written, because the division below would silently
                    // drop a partial id.
                    if (value.size() % 16 != 0)
                        return err(StorageError::invariant("legacy equality posting is not NodeId-aligned"));
                    KORVEL_TRY(p.legacy->append_key(pending->key));
                    std::string n;
                    // The legacy format stores nodes rather than bytes: a 48-byte posting is
                    // written with a count of 3.
                    le::append_u64(n, value.size() / 16);
                    KORVEL_TRY(p.legacy->append(n));
                    KORVEL_TRY(p.legacy->append(value));
                    KORVEL_TRY(p.legacy->entry_done());
                }
            }
            if (p.count == std::numeric_limits<uint64_t>::max())
                return err(StorageError::invariant(unique ? "unique-index count exceeds u64"
                                                          : "equality distinct-value count exceeds u64"));
            ++p.count;
            return {};
        };
        // Bounded by the pairs pushed: each step consumes one.
        while (true) {
            auto next = KORVEL_TRY(ExternalSorter::next(merge));
            if (!next) break;
            // The ordinal has been through scratch storage and is about to index `out`, which does
            // no bounds check of its own.
            if (next->ordinal >= out.size())
                return err(StorageError::invariant(std::string(family) + "-index scratch property ordinal is out of range"));
            std::string_view id = next->node_id.as_bytes();
            // Comparing with the previous pair is enough, since sorting puts equal (ordinal, key)
            // pairs next to each other.
            if (pending && pending->ordinal == next->ordinal && pending->key == next->key) {
                if (unique) {
                    // Ids arrive ascending within a group, so overwriting leaves the greatest. For
                    // one key with nodes 1, 4 and 9, unique keeps 9 while equality keeps all
                    // three.
                    value.assign(id);
                } else {
                    // Postings are 32-bit lengths in the paged format.
                    if (value.size() + 16 >= (uint64_t{1} << 32))
                        return err(StorageError::precondition("one equality posting exceeds the 4 GiB PagedV2 wire limit"));
                    // The largest posting that gets through is 2^32 - 16 bytes, or 268435455
                    // nodes.
                    value.append(id);
                }
                continue;
            }
            // A new key or ordinal closes the previous group, which has to be written before
            // `pending` and `value` are reused.
            if (pending) KORVEL_TRY(emit());
            pending = std::move(*next);
            value.assign(id);
        }
        // The last group has no successor to close it; with an empty stream there is nothing
        // pending.
        if (pending) KORVEL_TRY(emit());
        return out;
    }

    // Finishes one property's objects; none when nothing is to be written.
    static StorageResult<std::optional<Written>> finish(PropertyOutput p, const NamespacePaths& paths, uint32_t level,
                                                        const std::string& stem) {
        Written w;
        // An oversize paged index is left out and only flagged, so the property can still be
        // served by its legacy object if there is one.
        w.unsupported = p.paged.oversize();
        std::optional<FlushUpload> paged_obj;
        if (!w.unsupported) {
            PagedIndexParts parts = KORVEL_TRY(std::move(p.paged).finish_spooled_parts());
            std::string name = stem + ".pidx";
            // total_len is read here because the next statement moves `parts` away.
            w.paged = PagedPropertyIndexDescriptor{sst_level_path(level, name), parts.total_len};
            paged_obj = FlushUpload{paths.sst_path(level, name), std::move(parts).into_object()};
        }
        if (p.legacy) {
            std::string name = stem + ".bin";
            w.main_path = sst_level_path(level, name);
            w.main_size = p.legacy->size();
            w.format = SidecarFormat::Legacy;
            w.objects.push_back(FlushUpload{paths.sst_path(level, name), KORVEL_TRY(std::move(*p.legacy).finish())});
            if (paged_obj) w.objects.push_back(std::move(*paged_obj));
        } else {
            // Neither format is available, so the property gets no descriptor at all.
            if (!paged_obj) return std::optional<Written>();
            w.main_path = w.paged->path;
            w.main_size = w.paged->size_bytes;
            w.format = SidecarFormat::PagedV1;
            // The paged index is the main object here, so its descriptor is cleared once path and
            // size are copied; otherwise the same object would be listed twice.
            w.paged.reset();
            w.objects.push_back(std::move(*paged_obj));
        }
        return std::optional<Written>(std::move(w));
    }
};

StorageResult<SidecarCollector> SidecarCollector::create(Family family, const std::vector<PropertyDef>& declared) {
    std::vector<std::string> names;
    for (const auto& p : declared) {
        // The families are filtered independently, so a string property that is both unique and
        // indexed is kept by a collector of either kind.
        bool keep = family == Family::Unique ? p.unique : (p.indexed && has_equality_index(p.data_type));
        if (keep) names.push_back(p.name);
    }
    // push_node() narrows the index to 32 bits, so a larger count would make ordinals collide.
    if (names.size() > std::numeric_limits<uint32_t>::max())
        return err(StorageError::invariant(family == Family::Unique ? "unique property count exceeds u32"
                                                                    : "equality property count exceeds u32"));
    uint64_t budget = KORVEL_TRY(flush::sidecar_sort_memory_bytes());
    return SidecarCollector(family, std::move(names), budget);
}

StorageResult<void> SidecarCollector::push_node(const NodeId& id, const PropertyMap& properties) {
    for (size_t i = 0; i < names_.size(); ++i) {
        auto it = properties.find(names_[i]);
        if (it == properties.end()) continue;
        const Value& v = it->second;
        std::optional<std::string> key;
        // The value's actual kind decides, not the declared type; a value of another kind is
        // skipped without an error, just like a missing property.
        if (family_ == Family::Unique) {
            if (const auto* s = v.get_if<std::string>()) key = *s;
        } else if (v.kind() == Value::Kind::Bool || v.kind() == Value::Kind::Str) {
            key = equality_key(v);
        }
        if (key) KORVEL_TRY(sorter_.push(static_cast<uint32_t>(i), *key, id));
    }
    return {};
}

namespace flush {

std::vector<PropertyDef> sidecar_properties(const Schema& schema) {
    // Keyed by name, which merges labels sharing a property and fixes the ascending order that
    // later becomes the ordinals.
    std::map<std::string, PropertyDef> by_name;
    for (const auto& [label_name, label] : schema.labels) {
        for (const auto& p : label.properties) {
            if (!p.unique && !p.indexed) continue;
            auto it = by_name.find(p.name);
            if (it == by_name.end()) {
                by_name.emplace(p.name, p);
            } else if (has_equality_index(p.data_type) && !has_equality_index(it->second.data_type)) {
                // For example, if label A declares `code` as a unique integer and label B as an
                // indexed Utf8, the result is B's definition, indexed and not unique.
                PropertyDef replaced = p;
                replaced.indexed = true;
                replaced.unique = false;
                it->second = std::move(replaced);
            }
        }
    }
    std::vector<PropertyDef> out;
    for (auto& [name, p] : by_name) out.push_back(std::move(p));
    return out;
}

namespace {
// The extension differs per family, "idx" or "eqidx", so a property present in both gets distinct
// object names; finish() adds ".pidx" or ".bin".
std::string stem(const uuid::Bytes& id, const std::string& scope, std::string_view ext, const std::string& property) {
    return uuid::to_string(id) + "-nodes-" + scope + "." + std::string(ext) + "_" + property;
}
}  // namespace

StorageResult<std::vector<WrittenUniqueSidecar>> write_unique_sidecars(SidecarCollector collector, const NamespacePaths& paths,
                                                                uint32_t level, const uuid::Bytes& sst_uuid,
                                                                const std::string& scope) {
    // Copied first because the collector is moved into collect(), and the names are still needed
    // for descriptors.
    std::vector<std::string> names = collector.names();
    auto outputs = KORVEL_TRY(SidecarWriter::collect(std::move(collector), true));
    std::vector<WrittenUniqueSidecar> result;
    for (size_t i = 0; i < outputs.size(); ++i) {
        uint64_t count = outputs[i].count;
        if (count == 0) continue;  // dropping the output closes its spool files
        auto w = KORVEL_TRY(SidecarWriter::finish(std::move(outputs[i]), paths, level, stem(sst_uuid, scope, "idx", names[i])));
        if (!w) continue;
        UniquePropertyIndexDescriptor d{names[i], w->main_path, w->main_size, count, w->format, w->paged, w->unsupported};
        result.push_back(WrittenUniqueSidecar{std::move(d), std::move(w->objects)});
    }
    return result;
}

StorageResult<std::vector<WrittenEqualitySidecar>> write_equality_sidecars(SidecarCollector collector,
                                                                    const NamespacePaths& paths, uint32_t level,
                                                                    const uuid::Bytes& sst_uuid,
                                                                    const std::string& scope) {
    std::vector<std::string> names = collector.names();
    auto outputs = KORVEL_TRY(SidecarWriter::collect(std::move(collector), false));
    std::vector<WrittenEqualitySidecar> result;
    for (size_t i = 0; i < outputs.size(); ++i) {
        // A count of 0 is not skipped as it is for unique properties, so an indexed property
        // without values still gets a descriptor over empty objects.
        uint64_t count = outputs[i].count;
        auto w = KORVEL_TRY(SidecarWriter::finish(std::move(outputs[i]), paths, level, stem(sst_uuid, scope, "eqidx", names[i])));
        if (!w) continue;
        EqualityIndexDescriptor d{names[i], w->main_path, w->main_size, count, EqualityKeyEncoding::ScalarV1,
                                  true, w->format, w->paged, w->unsupported};
        result.push_back(WrittenEqualitySidecar{std::move(d), std::move(w->objects)});
    }
    return result;
}

}  // namespace flush
}  // namespace korvel
