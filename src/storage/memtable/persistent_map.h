// PersistentMap: an ordered map whose copies share structure.
//
// A copy costs O(1) (one reference-count increment on the root), and every later change to one
// copy leaves all other copies untouched: an insert or erase copies only the O(log n) nodes on
// the path it changes (an AVL tree with path copying). Nodes are immutable once shared, so
// copies may be read from any thread without a lock while the owner keeps changing its own copy.
// A single map value must not be changed and read concurrently (like any standard container).
// Nodes no other copy can reach (every node on the path from the root owned once) are changed
// in place, so a map that is not being copied inserts without copying its path.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace korvel {

template <class K, class V, class Less = std::less<K>>
class PersistentMap {
    struct Node;
    // Nodes are created non-const so the in-place insert may change the ones it owns alone.
    using Ptr = std::shared_ptr<Node>;

    struct Node {
        std::pair<K, V> kv;
        Ptr left;
        Ptr right;
        int height = 1;

        Node(std::pair<K, V> kv_in, Ptr l, Ptr r)
            : kv(std::move(kv_in)), left(std::move(l)), right(std::move(r)) {
            height = 1 + std::max(h(left), h(right));
        }
    };

public:
    using value_type = std::pair<K, V>;

    // Forward iterator in key order. Valid while the map it came from (or any copy sharing
    // its nodes) is alive and unchanged.
    class const_iterator {
    public:
        using value_type = std::pair<K, V>;
        using reference = const value_type&;
        using pointer = const value_type*;
        using difference_type = std::ptrdiff_t;
        using iterator_category = std::forward_iterator_tag;

        const_iterator() = default;
        reference operator*() const { return stack_.back()->kv; }
        pointer operator->() const { return &stack_.back()->kv; }
        const_iterator& operator++() {
            const Node* n = stack_.back();
            stack_.pop_back();
            push_left(n->right.get());
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator old = *this;
            ++*this;
            return old;
        }
        bool operator==(const const_iterator& o) const {
            if (stack_.empty() || o.stack_.empty()) return stack_.empty() == o.stack_.empty();
            return stack_.back() == o.stack_.back();
        }

    private:
        friend class PersistentMap;
        void push_left(const Node* n) {
            for (; n != nullptr; n = n->left.get()) stack_.push_back(n);
        }
        // Path of nodes still to visit; the back is the current one.
        std::vector<const Node*> stack_;
    };

    PersistentMap() = default;

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // The value under `key`, or null. The pointer lives as long as this map is unchanged.
    const V* find(const K& key) const {
        const Node* n = root_.get();
        while (n != nullptr) {
            if (less_(key, n->kv.first)) {
                n = n->left.get();
            } else if (less_(n->kv.first, key)) {
                n = n->right.get();
            } else {
                return &n->kv.second;
            }
        }
        return nullptr;
    }
    bool contains(const K& key) const { return find(key) != nullptr; }

    // Inserts or replaces the value under `key`; returns the value replaced, if any.
    std::optional<V> insert(K key, V value) {
        std::optional<V> replaced;
        insert_owned(root_, std::pair<K, V>(std::move(key), std::move(value)), replaced);
        if (!replaced) ++size_;
        return replaced;
    }

    // Removes `key`; returns whether it was present.
    bool erase(const K& key) {
        bool removed = false;
        root_ = erase_at(root_, key, removed);
        if (removed) --size_;
        return removed;
    }

    void clear() {
        root_.reset();
        size_ = 0;
    }

    // The map of `entries` when their keys strictly increase: built bottom-up as a balanced
    // tree in linear time, without the comparisons of one insert per entry; `entries` is then
    // left moved from. Nothing, and `entries` untouched, when the order does not hold.
    static std::optional<PersistentMap> from_sorted(std::vector<std::pair<K, V>>& entries) {
        PersistentMap m;
        for (size_t i = 1; i < entries.size(); ++i) {
            if (!m.less_(entries[i - 1].first, entries[i].first)) return std::nullopt;
        }
        m.root_ = build_balanced(entries, 0, entries.size());
        m.size_ = entries.size();
        return m;
    }

