/*
 * Turns parsed notes into staged graph writes in two phases. The first works in memory: it gathers
 * note keys, then aliases, then matches link and embed targets against both and expands nested
 * tags, giving id pairs and id-to-text maps. The second stages those results through one small
 * writer class that counts each write and applies the batching rule; the optional prune runs
 * before it and shares the same counter. There is no commit at the end, so writes after the last
 * full batch stay staged for the caller.
 */
#include "markdown/vault_sync.h"

#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/query_deadline.h"
#include "markdown/keys.h"
#include "markdown/vault_prune.h"
#include "storage/ingest/writer_session.h"

namespace korvel::markdown {
namespace {

// Evaluates the expression once and, on failure, returns its error from the enclosing function;
// inside a lambda that leaves only the lambda. The do/while makes it one statement, so it can be
// the body of an unbraced loop.
#define VAULT_TRY(expr)                                      \
    do {                                                     \
        auto vault_try_r = (expr);                           \
        if (!vault_try_r) return err(std::move(vault_try_r.error())); \
    } while (0)

// Note and edge records carry schema versions 1 and 0.
constexpr uint64_t kNodeSchemaVersion = 1;
constexpr uint64_t kEdgeSchemaVersion = 0;

// The in-memory resolution of one load: no store access; only a cancel stops it.
struct Resolution {
    std::vector<IdPair> links;   // per occurrence, repeats kept
    std::vector<IdPair> embeds;  // per occurrence, repeats kept
    std::map<NodeId, std::string> placeholders;  // ascending id
    std::map<NodeId, std::string> tags;          // ascending id
    std::vector<IdPair> tag_links;
    std::set<IdPair> subtags;  // ascending, child id first
};

// Notes a pass of the resolution goes through between two cancellation checks.
constexpr size_t kNotesPerCheck = 1024;

// A large vault takes a while to resolve; nothing is staged yet, so a cancel just stops.
Result<void, std::string> check_every(size_t& done) {
    // `done` runs on across the passes of one resolution, so many short passes still reach a
    // check. With 300 notes, the 1024th call falls in the fourth pass, the one over embeds.
    if ((++done % kNotesPerCheck) != 0) return {};
    auto checked = query_deadline::check();
    if (!checked) return err(checked.error().message());
    return {};
}

Result<Resolution, std::string> resolve(const std::vector<ParsedNote>& notes, const VaultLoadOptions& options,
                                        VaultLoadReport& report) {
    Resolution res;
    size_t done = 0;
    // These views, and those in `aliases`, point into the strings of `notes`, which must stay
    // unchanged while the resolution runs.
    std::unordered_set<std::string_view> names;
    names.reserve(notes.size());
    for (const ParsedNote& n : notes) {
        VAULT_TRY(check_every(done));
        // Counts each note after the first with the same key: three notes sharing one key add 2.
        if (!names.insert(n.key).second) ++report.name_collisions;
    }
    // A note key always wins over an alias; among aliases the first note in path order wins.
    std::unordered_map<std::string_view, NodeId> aliases;
    for (const ParsedNote& n : notes) {
        VAULT_TRY(check_every(done));
        for (const std::string& a : n.aliases) {
            // Needs the full set of keys, hence the separate pass before this one; otherwise an
            // alias in an early note could take a name that a later note has as its key. An alias
            // repeated within one note is registered once.
            if (names.contains(a) || aliases.contains(a)) continue;
            aliases.emplace(a, n.id);
            ++report.aliases_registered;
        }
    }
    auto resolve_targets = [&](const ParsedNote& n, const std::vector<std::string>& targets,
                               std::vector<IdPair>& out, uint64_t& dangling) {
        for (const std::string& t : targets) {
            if (names.contains(t)) {
                // The set holds keys without ids, so the id is computed again; this relies on a
                // note's id being `key_id` of its key.
                out.emplace_back(n.id, key_id(t));
            } else if (auto it = aliases.find(t); it != aliases.end()) {
                out.emplace_back(n.id, it->second);
            } else {
                // Counted per occurrence, with or without placeholders; the resolved totals are
                // later derived from this number.
                ++dangling;
                if (options.placeholders) {
                    NodeId target = key_id(t);
                    out.emplace_back(n.id, target);
                    // Links and embeds that miss on the same text get the same id, so they share
                    // one placeholder.
                    res.placeholders.try_emplace(target, t);
                }
            }
        }
    };
    for (const ParsedNote& n : notes) {
        VAULT_TRY(check_every(done));
        resolve_targets(n, n.links, res.links, report.links_dangling);
    }
    for (const ParsedNote& n : notes) {
        VAULT_TRY(check_every(done));
        resolve_targets(n, n.embeds, res.embeds, report.embeds_dangling);
    }

    for (const ParsedNote& n : notes) {
        VAULT_TRY(check_every(done));
        for (const std::string& t : n.tags) {
            NodeId tid = tag_id(t);
            res.tags.try_emplace(tid, t);
            res.tag_links.emplace_back(n.id, tid);
            // Every '/' after the first byte makes a parent: a/b/c under a/b under a.
            std::string_view current = t;
            NodeId current_id = tid;
            for (;;) {
                size_t slash = current.rfind('/');
                // For "a/b/c" the slash at 3 gives parent "a/b", the one at 1 gives "a", and then
                // none is left. For "/x" the slash is at 0 and the parent would be empty, so the
                // climb stops.
                if (slash == std::string_view::npos || slash == 0) break;
                std::string_view parent = current.substr(0, slash);
                NodeId parent_id = tag_id(parent);
                res.tags.try_emplace(parent_id, std::string(parent));
                // Many tags can share a prefix; the set keeps each child and parent pair once, so
                // it is staged and counted once.
                res.subtags.emplace(current_id, parent_id);
                current = parent;
                current_id = parent_id;
            }
        }
    }
    return res;
}

VaultKeepSets keep_sets(const std::vector<ParsedNote>& notes, const Resolution& res) {
    VaultKeepSets keep;
    for (const ParsedNote& n : notes) keep.notes.insert(n.id);
    // Placeholders carry the note label and come back in the same scan as notes, so they belong in
    // the same set. With placeholders off this map is empty, and stubs from earlier loads are
    // pruned unless a note now has their id.
    for (const auto& [id, _] : res.placeholders) keep.notes.insert(id);
    keep.links.insert(res.links.begin(), res.links.end());
    keep.embeds.insert(res.embeds.begin(), res.embeds.end());
    for (const auto& [id, _] : res.tags) keep.tags.insert(id);
    keep.tag_links.insert(res.tag_links.begin(), res.tag_links.end());
    keep.subtags.insert(res.subtags.begin(), res.subtags.end());
    return keep;
}

// Stages writes and applies the batching rule after each.
class Stager {
public:
    Stager(WriterSession& session, const VaultLoadOptions& options, VaultLoadReport& report)
        : session_(session), options_(options), report_(report) {}

