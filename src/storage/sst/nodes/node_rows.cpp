#include "storage/sst/nodes/node_rows.h"

#include <arrow/array.h>
#include <arrow/array/concatenate.h>
#include <arrow/builder.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>

#include "core/json/json_writer.h"
#include "core/quantize.h"
#include "core/text.h"
#include "core/write_records.h"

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

// Appends one non-null declared value to its column builder, or refuses it.
StorageResult<void> append_declared(arrow::ArrayBuilder& builder, const PropertyDef& p,
                                    const Value& v) {
    const std::string& name = p.name;
    auto ok = [](const arrow::Status& st) -> StorageResult<void> {
        if (st.ok()) return {};
        return err(invariant("node batch build: " + st.ToString()));
    };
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
            if (!st.ok()) return err(invariant("int8 vector append for '" + name + "': " + st.message()));
            return {};
        }
    }
    return err(type_mismatch(p, v));
}


StorageError build_error(const arrow::Status& st) {
    return StorageError::invariant("node batch build: " + st.ToString());
}

// The columns of rows [from, to), in schema order.
StorageResult<arrow::ArrayVector> build_columns(const std::shared_ptr<arrow::Schema>& schema,
                                                const std::vector<PropertyDef>& properties,
                                                const std::vector<NodeSstRow>& all_rows, size_t from,
                                                size_t to) {
    const int64_t n = static_cast<int64_t>(to - from);
    const size_t np = properties.size();
    arrow::FixedSizeBinaryBuilder ids(arrow::fixed_size_binary(16));
    arrow::BooleanBuilder tombstones;
    arrow::UInt64Builder lsns;
    arrow::ListBuilder labels(arrow::default_memory_pool(), std::make_shared<arrow::UInt32Builder>(),
                              schema->field(3)->type());
    auto* label_items = static_cast<arrow::UInt32Builder*>(labels.value_builder());
    std::vector<std::unique_ptr<arrow::ArrayBuilder>> props(np);
    for (size_t i = 0; i < np; ++i) {
        auto made = arrow::MakeBuilder(schema->field(4 + static_cast<int>(i))->type());
        if (!made.ok()) return err(build_error(made.status()));
        props[i] = std::move(*made);
        (void)props[i]->Reserve(n);
    }
    arrow::StringBuilder overflow;
    arrow::UInt64Builder versions;
    (void)ids.Reserve(n);
    (void)tombstones.Reserve(n);
    (void)lsns.Reserve(n);
    (void)labels.Reserve(n);
    (void)overflow.Reserve(n);
    (void)versions.Reserve(n);

    std::vector<size_t> by_name(np);
    for (size_t i = 0; i < np; ++i) by_name[i] = i;
    std::sort(by_name.begin(), by_name.end(),
              [&](size_t a, size_t b) { return properties[a].name < properties[b].name; });
    std::vector<const Value*> found(np);
    std::string text;
    for (size_t r = from; r < to; ++r) {
        const NodeSstRow& row = all_rows[r];
        (void)ids.Append(row.node_id.bytes.data());
        lsns.UnsafeAppend(row.lsn);
        if (!row.payload) {
            tombstones.UnsafeAppend(true);
            (void)labels.Append();
            for (auto& b : props) (void)b->AppendNull();
            (void)overflow.AppendNull();
            versions.UnsafeAppend(0);
            continue;
        }
        // Each record is decoded, copied into the builders and dropped before the next, so its
        // allocations are reused row after row.
        auto rec = NodeWriteRecord::from_json(*row.payload);
        if (!rec) return err(StorageError(std::move(rec).error()));
        tombstones.UnsafeAppend(false);
        (void)labels.Append();
        if (!rec->labels.empty()) {
            arrow::Status st = label_items->AppendValues(rec->labels.data(),
                                                         static_cast<int64_t>(rec->labels.size()));
            if (!st.ok()) return err(build_error(st));
        }
        // One walk over the map, beside the declared names in the same order, finds the declared
        // values and writes the undeclared ones, in the map's byte order, as one compact JSON
        // object.
        std::fill(found.begin(), found.end(), nullptr);
        text.clear();
        bool any = false;
        size_t d = 0;
        for (const auto& [name, value] : rec->properties) {
            while (d < np && properties[by_name[d]].name < name) ++d;
            bool declared = false;
            for (; d < np && properties[by_name[d]].name == name; ++d) {
                found[by_name[d]] = &value;
                declared = true;
            }
            if (declared) continue;
            text.push_back(any ? ',' : '{');
            any = true;
            json::append_string(text, name);
            text.push_back(':');
            value.serialize(text);
        }
        for (size_t i = 0; i < np; ++i) {
            if (!found[i] || found[i]->is_null()) {
                (void)props[i]->AppendNull();
                continue;
            }
            auto appended = append_declared(*props[i], properties[i], *found[i]);
            if (!appended) return err(std::move(appended).error());
        }
        if (any) {
            text.push_back('}');
            arrow::Status st = overflow.Append(text);
            if (!st.ok()) return err(build_error(st));
        } else {
            (void)overflow.AppendNull();
        }
        versions.UnsafeAppend(rec->schema_version);
    }

    arrow::ArrayVector arrays;
    arrays.reserve(np + 6);
    auto finish = [&](arrow::ArrayBuilder& b) -> arrow::Status {
        std::shared_ptr<arrow::Array> a;
        ARROW_RETURN_NOT_OK(b.Finish(&a));
        arrays.push_back(std::move(a));
        return arrow::Status::OK();
    };
    arrow::Status st = finish(ids);
    if (st.ok()) st = finish(tombstones);
    if (st.ok()) st = finish(lsns);
    if (st.ok()) st = finish(labels);
    for (size_t i = 0; st.ok() && i < np; ++i) st = finish(*props[i]);
    if (st.ok()) st = finish(overflow);
    if (st.ok()) st = finish(versions);
    if (!st.ok()) return err(build_error(st));
    return arrays;
}

}  // namespace