    // Inserts or replaces every entry of `entries`, whose keys must strictly increase, in one
    // walk of the tree for the whole run instead of one descent from the root per entry: the
    // run is cut at each node it meets and the pieces go down its two sides (a join-based union,
    // O(m log(n/m + 1)) for m entries into n). Shared nodes are copied and owned ones changed in
    // place, as insert does, so copies never see the change. `replaced(key, old value)` is
    // called for every entry that replaces one; `entries` is then left moved from. False, and
    // nothing changed, when the keys do not strictly increase.
    template <class OnReplaced>
    bool insert_sorted(std::vector<std::pair<K, V>>& entries, OnReplaced&& replaced) {
        for (size_t i = 1; i < entries.size(); ++i) {
            if (!less_(entries[i - 1].first, entries[i].first)) return false;
        }
        size_t added = 0;
        root_ = union_at(std::move(root_), entries, 0, entries.size(), added, replaced);
        size_ += added;
        return true;
    }

    // Joins every entry of `other` into this map, its value winning where both hold a key: a
    // join-based union that splits this tree at each node of `other`'s and keeps whole any
    // subtree of either side with nothing of the other in its range, so a run of keys landing
    // in one gap (a batch of fresh ids) costs O(log^2 n) and copies no entry. Nodes that are
    // shared are copied and owned ones relinked in place, as insert does, so copies of either
    // map never see the change; `other` is left empty.
    void merge(PersistentMap&& other) {
        size_t replaced = 0;
        const size_t added = other.size_;
        other.size_ = 0;
        root_ = union_with(std::move(root_), std::move(other.root_), replaced);
        size_ += added - replaced;
    }

    // from_sorted with the subtrees below the top levels built apart: `spread(n, build)` must
    // call build(i) once for each i < n, on any threads, and return once all have returned.
    // The tree is the one from_sorted builds; `parts` bounds the subtrees (rounded up to a
    // power of two).
    template <class Spread>
    static std::optional<PersistentMap> from_sorted(std::vector<std::pair<K, V>>& entries,
                                                    size_t parts, Spread&& spread) {
        PersistentMap m;
        for (size_t i = 1; i < entries.size(); ++i) {
            if (!m.less_(entries[i - 1].first, entries[i].first)) return std::nullopt;
        }
        int depth = 0;
        while ((size_t{1} << depth) < parts && depth < 16) ++depth;
        std::vector<std::pair<size_t, size_t>> ranges;
        split_ranges(0, entries.size(), depth, ranges);
        std::vector<Ptr> built(ranges.size());
        spread(ranges.size(), [&](size_t i) {
            built[i] = build_balanced(entries, ranges[i].first, ranges[i].second);
        });
        size_t next = 0;
        m.root_ = join_ranges(entries, 0, entries.size(), depth, built, next);
        m.size_ = entries.size();
        return m;
    }

    const_iterator begin() const {
        const_iterator it;
        it.push_left(root_.get());
        return it;
    }
    const_iterator end() const { return const_iterator(); }

    // First entry whose key is not below `key`.
    const_iterator lower_bound(const K& key) const {
        return bound(key, [this](const K& k, const K& probe) { return !less_(k, probe); });
    }
    // First entry whose key is above `key`.
    const_iterator upper_bound(const K& key) const {
        return bound(key, [this](const K& k, const K& probe) { return less_(probe, k); });
    }
    // First entry for which `before(entry key)` is false, for a predicate that is true on a
    // prefix of the key order (range scans over compound keys use this).
    template <class Pred>
    const_iterator partition_point(Pred before) const {
        const_iterator it;
        for (const Node* n = root_.get(); n != nullptr;) {
            if (!before(n->kv.first)) {
                it.stack_.push_back(n);
                n = n->left.get();
            } else {
                n = n->right.get();
            }
        }
        return it;
    }

    // Boundaries that cut the map into at most `parts` (rounded up to a power of two) ranges of
    // similar size, for walking them side by side: the first is begin(), the last end(), and
    // range i runs from boundary i up to boundary i + 1. The cuts are the nodes of the top
    // levels, so an AVL tree's ranges differ in size by a small factor at most.
    std::vector<const_iterator> split(size_t parts) const {
        int depth = 0;
        while ((size_t{1} << depth) < parts && depth < 16) ++depth;
        std::vector<const_iterator> out{begin()};
        cut_at(root_.get(), depth, {}, out);
        out.push_back(end());
        return out;
    }

    // Height of the tree (0 when empty); AVL keeps it below 1.45 log2(n + 2).
    int height() const { return h(root_); }

    // True when both maps share the same root (an O(1) copy not changed since).
    bool shares_root_with(const PersistentMap& o) const { return root_ == o.root_; }

private:
    static int h(const Ptr& p) { return p ? p->height : 0; }

