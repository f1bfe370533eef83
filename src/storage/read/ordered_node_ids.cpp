#include "storage/read/ordered_node_ids.h"

#include <algorithm>
#include <unordered_set>

#include "core/query_deadline.h"

namespace korvel {

std::optional<OrderedPostingCursor> OrderedPostingCursor::equality(std::shared_ptr<const OrderedPostings> map,
                                                                   bool truncated) {
    if (!map) return std::nullopt;
    auto it = std::find_if(map->begin(), map->end(), [](const auto& e) { return !e.second.empty(); });
    if (it == map->end()) return std::nullopt;
    OrderedPostingCursor c;
    c.postings_ = std::move(map);
    c.posting_ = it;
    c.truncated_ = truncated;
    return c;
}

std::optional<OrderedPostingCursor> OrderedPostingCursor::unique(std::shared_ptr<const OrderedOwners> map) {
    if (!map || map->empty()) return std::nullopt;
    OrderedPostingCursor c;
    c.owner_ = map->begin();
    c.owners_ = std::move(map);
    return c;
}

std::optional<OrderedPair> OrderedPostingCursor::head() const {
    if (exhausted_) return std::nullopt;
    if (owners_) return OrderedPair{owner_->first, owner_->second};
    return OrderedPair{posting_->first, posting_->second[position_]};
}

void OrderedPostingCursor::advance() {
    if (exhausted_) return;
    std::optional<OrderedPair> current = head();
    bool more = false;
    if (owners_) {
        more = ++owner_ != owners_->end();
    } else if (++position_ < posting_->second.size()) {
        more = true;
    } else {
        position_ = 0;
        while (++posting_ != postings_->end()) {
            if (!posting_->second.empty()) {
                more = true;
                break;
            }
        }
    }
    if (!more) {
        exhausted_ = true;
        last_ = std::move(current);
    }
}

namespace ordered_ids {
namespace {

struct PairHash {
    size_t operator()(const OrderedPair& p) const {
        return std::hash<std::string>()(p.key) ^ (std::hash<NodeId>()(p.id) * 0x9e3779b97f4a7c15ull);
    }
};

enum class Finish { Answer, Retry, Decline };

}  // namespace

StorageResult<std::optional<std::vector<NodeId>>> search(const OrderedSources& sources, std::string_view property,
                                                         uint64_t limit) {
    using Answer = std::optional<std::vector<NodeId>>;
    if (limit == 0) return Answer(std::vector<NodeId>{});
    uint64_t budget = limit;
    while (true) {
        // One attempt: cursors over what the current budget loads.
        std::vector<OrderedPostingCursor> cursors;
        for (const auto& map : sources.unique) {
            if (auto c = OrderedPostingCursor::unique(map)) cursors.push_back(std::move(*c));
        }
        const size_t unique_cursors = cursors.size();
        bool empty_prefix = false;
        for (size_t i = 0; i < sources.equality_count; ++i) {
            auto loaded = KORVEL_TRY(sources.load_equality(i, budget));
            if (!loaded) return Answer();
            if (auto c = OrderedPostingCursor::equality(loaded->postings, loaded->truncated))
                cursors.push_back(std::move(*c));
            else if (loaded->truncated)
                empty_prefix = true;
        }
        if (auto c = OrderedPostingCursor::equality(sources.memtable, false)) cursors.push_back(std::move(*c));

        std::vector<NodeId> confirmed;
        confirmed.reserve(static_cast<size_t>(std::min<uint64_t>(limit, kBatch)));
        std::unordered_set<OrderedPair, PairHash> taken;
        std::optional<OrderedPair> cutoff;
        while (confirmed.size() < limit) {
            KORVEL_TRY(query_deadline::check());
            const uint64_t room = std::min<uint64_t>(limit - confirmed.size(), kBatch);
            std::vector<OrderedPair> batch;
            std::vector<bool> from_unique;
            while (batch.size() < room) {
                size_t best = cursors.size();
                std::optional<OrderedPair> smallest;
                for (size_t c = 0; c < cursors.size(); ++c) {
                    auto h = cursors[c].head();
                    if (h && (!smallest || *h < *smallest)) {
                        smallest = std::move(h);
                        best = c;
                    }
                }
                if (best == cursors.size()) break;
                cursors[best].advance();
                if (taken.insert(*smallest).second) {
                    batch.push_back(std::move(*smallest));
                    from_unique.push_back(best < unique_cursors);
                }
            }
            if (batch.empty()) break;
            std::vector<NodeId> ids;
            ids.reserve(batch.size());
            for (const auto& p : batch) ids.push_back(p.id);
            const auto found = KORVEL_TRY(sources.lookup(ids));
            for (size_t i = 0; i < batch.size() && i < found.size() && confirmed.size() < limit; ++i) {
                const NodeRecord* rec = found[i] ? &*found[i] : nullptr;
                auto v = rec ? rec->properties.find(std::string(property)) : PropertyMap::const_iterator();
                if (!rec || v == rec->properties.end()) {
                    if (from_unique[i]) return Answer();
                    continue;
                }
                const std::string* s = v->second.get_if<std::string>();
                if (!s || *s != batch[i].key) {
                    // A unique index keeps one holder per value across labels: the entry that
                    // failed may hide a holder of this label listed nowhere else.
                    if (from_unique[i]) return Answer();
                    continue;
                }
                cutoff = batch[i];
                confirmed.push_back(batch[i].id);
            }
        }

        const bool retry_needed =
            empty_prefix || std::any_of(cursors.begin(), cursors.end(), [](const auto& c) { return c.truncated(); });
        Finish finish = Finish::Answer;
        if (confirmed.size() < limit) {
            finish = retry_needed ? Finish::Retry : Finish::Decline;
        } else {
            if (!cutoff) return err(StorageError::invariant("a full ordered prefix has a confirmed cutoff"));
            if (empty_prefix) finish = Finish::Retry;
            for (const auto& c : cursors) {
                if (finish != Finish::Answer || !c.truncated()) continue;
                // An unread entry of a cut index could still sort before the last answer.
                auto b = c.bound();
                if (!b || *b < *cutoff) finish = Finish::Retry;
            }
        }
        if (finish == Finish::Answer) return Answer(std::move(confirmed));
        if (finish == Finish::Decline || budget == UINT64_MAX) return Answer();
        budget = budget >= (uint64_t{1} << 62) ? UINT64_MAX : budget * 4;
    }
}

}  // namespace ordered_ids
}  // namespace korvel