StorageResult<std::shared_ptr<arrow::RecordBatch>> node_rows_to_batch(
    const std::shared_ptr<arrow::Schema>& schema, const std::vector<PropertyDef>& properties,
    const std::vector<NodeSstRow>& rows) {
    const size_t np = properties.size();
    if (schema->num_fields() != static_cast<int>(np) + 6)
        return err(StorageError::invariant("node batch build: schema has " +
                                           std::to_string(schema->num_fields()) + " fields for " +
                                           std::to_string(np) + " properties"));

    // Decoding the record JSON is most of the conversion's cost, so a large batch is converted
    // in contiguous slices on a few threads, each decoding and freeing its own records; the
    // slices' columns are then joined in row order, and the first failing slice (so the first
    // failing row) decides the error.
    constexpr size_t kRowsPerThread = 4096;
    constexpr size_t kMaxThreads = 4;
    size_t slices = std::min({kMaxThreads, rows.size() / kRowsPerThread,
                              static_cast<size_t>(std::max(1u, std::thread::hardware_concurrency()))});
    slices = std::max<size_t>(slices, 1);
    const size_t per = (rows.size() + slices - 1) / std::max<size_t>(slices, 1);
    std::vector<std::optional<StorageResult<arrow::ArrayVector>>> parts(slices);
    auto run = [&](size_t s) {
        size_t from = std::min(rows.size(), s * per), to = std::min(rows.size(), from + per);
        parts[s].emplace(build_columns(schema, properties, rows, from, to));
    };
    std::vector<std::thread> pool;
    try {
        for (size_t s = 1; s < slices; ++s) pool.emplace_back(run, s);
    } catch (...) {
        // No thread to spare: the remaining slices are converted here.
    }
    run(0);
    for (auto& th : pool) th.join();
    for (size_t s = 1 + pool.size(); s < slices; ++s) run(s);

    arrow::ArrayVector arrays;
    for (auto& part : parts)
        if (!*part) return err(std::move(*part).error());
    if (slices == 1) {
        arrays = std::move(**parts[0]);
    } else {
        for (int c = 0; c < schema->num_fields(); ++c) {
            arrow::ArrayVector pieces;
            for (auto& part : parts) pieces.push_back((**part)[static_cast<size_t>(c)]);
            auto joined = arrow::Concatenate(pieces);
            if (!joined.ok()) return err(build_error(joined.status()));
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