    // Appends, in key order, an iterator at each node of the `depth` levels from `n` down;
    // `path` holds the ancestors whose left subtree `n` lies in, as an iterator's stack does.
    static void cut_at(const Node* n, int depth, std::vector<const Node*> path, std::vector<const_iterator>& out) {
        if (depth == 0 || n == nullptr) return;
        auto below = path;
        below.push_back(n);
        cut_at(n->left.get(), depth - 1, below, out);
        const_iterator it;
        it.stack_ = below;
        out.push_back(std::move(it));
        cut_at(n->right.get(), depth - 1, std::move(path), out);
    }

    template <class Keep>
    const_iterator bound(const K& probe, Keep keep) const {
        const_iterator it;
        for (const Node* n = root_.get(); n != nullptr;) {
            if (keep(n->kv.first, probe)) {
                it.stack_.push_back(n);
                n = n->left.get();
            } else {
                n = n->right.get();
            }
        }
        return it;
    }

    // Subtrees of halves differ in height by at most one, so the result is an AVL tree.
    static Ptr build_balanced(std::vector<std::pair<K, V>>& e, size_t lo, size_t hi) {
        if (lo == hi) return nullptr;
        const size_t mid = lo + (hi - lo) / 2;
        Ptr l = build_balanced(e, lo, mid);
        Ptr r = build_balanced(e, mid + 1, hi);
        return make(std::move(e[mid]), std::move(l), std::move(r));
    }

    // The ranges below the top `depth` levels of build_balanced's tree, in key order, and the
    // top levels joined over the subtrees built from them.
    static void split_ranges(size_t lo, size_t hi, int depth,
                             std::vector<std::pair<size_t, size_t>>& out) {
        if (depth == 0 || lo == hi) {
            out.emplace_back(lo, hi);
            return;
        }
        const size_t mid = lo + (hi - lo) / 2;
        split_ranges(lo, mid, depth - 1, out);
        split_ranges(mid + 1, hi, depth - 1, out);
    }
    static Ptr join_ranges(std::vector<std::pair<K, V>>& e, size_t lo, size_t hi, int depth,
                           std::vector<Ptr>& built, size_t& next) {
        if (depth == 0 || lo == hi) return std::move(built[next++]);
        const size_t mid = lo + (hi - lo) / 2;
        Ptr l = join_ranges(e, lo, mid, depth - 1, built, next);
        Ptr r = join_ranges(e, mid + 1, hi, depth - 1, built, next);
        return make(std::move(e[mid]), std::move(l), std::move(r));
    }

    static Ptr make(std::pair<K, V> kv, Ptr l, Ptr r) {
        return std::make_shared<Node>(std::move(kv), std::move(l), std::move(r));
    }

    // Whether `p` is owned by its one parent alone. Called only while every node above it is
    // owned alone too, so no other copy reaches it; the fence orders our changes after the
    // reads of a copy released on another thread.
    static bool owned(const Ptr& p) {
        if (p.use_count() != 1) return false;
        std::atomic_thread_fence(std::memory_order_acquire);
        return true;
    }
    // `p`'s node, made owned alone first (a copy of it when it is shared).
    static Node& own(Ptr& p) {
        if (!owned(p)) p = std::make_shared<Node>(*p);
        return *p;
    }
    static void fix_height(Node& n) { n.height = 1 + std::max(h(n.left), h(n.right)); }

    // Inserts below `n`, which no other copy reaches: nodes owned alone are changed in place,
    // the first shared node on the path is copied with the rest of the path below it.
    void insert_owned(Ptr& n, std::pair<K, V>&& kv, std::optional<V>& replaced) const {
        if (n && !owned(n)) {
            n = insert_at(n, std::move(kv), replaced);
            return;
        }
        if (!n) {
            n = make(std::move(kv), nullptr, nullptr);
            return;
        }
        Node& m = *n;
        if (less_(kv.first, m.kv.first)) {
            insert_owned(m.left, std::move(kv), replaced);
        } else if (less_(m.kv.first, kv.first)) {
            insert_owned(m.right, std::move(kv), replaced);
        } else {
            replaced = std::move(m.kv.second);
            m.kv.second = std::move(kv.second);
            return;
        }
        rebalance_owned(n);
    }

