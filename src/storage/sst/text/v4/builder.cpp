/*
 * Turns documents that arrive in ascending NodeId order into the sorted material of a segment: a
 * version table, a spool of document records, and runs of term and filter records. A push checks
 * its input, writes the version row and the document record, then sends sort records through
 * admit, which spills the buffer to a run when memory gets tight. Live documents are numbered by
 * live_count, and that number ties version rows, occurrences and filter members together. A
 * reconciled builder takes finished winners and explicit term deltas instead of plain mutations. A
 * failure inside a push poisons the builder; into_parts spills what is left and hands everything
 * over.
 */
#include "storage/sst/text/v4/builder.h"
#include "storage/sst/text/v4/errors.h"

#include <algorithm>

#include "core/little_endian.h"
#include "core/xxh3_stream.h"
#include "storage/spool/spool_dir.h"
#include "storage/sst/search_delta/build_context.h"
#include "storage/sst/search_delta/search_delta_constants.h"
#include "storage/sst/text/v4/filter_sort_key.h"
#include "storage/sst/text/v4/segment_format.h"

namespace korvel::text_v4 {
namespace {


// The distinct terms of a token list, ascending. Sorted by their first eight bytes (big-endian,
// zero-padded) first: most pairs differ there, and equal prefixes fall back to the whole terms.
std::vector<std::string_view> distinct_terms(const std::vector<std::string>& tokens) {
    // The views borrow from `tokens`, so the token list must stay alive and unchanged while the
    // result is in use.
    std::vector<std::pair<uint64_t, std::string_view>> keyed;
    keyed.reserve(tokens.size());
    for (const std::string& t : tokens) {
        // Comparing these numbers agrees with comparing the terms byte by byte: "ab" gives
        // 0x6162000000000000, below "b" with 0x6200000000000000. The unsigned cast keeps bytes
        // from 0x80 up from being sign-extended over the earlier ones.
        uint64_t prefix = 0;
        for (size_t b = 0; b < 8; ++b) prefix = (prefix << 8) | (b < t.size() ? static_cast<uint8_t>(t[b]) : 0);
        keyed.emplace_back(prefix, t);
    }
    std::sort(keyed.begin(), keyed.end());
    std::vector<std::string_view> out;
    out.reserve(keyed.size());
    for (size_t i = 0; i < keyed.size(); ++i) {
        // Equal terms are neighbours after the sort, so comparing with the previous entry is
        // enough: "b", "a", "b" yields "a", "b".
        if (i == 0 || keyed[i].second != keyed[i - 1].second) out.push_back(keyed[i].second);
    }
    return out;
}

// How many runs one merge reads at once: two, the binary counter (tier i holds one run of 2^i
// spills) that bounds a build's merges. Merging more at once at larger budgets was measured
// faster; it is a change of the merge schedule, kept to one place should it be taken.
size_t merge_fan_in(uint64_t /*budget*/) { return 2; }

}  // namespace

struct TextV4ExternalBuilder::State {
    SearchLsmState state;
    TextV4ExternalSettings config;
    TextV4BuildContext context;
    std::string spool_dir;
    bool delta_output = false;
    std::optional<TextV4ReconciledStats> reconciled;
    // Set when a push fails. The version table, document spool and sort records may then cover
    // different parts of the same document, so further pushes and into_parts are refused.
    bool poisoned = false;
    // Highest NodeId taken so far. It also advances for a mutation that turns out to change
    // nothing.
    std::optional<NodeId> last_node;
    std::optional<std::string> last_term;  // of push_term_delta
    Counters counters;
    std::optional<search_delta::SearchVersionWriter> versions;
    paged_index::ScratchFile documents;
    // Running digest of the bytes appended to `documents`; both must be fed the same records in
    // the same order.
    Xxh3Stream document_digest;
    SortBuffer buffer;
    RunSlots slots;
    // Largest charge, term plus read-back slack, that admit accepts for one sort record.
    uint64_t record_cap = 0;

    // `dir` is copied into spool_dir and then moved into slots. Members are initialized in
    // declaration order, so spool_dir has to stay declared before slots, or it would copy a
    // moved-from string.
    State(paged_index::ScratchFile docs, std::string dir, uint64_t limit, size_t fan_in)
        : spool_dir(dir), documents(std::move(docs)), slots(std::move(dir), limit, fan_in) {}

