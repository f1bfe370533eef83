#include "markdown/vault_load.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <new>
#include <optional>

#include "core/query_deadline.h"
#include "core/runtime/fetch_pool.h"
#include "core/runtime/runtime.h"

#include "markdown/code_mask.h"
#include "markdown/note_parser.h"
#include "markdown/vault_sync.h"
#include "markdown/vault_walk.h"
#include "storage/ingest/writer_session.h"

namespace korvel::markdown {

std::array<std::pair<const char*, uint64_t>, 18> report_entries(const VaultLoadReport& r) {
    return {{
        {"notes_loaded", r.notes_loaded},
        {"links_resolved", r.links_resolved},
        {"links_dangling", r.links_dangling},
        {"embeds_resolved", r.embeds_resolved},
        {"embeds_dangling", r.embeds_dangling},
        {"name_collisions", r.name_collisions},
        {"aliases_registered", r.aliases_registered},
        {"notes_pruned", r.notes_pruned},
        {"links_pruned", r.links_pruned},
        {"embeds_pruned", r.embeds_pruned},
        {"placeholders_created", r.placeholders_created},
        {"tags_loaded", r.tags_loaded},
        {"tag_links", r.tag_links},
        {"tags_pruned", r.tags_pruned},
        {"tag_links_pruned", r.tag_links_pruned},
        {"subtag_edges", r.subtag_edges},
        {"subtag_edges_pruned", r.subtag_edges_pruned},
        {"commit_batches", r.commit_batches},
    }};
}

Result<void, std::string> maybe_commit_batch(WriterSession& session,
                                             const VaultLoadOptions& options, uint64_t& staged,
                                             VaultLoadReport& report) {
    if (options.commit_every == 0 || staged < options.commit_every) return {};
    auto committed = session.commit_batch();
    if (!committed) return err(committed.error().message());
    ++report.commit_batches;
    staged = 0;
    return {};
}

namespace {

// Notes are parsed on a few of the runtime's workers: parsing is pure and, with the walk, all
// the work before staging. Each note lands at its file's index, so the path order stays; when
// no worker is free, the caller's thread parses everything. A note whose parse runs out of
// memory fails the load, naming the first such file in path order; the caller's cancellation
// stops it.
Result<std::vector<ParsedNote>, std::string> parse_all(std::vector<VaultFile>& files,
                                                       const std::string& root) {
    std::vector<ParsedNote> notes(files.size());
    std::vector<std::optional<std::string>> failures(files.size());
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::atomic<bool> stopped{false};
    const query_deadline::Limits limits = query_deadline::installed();
    auto work = [&] {
        const query_deadline::Scope scope(limits);
        for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < files.size();) {
            if ((i & 63u) == 0 && !query_deadline::check()) stopped.store(true, std::memory_order_relaxed);
            if (stopped.load(std::memory_order_relaxed) || failed.load(std::memory_order_relaxed)) break;
            // A throw becomes the note's failure, so the error names its file.
            try {
                notes[i] = parse_note(files[i].path, files[i].content);
            } catch (const ParseMemoryError& e) {
                failures[i] = e.what();
            } catch (const std::bad_alloc&) {
                failures[i] = "out of memory";
            } catch (const std::exception& e) {
                failures[i] = e.what();
            }
            if (failures[i]) failed.store(true, std::memory_order_relaxed);
            // Each content is released once parsed; the note keeps its own copy of the body.
            std::string().swap(files[i].content);
        }
    };
    constexpr size_t kMaxParsers = 8;
    constexpr size_t kNotesPerParser = 64;
    const size_t parsers =
        std::min({kMaxParsers, Runtime::default_workers(), files.size() / kNotesPerParser + 1});
    // The caller parses too and the workers that are free join in, so the load never waits for
    // one that is busy elsewhere.
    run_blocking_batch(parsers, parsers, [&](size_t) {
        work();
        return true;
    });
    if (stopped.load()) return err(StorageError(storage_error::Cancelled{}).message());
    for (size_t i = 0; i < files.size(); ++i) {
        if (failures[i]) return err("parsing note " + (std::filesystem::path(root) / files[i].path).string() + ": " + *failures[i]);
    }
    return notes;
}

}  // namespace

Result<VaultLoadReport, VaultLoadError> load_vault(WriterSession& session, const std::string& path,
                                                   const VaultLoadOptions& options) {
    std::vector<ParsedNote> notes;
    {
        std::vector<VaultFile> files;
        // A vault that cannot be opened is named by the path the caller gave; a failure inside it
        // names the file or directory and the cause; a note too large to load is named.
        if (auto walked = walk_vault_dir(path, path, files); !walked) {
            const WalkError& e = walked.error();
            std::string text = "walking vault at " + path;
            if (e.note_too_large) text = e.message;
            else if (!e.cause.empty()) text += ": " + e.message + ": " + e.cause;
            return err(VaultLoadError{VaultLoadError::Stage::Load, std::move(text)});
        }
        std::sort(files.begin(), files.end(),
                  [](const VaultFile& a, const VaultFile& b) { return a.path < b.path; });
        auto parsed = parse_all(files, path);
        if (!parsed) return err(VaultLoadError{VaultLoadError::Stage::Load, std::move(parsed.error())});
        notes = std::move(*parsed);
    }
    // A failed load leaves nothing of its own staged: what it staged since its last commit is
    // dropped, and writes the caller staged before the load stay.
    const uint64_t version_before = session.manifest_state().pointer.version;
    auto start = session.savepoint();
    if (!start) return err(VaultLoadError{VaultLoadError::Stage::Load, start.error().message()});
    auto taken_back = [&](std::string text) {
        if (session.manifest_state().pointer.version == version_before) (void)session.rollback_to(*start);
        else (void)session.discard_pending();  // a commit of the load took the caller's writes
        return err(VaultLoadError{VaultLoadError::Stage::Load, std::move(text)});
    };
    auto report = sync_vault_graph(notes, session, options);
    if (!report) return taken_back(std::move(report.error()));
    // The remainder, however `commit_every` is set and whether or not anything is staged.
    auto committed = session.commit_batch();
    if (!committed) {
        // Cancelled, the commit wrote nothing: the load is taken back like any cut load, not
        // left staged for whichever commit comes next.
        if (committed.error().is<storage_error::Cancelled>()) return taken_back(committed.error().message());
        return err(VaultLoadError{VaultLoadError::Stage::FinalCommit, committed.error().message()});
    }
    return std::move(*report);
}

}  // namespace korvel::markdown