    // AVL rebalancing of an owned node whose subtrees are balanced; the nodes it relinks are
    // made owned first.
    static void rebalance_owned(Ptr& n) {
        Node& m = *n;
        const int hl = h(m.left), hr = h(m.right);
        if (hl > hr + 1) {
            Node& l = own(m.left);
            if (h(l.left) < h(l.right)) rotate_left(m.left);
            rotate_right(n);
        } else if (hr > hl + 1) {
            Node& r = own(m.right);
            if (h(r.right) < h(r.left)) rotate_right(m.right);
            rotate_left(n);
        } else {
            fix_height(m);
        }
    }
    // Rotations of owned nodes; the child that rises is made owned first.
    static void rotate_right(Ptr& n) {
        Ptr l = std::move(n->left);
        own(l);
        n->left = std::move(l->right);
        fix_height(*n);
        l->right = std::move(n);
        fix_height(*l);
        n = std::move(l);
    }
    static void rotate_left(Ptr& n) {
        Ptr r = std::move(n->right);
        own(r);
        n->right = std::move(r->left);
        fix_height(*n);
        r->left = std::move(n);
        fix_height(*r);
        n = std::move(r);
    }
    // The union of subtree `n` (held by owned parents only, or shared) with entries [lo, hi).
    template <class OnReplaced>
    Ptr union_at(Ptr n, std::vector<std::pair<K, V>>& e, size_t lo, size_t hi, size_t& added,
                 OnReplaced& replaced) const {
        if (lo == hi) return n;
        if (!n) {
            added += hi - lo;
            return build_balanced(e, lo, hi);
        }
        size_t mid = lo;
        for (size_t count = hi - lo; count > 0;) {  // first entry not below the node's key
            const size_t step = count / 2;
            if (less_(e[mid + step].first, n->kv.first)) {
                mid += step + 1;
                count -= step + 1;
            } else {
                count = step;
            }
        }
        const bool same = mid < hi && !less_(n->kv.first, e[mid].first);
        Ptr l, r;
        const bool mine = owned(n);
        if (mine) {
            l = std::move(n->left);
            r = std::move(n->right);
        } else {
            // The node stays as it is for the copies that hold it; ours is a new one.
            l = n->left;
            r = n->right;
        }
        l = union_at(std::move(l), e, lo, mid, added, replaced);
        Ptr m;
        if (mine) {
            m = std::move(n);
            if (same) {
                replaced(std::as_const(m->kv.first), std::move(m->kv.second));
                m->kv.second = std::move(e[mid].second);
            }
        } else if (same) {
            replaced(std::as_const(n->kv.first), V(n->kv.second));
            m = make(std::move(e[mid]), nullptr, nullptr);
        } else {
            m = make(n->kv, nullptr, nullptr);
        }
        n.reset();
        r = union_at(std::move(r), e, same ? mid + 1 : mid, hi, added, replaced);
        return join(std::move(l), std::move(m), std::move(r));
    }

    // Cuts subtree `n` at `key` into the entries below it (`l`) and above it (`r`); an entry at
    // `key` itself is dropped, and counted in `found`.
    void split_at(Ptr n, const K& key, Ptr& l, Ptr& r, size_t& found) const {
        if (!n) {
            l = nullptr;
            r = nullptr;
            return;
        }
        Node& m = own(n);
        Ptr left = std::move(m.left), right = std::move(m.right);
        if (less_(key, m.kv.first)) {
            Ptr below, above;
            split_at(std::move(left), key, below, above, found);
            l = std::move(below);
            r = join(std::move(above), std::move(n), std::move(right));
        } else if (less_(m.kv.first, key)) {
            Ptr below, above;
            split_at(std::move(right), key, below, above, found);
            l = join(std::move(left), std::move(n), std::move(below));
            r = std::move(above);
        } else {
            ++found;
            l = std::move(left);
            r = std::move(right);
        }
    }

    // The union of subtrees `a` and `b`, b's entries winning; `replaced` counts the keys of
    // `a` that `b` held too.
    Ptr union_with(Ptr a, Ptr b, size_t& replaced) const {
        if (!a) return b;
        if (!b) return a;
        Node& top = own(b);
        Ptr bl = std::move(top.left), br = std::move(top.right);
        Ptr al, ar;
        split_at(std::move(a), top.kv.first, al, ar, replaced);
        Ptr l = union_with(std::move(al), std::move(bl), replaced);
        Ptr r = union_with(std::move(ar), std::move(br), replaced);
        return join(std::move(l), std::move(b), std::move(r));
    }