    StorageResult<void> push(TextV4Mutation& m);
    StorageResult<void> push_analyzed(TextV4AnalyzedMutation& m);
    // The checks that come before any analysis, in their order.
    StorageResult<void> check_intake(const NodeId& node_id, uint64_t lsn, bool has_before, bool has_after,
                                     uint64_t text_bytes);
    StorageResult<void> push_documents(const NodeId& node_id, uint64_t lsn, const TextV4Document* before,
                                       const TextV4Document* after, std::optional<uint64_t> after_fingerprint);
    StorageResult<void> push_reconciled(const TextV4ReconciledWinner& w);
    StorageResult<void> push_term_delta(std::string_view term, int64_t df);
    StorageResult<void> admit(std::string_view term, const SortFields& fields);
    StorageResult<void> admit_document_records(const NativeFilterMap& filters, uint64_t ordinal);
    StorageResult<void> track_peak();
};

TextV4ExternalBuilder::TextV4ExternalBuilder(std::unique_ptr<State> s) : s_(std::move(s)) {}
// Defaulted here, where State is a complete type, because destroying or replacing the unique_ptr
// needs the full definition.
TextV4ExternalBuilder::TextV4ExternalBuilder(TextV4ExternalBuilder&&) noexcept = default;
TextV4ExternalBuilder& TextV4ExternalBuilder::operator=(TextV4ExternalBuilder&&) noexcept = default;
TextV4ExternalBuilder::~TextV4ExternalBuilder() = default;

// Validates the configuration and the context before it creates any spool file, so a refused build
// leaves nothing on disk. The version spool, the document spool and the sort runs share one
// directory.
StorageResult<TextV4ExternalBuilder> TextV4ExternalBuilder::create(const SearchLsmState& state,
                                                                   TextV4BuildContext context,
                                                                   const TextV4ExternalSettings& config,
                                                                   bool delta_output,
                                                                   std::optional<TextV4ReconciledStats> reconciled) {
    KORVEL_TRY(text_v4_external::validate_config(config));
    if (reconciled && !delta_output) {
        return err(precondition("text v4 reconciled statistics are valid only for DeltaRun output"));
    }
    if (state.kind != SearchIndexKind::Text || state.generation_id == uuid::Bytes{} || state.index_name.empty() ||
        context.segment_id == uuid::Bytes{}) {
        return err(invariant("text v4 build context disagrees with text generation"));
    }
    if (!search_delta::event_ranges_are_ordered(context.event_ranges))
        return err(invariant("search delta event ranges are empty, invalid, or overlapping"));
    // Done before the context moves into the State, because the pushes check the filters of their
    // documents against this list.
    if (!search_delta::normalize_property_names(context.complete_filter_properties))
        return err(invariant("text v4 complete filter property is empty"));

    const std::string dir = config.spool_dir ? *config.spool_dir : spool::temp_dir();
    auto version_file = spool::create_spool_file(dir);
    if (!version_file) return err(StorageError(std::move(version_file).error()));
    // The table sits right after the object's magic, so the spool starts as the object does.
    if (int e = fs::write_all(version_file->get(), kSegmentMagic)) {
        return err(StorageError(IoError::from_errno(e, "text v4 version spool")));
    }
    auto versions = KORVEL_TRY(search_delta::SearchVersionWriter::create(std::move(*version_file)));
    auto documents = KORVEL_TRY(paged_index::ScratchFile::create_in(dir));

    auto s = std::make_unique<State>(std::move(documents), dir, per_record_budget(config.memory_budget),
                                     merge_fan_in(config.memory_budget));
    s->state = state;
    s->config = config;
    s->context = std::move(context);
    s->delta_output = delta_output;
    s->reconciled = std::move(reconciled);
    s->versions.emplace(std::move(versions));
    // One eighth of the budget, so a single record cannot take up the sort buffer: 1 MiB allows
    // 131072 bytes. Below a budget of 32 KiB the floor of 4096 applies.
    s->record_cap = std::max<uint64_t>(config.memory_budget / 8, 4096);
    return TextV4ExternalBuilder(std::move(s));
}

StorageResult<void> TextV4ExternalBuilder::push_mutation(TextV4Mutation mutation) {
    if (s_->poisoned) {
        return err(precondition("text v4 external builder is poisoned by an earlier push failure"));
    }
    auto r = s_->push(mutation);
    // A refused input poisons the builder just as an I/O error does; the caller cannot skip the
    // bad mutation and go on.
    if (!r) s_->poisoned = true;
    return r;
}

StorageResult<void> TextV4ExternalBuilder::push_analyzed(TextV4AnalyzedMutation mutation) {
    if (s_->poisoned) {
        return err(precondition("text v4 external builder is poisoned by an earlier push failure"));
    }
    auto r = s_->push_analyzed(mutation);
    if (!r) s_->poisoned = true;
    return r;
}

// Checks the kind of builder, the LSN, the NodeId order, the shape a base demands and the text
// size. Running it ahead of analysis means oversized text is refused before memory is spent on its
// tokens.
StorageResult<void> TextV4ExternalBuilder::State::check_intake(const NodeId& node_id, uint64_t lsn, bool has_before,
                                                               bool has_after, uint64_t text_bytes) {
    if (reconciled) return err(precondition("text v4 reconciled DeltaRun requires push_reconciled"));
    if (lsn == 0) return err(precondition("text v4 external mutation uses reserved LSN zero"));
    if (last_node && !(*last_node < node_id)) {
        return err(precondition("text v4 external builder requires strictly ascending NodeIds"));
    }
    // A base holds live documents and nothing else, so it accepts neither a before-image nor a
    // deletion.
    if (!delta_output && (has_before || !has_after)) {
        return err(precondition("text v4 base requires before=None and one live after-image"));
    }
    // Recorded before the mutation is known to have an effect, so a second mutation of the same
    // node is refused even if the first was a no-op.
    last_node = node_id;
    const uint64_t workspace = config.memory_budget / 2;
    // Text may take a 64th of the workspace, which is half the budget. With a 64 MiB budget the
    // workspace is 32 MiB, and the before and after texts together may reach 512 KiB.
    if (text_bytes > workspace / 64) {
        return err(precondition("one text v4 mutation can require more than the " + std::to_string(workspace) +
                                "-byte per-record workspace"));
    }
    return {};
}

StorageResult<void> TextV4ExternalBuilder::State::push(TextV4Mutation& m) {
    const uint64_t text_bytes = (m.before ? m.before->text.size() : 0) + (m.after ? m.after->text.size() : 0);
    KORVEL_TRY(check_intake(m.node_id, m.lsn, m.before.has_value(), m.after.has_value(), text_bytes));
    std::optional<TextV4Document> before, after;
    if (m.before) before = KORVEL_TRY(TextV4Document::analyze(*m.before));
    if (m.after) after = KORVEL_TRY(TextV4Document::analyze(*m.after));
    return push_documents(m.node_id, m.lsn, before ? &*before : nullptr, after ? &*after : nullptr, std::nullopt);
}

// Takes documents that the caller has already analyzed, with their text sizes and the
// after-image's fingerprint, and joins the path of push at push_documents.
StorageResult<void> TextV4ExternalBuilder::State::push_analyzed(TextV4AnalyzedMutation& m) {
    uint64_t text_bytes = 0;
    if (__builtin_add_overflow(m.before ? m.before->text_bytes : 0, m.after ? m.after->text_bytes : 0, &text_bytes))
        text_bytes = UINT64_MAX;
    KORVEL_TRY(check_intake(m.node_id, m.lsn, m.before.has_value(), m.after.has_value(), text_bytes));
    std::optional<uint64_t> after_fingerprint;
    if (m.after) after_fingerprint = m.after->fingerprint;
    return push_documents(m.node_id, m.lsn, m.before ? &m.before->document : nullptr,
                          m.after ? &m.after->document : nullptr, after_fingerprint);
}

// Writes one mutation in a fixed order: version row, df changes of the before-image, then the
// after-image's document record, df changes, occurrences and filter members, and finally the
// counters. `after_fingerprint`, when given, is used as it stands; otherwise the fingerprint is
// computed from the document.
StorageResult<void> TextV4ExternalBuilder::State::push_documents(const NodeId& node_id, uint64_t lsn,
                                                                 const TextV4Document* before,
                                                                 const TextV4Document* after,
                                                                 std::optional<uint64_t> after_fingerprint) {
    const auto& advertised = context.complete_filter_properties;
    // Both images are checked ahead of the no-op test, so a filter outside the advertised list is
    // an error even when the mutation changes nothing.
    if (before) KORVEL_TRY(before->check_filter_properties(advertised));
    if (after) KORVEL_TRY(after->check_filter_properties(advertised));
    // An unchanged document leaves no version row, no sort records and no trace in the counters or
    // the LSN range.
    if ((before && after && *before == *after) || (!before && !after)) return {};

    if (!versions) return err(invariant("text v4 version writer is absent"));
    uint64_t fingerprint = search_delta::kCanonicalSuppressionFingerprint;
    if (after) {
        fingerprint = after_fingerprint ? *after_fingerprint : KORVEL_TRY(after->payload_fingerprint());
        // live_count before its increment is the document's ordinal, so the first live document
        // gets 0. The occurrences and filter members below use the same value, which is why the
        // increment has to come after them.
        KORVEL_TRY(versions->push(search_delta::SearchVersionRecord::live(node_id, lsn, fingerprint,
                                                                          counters.live_count)));
    } else {
        KORVEL_TRY(versions->push(search_delta::SearchVersionRecord::suppress(node_id, lsn, fingerprint)));
    }
    if (before) {
        for (std::string_view term : distinct_terms(before->tokens)) {
            // Together with the +1 records of the after-image these add up to the net change in
            // document frequency. Replacing "a a b" by "b c" gives a -1, b -1 and +1, and c +1, so
            // b nets to zero. The last field is the mutation's number, because a suppression has
            // no live ordinal.
            KORVEL_TRY(admit(term, SortFields{SortKind::DerivedDf, -1, 0, 0, counters.mutation_count}));
        }
    }
    if (after) {
        // Token positions and the length in the document record are 32 bits wide.
        if (after->tokens.size() > UINT32_MAX) return err(precondition("text v4 document length exceeds u32"));
        const uint32_t length = static_cast<uint32_t>(after->tokens.size());
        std::string record(node_id.as_bytes());
        le::append_u64(record, lsn);
        le::append_u64(record, fingerprint);
        le::append_u32(record, length);
        le::append_u32(record, 0);
        KORVEL_TRY(documents.append(record));
        document_digest.update(record);
        for (std::string_view term : distinct_terms(after->tokens)) {
            KORVEL_TRY(admit(term, SortFields{SortKind::DerivedDf, 1, 0, 0, counters.mutation_count}));
        }
        // Repeats are kept, unlike in the df records: the tokens "a b a" give a at 0 and 2 and b
        // at 1, each with length 3.
        for (uint32_t i = 0; i < length; ++i) {
            KORVEL_TRY(admit(after->tokens[i], SortFields{SortKind::Occurrence, 0, i, length, counters.live_count}));
        }
        KORVEL_TRY(admit_document_records(after->filters, counters.live_count));
        if (counters.live_count == UINT64_MAX) return err(invariant("text v4 live count overflows"));
        ++counters.live_count;
    } else {
        if (counters.suppress_count == UINT64_MAX) return err(invariant("text v4 suppress count overflows"));
        ++counters.suppress_count;
    }
    // A new document counts +1, a replacement 0 and a deletion -1, so a delta's total can be
    // negative.
    const int64_t docs = (after ? 1 : 0) - (before ? 1 : 0);
    if (__builtin_add_overflow(counters.signed_doc_count, docs, &counters.signed_doc_count)) {
        return err(invariant("text v4 signed document count overflows"));
    }
    const int64_t after_len = after ? static_cast<int64_t>(after->tokens.size()) : 0;
    const int64_t before_len = before ? static_cast<int64_t>(before->tokens.size()) : 0;
    // Adds the new length and takes off the old one: replacing 5 tokens by 3 moves the total by
    // -2.
    if (__builtin_add_overflow(counters.signed_total_len, after_len, &counters.signed_total_len) ||
        __builtin_sub_overflow(counters.signed_total_len, before_len, &counters.signed_total_len)) {
        return err(invariant("text v4 signed total length overflows"));
    }
    if (counters.mutation_count == UINT64_MAX) return err(invariant("text v4 mutation count overflows"));
    // Advances after the df records above have used the old value, so the records of one mutation
    // share one number.
    ++counters.mutation_count;
    counters.min_lsn = std::min(counters.min_lsn, lsn);
    counters.max_lsn = std::max(counters.max_lsn, lsn);
    return track_peak();
}

StorageResult<void> TextV4ExternalBuilder::push_reconciled(const TextV4ReconciledWinner& winner) {
    if (s_->poisoned) {
        return err(precondition("text v4 external builder is poisoned by an earlier push failure"));
    }
    // Calling this on a builder of the other kind is refused before any state changes, so it does
    // not poison the builder.
    if (!s_->reconciled) return err(precondition("push_reconciled requires a reconciled text v4 DeltaRun builder"));
    auto r = s_->push_reconciled(winner);
    if (!r) s_->poisoned = true;
    return r;
}

StorageResult<void> TextV4ExternalBuilder::push_term_delta(std::string_view term, int64_t df) {
    if (s_->poisoned) {
        return err(precondition("text v4 external builder is poisoned by an earlier push failure"));
    }
    if (!s_->reconciled) return err(precondition("push_term_delta requires a reconciled text v4 DeltaRun builder"));
    auto r = s_->push_term_delta(term, df);
    if (!r) s_->poisoned = true;
    return r;
}

// Writes the winning version of one node. The payload must agree with its version row in operation
// and fingerprint, and this is checked before last_node or any output is touched. No df records
// are made here; document frequencies come through push_term_delta.
StorageResult<void> TextV4ExternalBuilder::State::push_reconciled(const TextV4ReconciledWinner& w) {
    using Operation = search_delta::SearchVersionRecord::Operation;
    const auto& v = w.version;
    if (v.lsn == 0) return err(precondition("text v4 reconciled version uses reserved LSN zero"));
    if (last_node && !(*last_node < v.node_id)) {
        return err(precondition("text v4 reconciled builder requires strictly ascending NodeIds"));
    }
    std::optional<TextV4Document> doc;
    if (w.document) {
        const uint64_t workspace = config.memory_budget / 2;
        const uint64_t t = w.document->text.size();
        if (t > workspace / 64 || t > (uint64_t{1} << 58) - 1) {
            return err(precondition("one text v4 reconciled payload can require more than the " +
                                    std::to_string(workspace) + "-byte per-record workspace"));
        }
        doc = KORVEL_TRY(TextV4Document::analyze(*w.document));
        KORVEL_TRY(doc->check_filter_properties(context.complete_filter_properties));
    }
    if (!doc) {
        if (v.operation == Operation::Live) return err(precondition("text v4 reconciled live winner has no payload"));
        if (v.payload_fingerprint != search_delta::kCanonicalSuppressionFingerprint)
            return err(precondition("text v4 reconciled suppress fingerprint is not canonical"));
    } else {
        if (v.operation == Operation::Suppress)
            return err(precondition("text v4 reconciled suppress winner carries a live payload"));
        if (v.payload_ordinal == search_delta::kSuppressOrdinal)
            return err(precondition("text v4 reconciled live record uses the suppress ordinal"));
        // Recomputed from the analyzed document, so a payload paired with the wrong version row is
        // refused.
        if (KORVEL_TRY(doc->payload_fingerprint()) != v.payload_fingerprint)
            return err(precondition("text v4 reconciled live payload fingerprint disagrees with its winner"));
    }
    last_node = v.node_id;
    if (!versions) return err(invariant("text v4 version writer is absent"));
    if (!doc) {
        KORVEL_TRY(versions->push(search_delta::SearchVersionRecord::suppress(v.node_id, v.lsn, v.payload_fingerprint)));
        if (counters.suppress_count == UINT64_MAX) return err(invariant("text v4 suppress count overflows"));
        ++counters.suppress_count;
    } else {
        // The winner's own payload ordinal is not carried over: documents are renumbered by
        // live_count to match the occurrences and the document spool of this output.
        KORVEL_TRY(versions->push(search_delta::SearchVersionRecord::live(v.node_id, v.lsn, v.payload_fingerprint,
                                                                          counters.live_count)));
        if (doc->tokens.size() > UINT32_MAX) return err(precondition("text v4 document length exceeds u32"));
        const uint32_t length = static_cast<uint32_t>(doc->tokens.size());
        std::string record(v.node_id.as_bytes());
        le::append_u64(record, v.lsn);
        le::append_u64(record, v.payload_fingerprint);
        le::append_u32(record, length);
        le::append_u32(record, 0);
        KORVEL_TRY(documents.append(record));
        document_digest.update(record);
        for (uint32_t i = 0; i < length; ++i) {
            KORVEL_TRY(admit(doc->tokens[i], SortFields{SortKind::Occurrence, 0, i, length, counters.live_count}));
        }
        KORVEL_TRY(admit_document_records(doc->filters, counters.live_count));
        if (counters.live_count == UINT64_MAX) return err(invariant("text v4 live count overflows"));
        ++counters.live_count;
        // This is the plain sum of live lengths. Suppressed winners subtract nothing, and
        // signed_doc_count is left alone on this path.
        if (__builtin_add_overflow(counters.signed_total_len, int64_t{length}, &counters.signed_total_len))
            return err(invariant("text v4 final document length overflows"));
    }
    if (counters.mutation_count == UINT64_MAX) return err(invariant("text v4 mutation count overflows"));
    ++counters.mutation_count;
    counters.min_lsn = std::min(counters.min_lsn, v.lsn);
    counters.max_lsn = std::max(counters.max_lsn, v.lsn);
    return track_peak();
}

StorageResult<void> TextV4ExternalBuilder::State::push_term_delta(std::string_view term, int64_t df) {
    // Filter keys are sorted in the same records as terms, so a term beginning with their prefix
    // could be mistaken for one.
    if (term.empty() || term.starts_with(kFilterKeyPrefix))
        return err(precondition("text v4 reconciled term statistic has an invalid term"));
    if (last_term && !(*last_term < term))
        return err(precondition("text v4 reconciled term statistics must be strictly increasing"));
    // A negative df travels as its two's complement, -1 as 0xFFFFFFFFFFFFFFFF, and must be cast
    // back to a signed value when the record is read.
    KORVEL_TRY(admit(term, SortFields{SortKind::ExplicitDf, 0, 0, 0, static_cast<uint64_t>(df)}));
    last_term = std::string(term);
    uint64_t with_term = 0;
    // The kept copy of the last term counts toward the logical peak alongside the sort buffer. A
    // sum that overflows becomes the maximum and so fails the budget check.
    if (__builtin_add_overflow(counters.resident_sort_bytes, uint64_t{last_term->capacity()}, &with_term))
        with_term = UINT64_MAX;
    counters.peak_logical_bytes = std::max(counters.peak_logical_bytes, with_term);
    if (counters.peak_logical_bytes > config.memory_budget)
        return err(invariant("text v4 external logical memory exceeded configured budget"));
    return {};
}

// Admission charges the term plus what reading the record back needs (66 bytes), so that every
// admitted record passes the run reader's per-record check.
StorageResult<void> TextV4ExternalBuilder::State::admit(std::string_view term, const SortFields& fields) {
    const uint64_t need = term.size() + kRunRecordReadSlack;
    if (need > record_cap) {
        return err(precondition("one text v4 sort record requires " + std::to_string(need) +
                                " bytes, above the per-record budget"));
    }
    // What the buffer would hold with this record included. Testing it before the push makes the
    // spill happen first, so the buffer stays within half the budget: 32 MiB of a 64 MiB budget.
    uint64_t pending = 0;
    if (__builtin_mul_overflow(kSortRecordOverhead, buffer.size() + 1, &pending) ||
        __builtin_add_overflow(pending, buffer.term_bytes(), &pending) ||
        __builtin_add_overflow(pending, term.size(), &pending)) {
        return err(invariant("text v4 sort buffer accounting overflows"));
    }
    if (pending > config.memory_budget / 2 || buffer.full()) {
        // A spill may yield no run, and then slots is left as it is.
        if (auto run = KORVEL_TRY(buffer.spill(spool_dir))) KORVEL_TRY(slots.add_spill(std::move(*run)));
    }
    if (buffer.term_bytes() > UINT64_MAX - term.size()) return err(invariant("text v4 sort term bytes overflow"));
    buffer.push(term, fields);
    // Recomputed from the buffer instead of added to, so it drops again after a spill.
    counters.resident_sort_bytes = kSortRecordOverhead * buffer.size() + buffer.term_bytes();
    return track_peak();
}

// Turns each filter value of a live document into a sort key carrying the document's ordinal, so
// that sorting brings together the documents that share a value.
StorageResult<void> TextV4ExternalBuilder::State::admit_document_records(const NativeFilterMap& filters,
                                                                         uint64_t ordinal) {
    for (const auto& [property, value] : filters.entries) {
        std::string key = KORVEL_TRY(filter_sort_key(property, value));
        KORVEL_TRY(admit(key, SortFields{SortKind::FilterMember, 0, 0, 0, ordinal}));
    }
    return track_peak();
}

// Raises both high-water marks and checks the budget. The marks never fall, so once the peak
// passes the budget a later spill does not clear the error.
StorageResult<void> TextV4ExternalBuilder::State::track_peak() {
    counters.largest_resident_sort_bytes = std::max(counters.largest_resident_sort_bytes, counters.resident_sort_bytes);
    counters.peak_logical_bytes = std::max(counters.peak_logical_bytes, counters.resident_sort_bytes);
    if (counters.peak_logical_bytes > config.memory_budget) {
        return err(invariant("text v4 external logical memory exceeded configured budget"));
    }
    return {};
}

const TextV4ExternalBuilder::Counters& TextV4ExternalBuilder::counters() const { return s_->counters; }
bool TextV4ExternalBuilder::poisoned() const { return s_->poisoned; }
// Counts sort records still in memory, not documents; a spill takes its records out of this
// number.
uint64_t TextV4ExternalBuilder::buffered_records() const { return s_->buffer.size(); }
const RunSlots& TextV4ExternalBuilder::runs() const { return s_->slots; }

// Ends the build and moves the contents out of the State, so the builder must not be used
// afterwards. A poisoned builder is refused.
StorageResult<TextV4ExternalBuilder::Parts> TextV4ExternalBuilder::into_parts() && {
    State& s = *s_;
    if (s.poisoned) return err(precondition("text v4 external builder is poisoned by an earlier push failure"));
    // What is still buffered becomes a last run; without this step the newest records would be
    // missing from the final runs.
    if (auto run = KORVEL_TRY(s.buffer.spill(s.spool_dir))) KORVEL_TRY(s.slots.add_spill(std::move(*run)));
    // Read after the last spill so that its run is counted, and before the runs are taken out of
    // slots.
    const uint64_t runs_spilled = s.slots.runs_spilled();
    std::vector<Run> final_runs = KORVEL_TRY(std::move(s.slots).take_final_runs());
    std::optional<search_delta::SearchVersionWriter> versions;
    // Left empty when no row was written, as when nothing was pushed or the mutations were no-ops.
    if (s.versions && s.versions->record_count() > 0) versions = std::move(s.versions);
    // The spool stands at its end after the appends; whoever takes the parts reads it from the
    // start.
    KORVEL_TRY(s.documents.rewind());
    return Parts{
        .state = std::move(s.state),
        .config = std::move(s.config),
        .context = std::move(s.context),
        .delta_output = s.delta_output,
        .reconciled = std::move(s.reconciled),
        .counters = s.counters,
        .versions = std::move(versions),
        .documents = std::move(s.documents),
        .document_digest = nonzero_digest(s.document_digest.digest()),
        .final_runs = std::move(final_runs),
        .runs_spilled = runs_spilled,
        .run_merges = s.slots.run_merges(),
        .run_bytes = s.slots.run_bytes(),
    };
}

}  // namespace korvel::text_v4