    // Handed out by reference so that prune and upserts fill the same batch: if the prune leaves
    // 300 staged and commit_every is 1000, the next commit comes after 700 upserts.
    uint64_t& staged() { return staged_; }

    Result<void, std::string> node(const std::string& label, const NodeId& id, PropertyMap props) {
        return after(session_.upsert_node(id, {label}, std::move(props), kNodeSchemaVersion));
    }
    Result<void, std::string> edge(const std::string& type, const IdPair& e) {
        return after(session_.upsert_edge(type, e.first, e.second, {}, kEdgeSchemaVersion));
    }

private:
    Result<void, std::string> after(const StorageResult<uint64_t>& r) {
        // A rejected write returns before the counter moves, so only writes the session accepted
        // count towards a batch.
        if (!r) return err(r.error().message());
        // A cancelled load stops here; its caller drops what it left staged.
        if ((++staged_ & 4095u) == 0) {
            auto checked = query_deadline::check();
            if (!checked) return err(checked.error().message());
        }
        return maybe_commit_batch(session_, options_, staged_, report_);
    }

    WriterSession& session_;
    const VaultLoadOptions& options_;
    VaultLoadReport& report_;
    uint64_t staged_ = 0;
};

}  // namespace

Result<VaultLoadReport, std::string> sync_vault_graph(const std::vector<ParsedNote>& notes,
                                                      WriterSession& session,
                                                      const VaultLoadOptions& options) {
    VaultLoadReport report;
    auto resolved = resolve(notes, options, report);
    // Nothing has been staged at this point, so a cancel during resolution leaves the session as
    // it was.
    if (!resolved) return err(std::move(resolved.error()));
    const Resolution& res = *resolved;
    Stager stage(session, options, report);

    // Tombstones first: the upserts below carry later LSNs, so whatever both touch ends live.
    if (options.prune) {
        VAULT_TRY(prune_vault_graph(session, options, keep_sets(notes, res), stage.staged(), report));
    }

    for (const ParsedNote& n : notes) {
        VAULT_TRY(stage.node(options.label, n.id, n.properties));
        ++report.notes_loaded;
    }
    for (const auto& [id, key] : res.placeholders) {
        PropertyMap props{{"key", Value::str(key)},
                          {"title", Value::str(key)},
                          {"placeholder", Value::boolean(true)}};
        VAULT_TRY(stage.node(options.label, id, std::move(props)));
        ++report.placeholders_created;
    }
    // A target linked twice in one note is upserted twice, and both writes count towards the
    // batch.
    for (const IdPair& e : res.links) VAULT_TRY(stage.edge(options.edge_type, e));
    // With 10 links of which 3 dangle, placeholders make `res.links` hold all 10, so 3 are taken
    // off; without placeholders it holds just the 7 that matched. Both give 7.
    report.links_resolved = res.links.size() - (options.placeholders ? report.links_dangling : 0);
    for (const IdPair& e : res.embeds) VAULT_TRY(stage.edge(kEmbedsType, e));
    report.embeds_resolved = res.embeds.size() - (options.placeholders ? report.embeds_dangling : 0);
    for (const auto& [id, text] : res.tags) {
        VAULT_TRY(stage.node(kTagLabel, id, PropertyMap{{"name", Value::str(text)}}));
        ++report.tags_loaded;
    }
    for (const IdPair& e : res.tag_links) VAULT_TRY(stage.edge(kTaggedType, e));
    report.tag_links = res.tag_links.size();
    for (const IdPair& e : res.subtags) VAULT_TRY(stage.edge(kSubtagOfType, e));
    // Counts distinct pairs, unlike the link, embed and tag link totals, which count occurrences.
    report.subtag_edges = res.subtags.size();
    return report;
}

}  // namespace korvel::markdown
