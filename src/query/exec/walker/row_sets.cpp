#include "query/exec/walker/row_sets.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

namespace korvel::walker {

void merge_row(Row& into, const Row& from) { into.assign_all(from); }

namespace {

// The keys of the distinct rows seen so far, end to end in one buffer, found through an
// open-addressing table of (hash tag, key number): no allocation per key, one probe per row.
class KeySet {
public:
    explicit KeySet(size_t rows) {
        size_t cap = 16;
        while (cap < rows * 2 && cap < (size_t{1} << 20)) cap *= 2;
        table_.assign(cap, 0);
        ends_.reserve(std::min<size_t>(rows, size_t{1} << 16));
    }

    // Where the next key starts: the caller appends it to buffer() from here.
    std::string& buffer() { return keys_; }

    // Keeps the key appended since the last call unless an equal one is kept; true when kept.
    bool keep_last() {
        const size_t start = ends_.empty() ? 0 : ends_.back();
        const std::string_view key(keys_.data() + start, keys_.size() - start);
        const uint64_t hash = std::hash<std::string_view>{}(key);
        const uint64_t tag = hash >> kIndexBits;
        const size_t mask = table_.size() - 1;
        for (size_t at = hash & mask;; at = (at + 1) & mask) {
            const uint64_t held = table_[at];
            if (held == 0) break;
            if ((held >> kIndexBits) == tag && key_of((held & kIndexMask) - 1) == key) {
                keys_.resize(start);
                return false;
            }
        }
        if ((ends_.size() + 1) * 2 > table_.size()) grow();
        ends_.push_back(keys_.size());
        place(ends_.size() - 1, hash);
        return true;
    }

private:
    // A key number takes the low bits of an entry (plus one: 0 marks a free entry), the hash's
    // top bits the rest, so most mismatches are told apart without reading the key.
    static constexpr unsigned kIndexBits = 40;
    static constexpr uint64_t kIndexMask = (uint64_t{1} << kIndexBits) - 1;

    std::string_view key_of(size_t n) const {
        const size_t start = n == 0 ? 0 : ends_[n - 1];
        return {keys_.data() + start, ends_[n] - start};
    }

    void place(size_t n, uint64_t hash) {
        const size_t mask = table_.size() - 1;
        size_t at = hash & mask;
        while (table_[at] != 0) at = (at + 1) & mask;
        table_[at] = ((hash >> kIndexBits) << kIndexBits) | (n + 1);
    }

    void grow() {
        std::vector<uint64_t> old(table_.size() * 2, 0);
        table_.swap(old);
        for (size_t n = 0; n < ends_.size(); ++n) place(n, std::hash<std::string_view>{}(key_of(n)));
    }

    std::string keys_;
    std::vector<size_t> ends_;
    std::vector<uint64_t> table_;
};

void append_u32(std::string& out, uint32_t v) {
    char bytes[sizeof v];
    std::memcpy(bytes, &v, sizeof v);
    out.append(bytes, sizeof v);
}

}  // namespace

namespace {

// The first occurrence of every distinct row, kept in place; `tick` is called per row and its
// error ends the work (the rows are then left part-filtered, for the caller to drop).
template <class Tick>
ExecResult<void> keep_distinct(Rows& rows, Tick&& tick) {
    if (rows.empty()) return {};
    // Rows of one table name a binding by its slot, a fixed four bytes; otherwise the name goes
    // in with its length, so no name can run into the value after it.
    const SlotTable* table = rows.front().table();
    bool shared = table != nullptr;
    for (size_t i = 1; shared && i < rows.size(); ++i) shared = rows[i].table() == table;
    KeySet seen(rows.size());
    std::string& key = seen.buffer();
    size_t kept = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        KORVEL_TRY(tick());
        append_u32(key, static_cast<uint32_t>(rows[i].size()));
        if (shared) {
            rows[i].for_each_slot([&](uint32_t slot, const RuntimeValue& value) {
                append_u32(key, slot);
                RuntimeValue::canonical_key(key, value);
            });
        } else {
            for (const auto& [name, value] : rows[i]) {
                append_u32(key, static_cast<uint32_t>(name.size()));
                key += name;
                RuntimeValue::canonical_key(key, value);
            }
        }
        if (!seen.keep_last()) {
            // Freed here, between the checks, rather than all at once at the end.
            rows[i] = Row();
            continue;
        }
        if (kept != i) rows[kept] = std::move(rows[i]);
        ++kept;
    }
    rows.resize(kept);
    return {};
}

}  // namespace

Rows distinct_rows(Rows rows) {
    (void)keep_distinct(rows, []() -> ExecResult<void> { return {}; });
    return rows;
}

RowsResult distinct_rows_checked(Rows rows) {
    InstalledTicker ticker;
    KORVEL_TRY(keep_distinct(rows, [&] { return ticker.tick(); }));
    return rows;
}

RowsResult cross_product_rows(Rows left, Rows right) {
    if (left.empty() || right.empty()) return Rows{};
    Rows out;
    if (left.size() > out.max_size() / right.size()) return err(out_of_memory());
    out.reserve(left.size() * right.size());
    InstalledTicker ticker;
    for (const Row& l : left) {
        for (const Row& r : right) {
            KORVEL_TRY(ticker.tick());
            Row combined = l;
            merge_row(combined, r);
            out.push_back(std::move(combined));
        }
    }
    return out;
}

}  // namespace korvel::walker
