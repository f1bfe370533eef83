#include "storage/sst/nodes/node_rows.h"

#include <arrow/array.h>
#include <arrow/array/concatenate.h>
#include <arrow/builder.h>
#include <arrow/memory_pool.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "core/json/json_writer.h"
#include "core/quantize.h"
#include "core/query_deadline.h"
#include "core/text.h"
#include "core/write_records.h"
#include "core/runtime/fetch_pool.h"
#include "core/runtime/threads.h"

namespace korvel::flush {
namespace {

using K = DataType::Kind;

StorageError invariant(std::string m) { return StorageError::invariant(m); }

// A double in plain decimal without exponent, as "1000000000000000000000000000000000000000".
std::string plain_f64(double v) {
    if (!std::isfinite(v)) return debug_float(v);
    ShortestDecimal d = shortest_decimal(v);
    std::string out = d.negative ? "-" : "";
    append_plain_decimal(out, d);
    if (out.size() > 2 && out.compare(out.size() - 2, 2, ".0") == 0) out.resize(out.size() - 2);
    return out;
}

StorageError type_mismatch(const PropertyDef& p, const Value& v) {
    return invariant("property '" + p.name + "' value " + v.debug() +
                     " does not match declared type " + std::string(p.data_type.name()));
}

arrow::Status append_int8_vector(arrow::FixedSizeBinaryBuilder& b, const std::vector<int8_t>& codes,
                                 float scale) {
    std::string bytes(4 + codes.size(), '\0');
    std::memcpy(bytes.data(), &scale, 4);
    if (!codes.empty()) std::memcpy(bytes.data() + 4, codes.data(), codes.size());
    return b.Append(bytes);
}

// Appends one non-null declared value to its column builder: the builder's status, for the
// caller to name the column with, or the value's refusal.
StorageResult<arrow::Status> append_declared(arrow::ArrayBuilder& builder, const PropertyDef& p,
                                             const Value& v) {
    const std::string& name = p.name;
    auto ok = [](arrow::Status st) -> StorageResult<arrow::Status> { return st; };
    switch (p.data_type.kind) {
        case K::Bool:
            if (auto* b = v.get_if<bool>()) return ok(static_cast<arrow::BooleanBuilder&>(builder).Append(*b));
            break;
        case K::Int32:
            if (auto* i = v.get_if<int64_t>()) {
                if (*i < std::numeric_limits<int32_t>::min() || *i > std::numeric_limits<int32_t>::max())
                    return err(invariant("property '" + name + "' i64=" + std::to_string(*i) +
                                         " does not fit Int32"));
                return ok(static_cast<arrow::Int32Builder&>(builder).Append(static_cast<int32_t>(*i)));
            }
            break;
        case K::Int64:
            if (auto* i = v.get_if<int64_t>()) return ok(static_cast<arrow::Int64Builder&>(builder).Append(*i));
            break;
        case K::Float32:
            if (auto* f = v.get_if<double>()) {
                float narrowed = static_cast<float>(*f);
                if (std::isfinite(*f) && std::isinf(narrowed))
                    return err(invariant("property '" + name + "' f64=" + plain_f64(*f) +
                                         " overflows Float32"));
                return ok(static_cast<arrow::FloatBuilder&>(builder).Append(narrowed));
            }
            break;
        case K::Float64:
            if (auto* f = v.get_if<double>()) return ok(static_cast<arrow::DoubleBuilder&>(builder).Append(*f));
            break;
        case K::Utf8:
        case K::Json:
            if (p.data_type.kind == K::Json) {
                std::string text;
                v.serialize(text);
                return ok(static_cast<arrow::StringBuilder&>(builder).Append(text));
            }
            if (auto* s = v.get_if<std::string>()) return ok(static_cast<arrow::StringBuilder&>(builder).Append(*s));
            break;
        case K::LargeUtf8:
            if (auto* s = v.get_if<std::string>())
                return ok(static_cast<arrow::LargeStringBuilder&>(builder).Append(*s));
            break;
        case K::Binary:
            if (auto* s = v.get_if<ByteString>())
                return ok(static_cast<arrow::BinaryBuilder&>(builder).Append(s->bytes));
            break;
        case K::Date32: {
            auto& b = static_cast<arrow::Date32Builder&>(builder);
            if (auto* d = v.get_if<DateDays>()) return ok(b.Append(d->days));
            if (auto* i = v.get_if<int64_t>()) {
                if (*i < std::numeric_limits<int32_t>::min() || *i > std::numeric_limits<int32_t>::max())
                    return err(invariant("property '" + name + "' date i64=" + std::to_string(*i) +
                                         " does not fit i32"));
                return ok(b.Append(static_cast<int32_t>(*i)));
            }
            break;
        }
        case K::TimestampMicrosUtc: {
            auto& b = static_cast<arrow::TimestampBuilder&>(builder);
            if (auto* t = v.get_if<DateTimeMicros>()) return ok(b.Append(t->micros));
            if (auto* i = v.get_if<int64_t>()) return ok(b.Append(*i));
            break;
        }
        case K::FloatVector:
            if (auto* vec = v.get_if<std::vector<float>>()) {
                if (vec->size() != p.data_type.dim)
                    return err(invariant("property '" + name + "' float vector dim=" +
                                         std::to_string(vec->size()) + " != declared " +
                                         std::to_string(p.data_type.dim)));
                auto& b = static_cast<arrow::FixedSizeListBuilder&>(builder);
                arrow::Status st = b.Append();
                if (st.ok() && !vec->empty())
                    st = static_cast<arrow::FloatBuilder*>(b.value_builder())
                             ->AppendValues(vec->data(), static_cast<int64_t>(vec->size()));
                return ok(st);
            }
            break;
        case K::Int8Vector: {
            auto& b = static_cast<arrow::FixedSizeBinaryBuilder&>(builder);
            arrow::Status st;
            if (auto* vec = v.get_if<std::vector<float>>()) {
                if (vec->size() != p.data_type.dim)
                    return err(invariant("property '" + name + "' vector dim=" +
                                         std::to_string(vec->size()) + " != declared int8 vector " +
                                         std::to_string(p.data_type.dim)));
                QuantizedI8 q = quantize_i8(*vec);
                st = append_int8_vector(b, q.codes, q.scale);
            } else if (auto* q = v.get_if<Int8Vector>()) {
                if (q->codes.size() != p.data_type.dim)
                    return err(invariant("property '" + name + "' int8 vector dim=" +
                                         std::to_string(q->codes.size()) + " != declared " +
                                         std::to_string(p.data_type.dim)));
                st = append_int8_vector(b, q->codes, q->scale);
            } else {
                break;
            }
            return ok(std::move(st));
        }
    }
    return err(type_mismatch(p, v));
}

// Node batches are built and dropped every few thousand rows. The system allocator hands a dropped
// batch's memory to the next one, where the default pool gives it back and faults fresh (often
// huge) zeroed pages in for every batch.
arrow::MemoryPool* batch_pool() { return arrow::system_memory_pool(); }

StorageError build_error(const arrow::Status& st) {
    return StorageError::invariant("node batch build: " + st.ToString());
}

// One record's contents as the column builders take them, kept from row to row so that its
// buffers are reused.
struct RecordScratch {
    std::vector<Value> values;         // declared values read by ScratchSink
    std::vector<const Value*> found;   // per declared property, its value or null
    std::vector<uint32_t> labels;
    uint64_t schema_version = 0;
    std::string overflow;              // the undeclared properties as one JSON object
    bool any_overflow = false;
};

// Declared property indexes in name order, beside which a record's names are walked.
std::vector<size_t> by_name_order(const std::vector<PropertyDef>& properties) {
    std::vector<size_t> by_name(properties.size());
    for (size_t i = 0; i < by_name.size(); ++i) by_name[i] = i;
    std::sort(by_name.begin(), by_name.end(),
              [&](size_t a, size_t b) { return properties[a].name < properties[b].name; });
    return by_name;
}

// Byte order of two short names, inline: a record compares each of its names with a few
// declared ones.
int compare_names(std::string_view a, std::string_view b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return static_cast<uint8_t>(a[i]) < static_cast<uint8_t>(b[i]) ? -1 : 1;
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// Walks `name` (ascending from call to call) beside the declared names from `d`: marks every
// declared property of that name with `value` and returns true, or returns false for an
// undeclared name.
bool mark_declared(const std::vector<PropertyDef>& properties, const std::vector<size_t>& by_name, size_t& d,
                   std::string_view name, const Value* value, RecordScratch& s) {
    const size_t np = by_name.size();
    while (d < np && compare_names(properties[by_name[d]].name, name) < 0) ++d;
    bool declared = false;
    for (; d < np && compare_names(properties[by_name[d]].name, name) == 0; ++d) {
        s.found[by_name[d]] = value;
        declared = true;
    }
    return declared;
}

void append_overflow(RecordScratch& s, std::string_view name, const Value& value) {
    s.overflow.push_back(s.any_overflow ? ',' : '{');
    s.any_overflow = true;
    json::append_string(s.overflow, name);
    s.overflow.push_back(':');
    value.serialize(s.overflow);
}

void reset(RecordScratch& s) {
    std::fill(s.found.begin(), s.found.end(), nullptr);
    s.labels.clear();
    s.schema_version = 0;
    s.overflow.clear();
    s.any_overflow = false;
}

// Takes a record in the writer's own layout straight into `s` (read_written_node_record):
// a declared name keeps its value in the next slot, any other goes to the overflow text.
// Skipping the property map and the record object is most of what converting a row costs.
class ScratchSink final : public WrittenRecordSink {
public:
    ScratchSink(const std::vector<PropertyDef>& properties, const std::vector<size_t>& by_name, RecordScratch& s)
        : properties_(properties), by_name_(by_name), s_(s) {}
    Value* slot() override { return next_ == s_.values.size() ? nullptr : &s_.values[next_]; }
    bool property(std::string_view name, Value& value) override {
        if (mark_declared(properties_, by_name_, declared_, name, &value, s_)) ++next_;
        else append_overflow(s_, name, value);
        return true;
    }

private:
    const std::vector<PropertyDef>& properties_;
    const std::vector<size_t>& by_name_;
    RecordScratch& s_;
    size_t declared_ = 0, next_ = 0;
};

// Names the table a batch is built for in every builder failure.
// Rows decoded between two cancellation checks (a few milliseconds of work).
constexpr size_t kRowsPerCheck = 2048;

struct BatchTarget {
    std::string_view table;  // the label; empty for a table bound to no label
    arrow::MemoryPool* pool;
};

StorageError column_error(const BatchTarget& t, const std::string& column, const arrow::Status& st) {
    const std::string table = t.table.empty() ? "the node table without a label"
                                              : "node table `" + std::string(t.table) + "`";
    return StorageError::invariant("node batch build of " + table + ", column `" + column + "`: " + st.ToString());
}

// The columns of rows [from, to), in schema order. Every builder status is checked: the
// unchecked appends below rely on the reservations having succeeded.
StorageResult<arrow::ArrayVector> build_columns(const std::shared_ptr<arrow::Schema>& schema,
                                                const std::vector<PropertyDef>& properties,
                                                const std::vector<NodeSstRow>& all_rows, size_t from,
                                                size_t to, const BatchTarget& target) {
    const int64_t n = static_cast<int64_t>(to - from);
    const size_t np = properties.size();
    arrow::MemoryPool* pool = target.pool;
    arrow::FixedSizeBinaryBuilder ids(arrow::fixed_size_binary(16), pool);
    arrow::BooleanBuilder tombstones(pool);
    arrow::UInt64Builder lsns(pool);
    arrow::ListBuilder labels(pool, std::make_shared<arrow::UInt32Builder>(pool),
                              schema->field(3)->type());
    auto* label_items = static_cast<arrow::UInt32Builder*>(labels.value_builder());
    std::vector<std::unique_ptr<arrow::ArrayBuilder>> props(np);
    arrow::StringBuilder overflow(pool);
    arrow::UInt64Builder versions(pool);
    // Schema positions: id, tombstone, LSN, labels, the declared properties, overflow, version.
    const auto column = [&](size_t i) { return schema->field(static_cast<int>(i))->name(); };
    const size_t overflow_at = 4 + np, versions_at = 5 + np;
#define KORVEL_BUILD_OK(expr, at)                                                 \
    do {                                                                          \
        const arrow::Status st_ = (expr);                                         \
        if (!st_.ok()) return err(column_error(target, column(at), st_));         \
    } while (false)
    for (size_t i = 0; i < np; ++i) {
        auto made = arrow::MakeBuilder(schema->field(4 + static_cast<int>(i))->type(), pool);
        if (!made.ok()) return err(column_error(target, column(4 + i), made.status()));
        props[i] = std::move(*made);
        KORVEL_BUILD_OK(props[i]->Reserve(n), 4 + i);
    }
    KORVEL_BUILD_OK(ids.Reserve(n), 0);
    KORVEL_BUILD_OK(tombstones.Reserve(n), 1);
    KORVEL_BUILD_OK(lsns.Reserve(n), 2);
    KORVEL_BUILD_OK(labels.Reserve(n), 3);
    KORVEL_BUILD_OK(overflow.Reserve(n), overflow_at);
    KORVEL_BUILD_OK(versions.Reserve(n), versions_at);

    const std::vector<size_t> by_name = by_name_order(properties);
    RecordScratch s;
    // Each declared name takes one slot and an undeclared value borrows the next: never more than
    // np + 1, so the slots that `found` points at never move.
    s.values.resize(np + 1);
    s.found.resize(np);
    for (size_t r = from; r < to; ++r) {
        // A large batch decodes for a while: a cancel is seen every few thousand rows.
        if ((r - from) % kRowsPerCheck == 0) KORVEL_TRY(query_deadline::check());
        const NodeSstRow& row = all_rows[r];
        KORVEL_BUILD_OK(ids.Append(row.node_id.bytes.data()), 0);
        lsns.UnsafeAppend(row.lsn);
        if (!row.payload) {
            tombstones.UnsafeAppend(true);
            KORVEL_BUILD_OK(labels.Append(), 3);
            for (size_t i = 0; i < np; ++i) KORVEL_BUILD_OK(props[i]->AppendNull(), 4 + i);
            KORVEL_BUILD_OK(overflow.AppendNull(), overflow_at);
            versions.UnsafeAppend(0);
            continue;
        }
        reset(s);
        // The general decoder reads what the direct pass leaves: other layouts and bad records.
        std::optional<NodeWriteRecord> rec;
        ScratchSink sink(properties, by_name, s);
        if (!read_written_node_record(*row.payload, sink, s.schema_version, s.labels)) {
            reset(s);
            auto decoded = NodeWriteRecord::from_json(*row.payload);
            if (!decoded) return err(StorageError(std::move(decoded).error()));
            rec = std::move(*decoded);
            s.labels = rec->labels;
            s.schema_version = rec->schema_version;
            // One walk over the map, beside the declared names in the same order, finds the
            // declared values and writes the undeclared ones in the map's byte order.
            size_t d = 0;
            for (const auto& [name, value] : rec->properties)
                if (!mark_declared(properties, by_name, d, name, &value, s)) append_overflow(s, name, value);
        }
        tombstones.UnsafeAppend(false);
        KORVEL_BUILD_OK(labels.Append(), 3);
        if (!s.labels.empty()) {
            KORVEL_BUILD_OK(label_items->AppendValues(s.labels.data(), static_cast<int64_t>(s.labels.size())), 3);
        }
        for (size_t i = 0; i < np; ++i) {
            if (!s.found[i] || s.found[i]->is_null()) {
                KORVEL_BUILD_OK(props[i]->AppendNull(), 4 + i);
                continue;
            }
            auto appended = append_declared(*props[i], properties[i], *s.found[i]);
            if (!appended) return err(std::move(appended).error());
            KORVEL_BUILD_OK(*appended, 4 + i);
        }
        if (s.any_overflow) {
            s.overflow.push_back('}');
            KORVEL_BUILD_OK(overflow.Append(s.overflow), overflow_at);
        } else {
            KORVEL_BUILD_OK(overflow.AppendNull(), overflow_at);
        }
        versions.UnsafeAppend(s.schema_version);
    }
#undef KORVEL_BUILD_OK

    std::vector<arrow::ArrayBuilder*> builders{&ids, &tombstones, &lsns, &labels};
    for (auto& b : props) builders.push_back(b.get());
    builders.push_back(&overflow);
    builders.push_back(&versions);
    arrow::ArrayVector arrays;
    arrays.reserve(builders.size());
    for (size_t i = 0; i < builders.size(); ++i) {
        std::shared_ptr<arrow::Array> a;
        const arrow::Status st = builders[i]->Finish(&a);
        if (!st.ok()) return err(column_error(target, column(i), st));
        arrays.push_back(std::move(a));
    }
    return arrays;
}

}  // namespace

StorageResult<std::shared_ptr<arrow::RecordBatch>> node_rows_to_batch(
    const std::shared_ptr<arrow::Schema>& schema, const std::vector<PropertyDef>& properties,
    const std::vector<NodeSstRow>& rows, std::string_view table, arrow::MemoryPool* pool) {
    const BatchTarget target{table, pool != nullptr ? pool : batch_pool()};
    const size_t np = properties.size();
    if (schema->num_fields() != static_cast<int>(np) + 6)
        return err(StorageError::invariant("node batch build: schema has " +
                                           std::to_string(schema->num_fields()) + " fields for " +
                                           std::to_string(np) + " properties"));

    // Decoding the record JSON is most of the conversion's cost, so a large batch is converted
    // in contiguous slices on the shared pool's threads, each decoding and freeing its own
    // records; the slices' columns are then joined in row order, and the first failing slice (so
    // the first failing row) decides the error. Threads that live across batches keep their
    // allocator's memory warm, where threads started per batch would fault fresh pages in.
    constexpr size_t kRowsPerThread = 4096;
    constexpr size_t kMaxThreads = 4;
    size_t slices = std::min({kMaxThreads, rows.size() / kRowsPerThread,
                              hardware_threads()});
    slices = std::max<size_t>(slices, 1);
    const size_t per = (rows.size() + slices - 1) / slices;
    std::vector<std::optional<StorageResult<arrow::ArrayVector>>> parts(slices);
    // The slices check the caller's cancellation and deadline, wherever they run.
    const query_deadline::Limits limits = query_deadline::installed();
    FetchPool::shared().run(slices, slices, [&](size_t s) {
        const query_deadline::Scope scope(limits);
        const size_t from = std::min(rows.size(), s * per), to = std::min(rows.size(), from + per);
        try {
            parts[s].emplace(build_columns(schema, properties, rows, from, to, target));
        } catch (const std::exception& e) {
            parts[s].emplace(err(StorageError::invariant(std::string("node batch build: ") + e.what())));
        } catch (...) {
            parts[s].emplace(err(StorageError::invariant("node batch build: unknown failure")));
        }
        return true;
    });

    arrow::ArrayVector arrays;
    for (auto& part : parts)
        if (!*part) return err(std::move(*part).error());
    if (slices == 1) {
        arrays = std::move(**parts[0]);
    } else {
        for (int c = 0; c < schema->num_fields(); ++c) {
            arrow::ArrayVector pieces;
            for (auto& part : parts) pieces.push_back((**part)[static_cast<size_t>(c)]);
            auto joined = arrow::Concatenate(pieces, target.pool);
            if (!joined.ok()) return err(column_error(target, schema->field(c)->name(), joined.status()));
            arrays.push_back(std::move(*joined));
        }
    }
    for (int i = 0; i < schema->num_fields(); ++i)
        if (!arrays[i]->type()->Equals(*schema->field(i)->type()))
            return err(build_error(arrow::Status::TypeError("column ", schema->field(i)->name(), " built as ",
                                                            arrays[i]->type()->ToString(), ", schema says ",
                                                            schema->field(i)->type()->ToString())));
    return arrow::RecordBatch::Make(schema, static_cast<int64_t>(rows.size()), std::move(arrays));
}

}  // namespace korvel::flush
