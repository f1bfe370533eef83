/*
 * Turns JSON property documents into one typed column per requested name, in a single pass over
 * the rows. Each document is first offered to a fast scan for plain entries; when that declines,
 * the general reader pushes its entries through a sink instead. Both routes write into the same
 * per-name builders, which address rows by index, so a later write to a row replaces its kind and
 * slot. The finished columns are handed out as shared pointers to const.
 */
#include "storage/read/overflow_columns.h"

#include "core/property_document.h"
#include "storage/cache/node_cache.h"

namespace korvel {

// Fills one column. Every row starts as Absent, so only rows whose document mentions the name need
// a write. The slot's meaning depends on the kind: a number, a flag, an offset into the shared
// text, or an index into the other values. Overwriting a row leaves its earlier text or value
// stored but unreferenced.
class OverflowColumnBuilder {
public:
    using Kind = OverflowColumn::Kind;

    explicit OverflowColumnBuilder(size_t rows) : c_(std::make_shared<OverflowColumn>()) {
        c_->kinds_.assign(rows, static_cast<uint8_t>(Kind::Absent));
        c_->slots_.assign(rows, OverflowColumn::Slot{0});
        c_->lengths_.assign(rows, 0);
    }
    void set(size_t row, Kind k, int64_t i = 0) {
        c_->kinds_[row] = static_cast<uint8_t>(k);
        c_->slots_[row].i = i;
    }
    void real(size_t row, double d) {
        c_->kinds_[row] = static_cast<uint8_t>(Kind::Real);
        c_->slots_[row].d = d;
    }
    void text(size_t row, std::string_view v) {
        // Texts past 4 GiB in one batch cannot be addressed by offset: kept as values instead.
        if (v.size() > UINT32_MAX - c_->texts_.size() || c_->texts_.size() > UINT32_MAX) {
            // Calls other directly, because value would send a string straight back here.
            other(row, Value::str(std::string(v)));
            return;
        }
        set(row, Kind::Text, static_cast<int64_t>(c_->texts_.size()));
        // The offset above is taken before the append, so it marks where this text starts: "ab"
        // then "cde" give offset 0, length 2 and offset 2, length 3.
        c_->lengths_[row] = static_cast<uint32_t>(v.size());
        c_->texts_.append(v);
    }
    // Sorts a general value into the typed kinds, so a scalar looks the same whichever route
    // delivered it; the remaining kinds are kept whole.
    void value(size_t row, Value v) {
        switch (v.kind()) {
            case Value::Kind::Null: return set(row, Kind::Null);
            case Value::Kind::Bool: return set(row, Kind::Bool, *v.get_if<bool>() ? 1 : 0);
            case Value::Kind::I64: return set(row, Kind::Int, *v.get_if<int64_t>());
            case Value::Kind::F64: return real(row, *v.get_if<double>());
            case Value::Kind::Str: return text(row, *v.get_if<std::string>());
            default: return other(row, std::move(v));
        }
    }
    void other(size_t row, Value v) {
        set(row, Kind::Other, static_cast<int64_t>(c_->others_.size()));
        c_->others_.push_back(std::move(v));
    }
    // Gives the column away, so the builder must not be used afterwards.
    std::shared_ptr<const OverflowColumn> done() {
        c_->texts_.shrink_to_fit();
        return std::move(c_);
    }

private:
    std::shared_ptr<OverflowColumn> c_;
};

namespace {

// The entries of a document that is not plain, kept for the names read.
class NamedSink final : public record_json::PropertySink {
public:
    NamedSink(const std::vector<std::string>& names, std::vector<OverflowColumnBuilder>& out, size_t row)
        : names_(names), out_(out), row_(row) {}
    void null(std::string_view key) override {
        at(key, [&](OverflowColumnBuilder& b) { b.set(row_, OverflowColumn::Kind::Null); });
    }
    void boolean(std::string_view key, bool v) override {
        at(key, [&](OverflowColumnBuilder& b) { b.set(row_, OverflowColumn::Kind::Bool, v ? 1 : 0); });
    }
    void integer(std::string_view key, int64_t v) override {
        at(key, [&](OverflowColumnBuilder& b) { b.set(row_, OverflowColumn::Kind::Int, v); });
    }
    void real(std::string_view key, double v) override {
        at(key, [&](OverflowColumnBuilder& b) { b.real(row_, v); });
    }
    void text(std::string_view key, std::string_view v) override {
        at(key, [&](OverflowColumnBuilder& b) { b.text(row_, v); });
    }
    void value(std::string_view key, Value v) override {
        // The value is copied, not moved, since several columns may take it.
        at(key, [&](OverflowColumnBuilder& b) { b.value(row_, v); });
    }

private:
    template <class Put>
    void at(std::string_view key, Put&& put) {
        // No early exit: a name requested twice fills both of its columns.
        for (size_t k = 0; k < names_.size(); ++k)
            if (names_[k] == key) put(out_[k]);
    }
    const std::vector<std::string>& names_;
    std::vector<OverflowColumnBuilder>& out_;
    size_t row_;
};

}  // namespace

std::vector<std::shared_ptr<const OverflowColumn>> OverflowColumn::parse(const arrow::StringArray& docs,
                                                                        const std::vector<std::string>& names) {
    const auto rows = static_cast<size_t>(docs.length());
    std::vector<OverflowColumnBuilder> out;
    out.reserve(names.size());
    for (size_t k = 0; k < names.size(); ++k) out.emplace_back(rows);
    std::vector<record_json::PlainEntry> entries;
    for (size_t row = 0; row < rows; ++row) {
        // A null document leaves the row Absent in every column.
        if (!docs.IsValid(static_cast<int64_t>(row))) continue;
        const std::string_view doc = docs.GetView(static_cast<int64_t>(row));
        if (record_json::scan_plain_properties(doc, entries)) {
            // In document order: a repeated key's later entry wins, as the reader gives it.
            for (const record_json::PlainEntry& e : entries) {
                for (size_t k = 0; k < names.size(); ++k) {
                    if (names[k] != e.key) continue;
                    OverflowColumnBuilder& b = out[k];
                    switch (e.kind) {
                        case record_json::PlainEntry::Kind::Null: b.set(row, Kind::Null); break;
                        case record_json::PlainEntry::Kind::Bool: b.set(row, Kind::Bool, e.i != 0 ? 1 : 0); break;
                        case record_json::PlainEntry::Kind::Int: b.set(row, Kind::Int, e.i); break;
                        case record_json::PlainEntry::Kind::Real: b.real(row, e.d); break;
                        case record_json::PlainEntry::Kind::Text: b.text(row, e.text); break;
                    }
                }
            }
            continue;
        }
        NamedSink sink(names, out, row);
        if (!record_json::read_properties(doc, sink)) {
            // The sink may have stored some entries before the failure, so every column's row is
            // overwritten, including names that were never met.
            for (OverflowColumnBuilder& b : out) b.set(row, Kind::Broken);
        }
    }
    std::vector<std::shared_ptr<const OverflowColumn>> done;
    done.reserve(out.size());
    for (OverflowColumnBuilder& b : out) done.push_back(b.done());
    return done;
}

uint64_t OverflowColumn::bytes() const {
    // Counts capacity, not size, so reserved space is included. For 1000 rows the three per-row
    // arrays take at least 1000 + 8000 + 4000 bytes.
    uint64_t total = sizeof(*this) + kinds_.capacity() + slots_.capacity() * sizeof(Slot) +
                     lengths_.capacity() * sizeof(uint32_t) + texts_.capacity() + others_.capacity() * sizeof(Value);
    for (const Value& v : others_) total += estimated_bytes(v);
    return total;
}

}  // namespace korvel