    // The tree of `l`, the lone owned node `m` and `r`, every key of `l` below m's and every key
    // of `r` above it; the subtrees may differ in height by any amount.
    static Ptr join(Ptr l, Ptr m, Ptr r) {
        const int hl = h(l), hr = h(r);
        if (hl > hr + 1) return join_right(std::move(l), std::move(m), std::move(r));
        if (hr > hl + 1) return join_left(std::move(l), std::move(m), std::move(r));
        m->left = std::move(l);
        m->right = std::move(r);
        fix_height(*m);
        return m;
    }
    // `l` the taller: `m` and `r` go down its right spine to the first subtree no more than one
    // level above `r`; each node on the way up is rebalanced (one rotation at most).
    static Ptr join_right(Ptr l, Ptr m, Ptr r) {
        Node& top = own(l);
        if (h(top.right) <= h(r) + 1) {
            m->left = std::move(top.right);
            m->right = std::move(r);
            fix_height(*m);
            top.right = std::move(m);
        } else {
            top.right = join_right(std::move(top.right), std::move(m), std::move(r));
        }
        rebalance_owned(l);
        return l;
    }
    static Ptr join_left(Ptr l, Ptr m, Ptr r) {
        Node& top = own(r);
        if (h(top.left) <= h(l) + 1) {
            m->right = std::move(top.left);
            m->left = std::move(l);
            fix_height(*m);
            top.left = std::move(m);
        } else {
            top.left = join_left(std::move(l), std::move(m), std::move(top.left));
        }
        rebalance_owned(r);
        return r;
    }

    static Ptr copy_with(const Node& n, Ptr l, Ptr r) { return make(n.kv, std::move(l), std::move(r)); }

    static Ptr balance(std::pair<K, V> kv, Ptr l, Ptr r) {
        int hl = h(l), hr = h(r);
        if (hl > hr + 1) {
            if (h(l->left) >= h(l->right)) {
                // single right rotation
                return copy_with(*l, l->left, make(std::move(kv), l->right, std::move(r)));
            }
            const Node& lr = *l->right;
            return copy_with(lr, copy_with(*l, l->left, lr.left),
                             make(std::move(kv), lr.right, std::move(r)));
        }
        if (hr > hl + 1) {
            if (h(r->right) >= h(r->left)) {
                return copy_with(*r, make(std::move(kv), std::move(l), r->left), r->right);
            }
            const Node& rl = *r->left;
            return copy_with(rl, make(std::move(kv), std::move(l), rl.left),
                             copy_with(*r, rl.right, r->right));
        }
        return make(std::move(kv), std::move(l), std::move(r));
    }

    Ptr insert_at(const Ptr& n, std::pair<K, V>&& kv, std::optional<V>& replaced) const {
        if (!n) return make(std::move(kv), nullptr, nullptr);
        if (less_(kv.first, n->kv.first)) {
            return balance(n->kv, insert_at(n->left, std::move(kv), replaced), n->right);
        }
        if (less_(n->kv.first, kv.first)) {
            return balance(n->kv, n->left, insert_at(n->right, std::move(kv), replaced));
        }
        replaced = n->kv.second;
        return make(std::move(kv), n->left, n->right);
    }

    // Removes the smallest entry of a non-empty subtree, handing it out through `out`.
    static Ptr erase_min(const Ptr& n, std::pair<K, V>& out) {
        if (!n->left) {
            out = n->kv;
            return n->right;
        }
        return balance(n->kv, erase_min(n->left, out), n->right);
    }

    Ptr erase_at(const Ptr& n, const K& key, bool& removed) const {
        if (!n) return n;
        if (less_(key, n->kv.first)) {
            Ptr l = erase_at(n->left, key, removed);
            return removed ? balance(n->kv, std::move(l), n->right) : n;
        }
        if (less_(n->kv.first, key)) {
            Ptr r = erase_at(n->right, key, removed);
            return removed ? balance(n->kv, n->left, std::move(r)) : n;
        }
        removed = true;
        if (!n->right) return n->left;
        if (!n->left) return n->right;
        std::pair<K, V> succ = n->kv;
        Ptr r = erase_min(n->right, succ);
        return balance(std::move(succ), n->left, std::move(r));
    }

    Ptr root_;
    size_t size_ = 0;
    [[no_unique_address]] Less less_{};
};

}  // namespace korvel
