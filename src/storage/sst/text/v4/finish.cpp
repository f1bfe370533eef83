// Finishing a version 4 build: the regions are laid down in file order, each stage checking
// that the output is where the previous one left it, and the footer's references and content
// digest are computed from what was actually written.
#include "storage/sst/text/v4/builder.h"

#include "core/hash.h"
#include "core/little_endian.h"
#include "core/query_deadline.h"
#include "core/saturating.h"
#include "storage/spool/spool_dir.h"
#include "storage/sst/search_delta/wire_binding.h"
#include "storage/sst/text/v4/dictionary_writer.h"
#include "storage/sst/text/v4/errors.h"
#include "storage/sst/text/v4/postings_assembler.h"

namespace korvel::text_v4 {
namespace {

constexpr uint64_t kVersionCopyChunk = uint64_t{1} << 20;

// Appends the first `length` bytes of `from` to `to`; the bytes actually copied.
StorageResult<uint64_t> copy_prefix(paged_index::ScratchFile& from, uint64_t length, paged_index::ScratchFile& to) {
    constexpr uint64_t kChunk = 64 * 1024;
    uint64_t copied = 0;
    while (copied < length) {
        KORVEL_TRY(query_deadline::check());
        std::string chunk = KORVEL_TRY(from.read_at(copied, std::min(kChunk, length - copied)));
        if (chunk.empty()) break;
        KORVEL_TRY(to.append(chunk));
        copied += chunk.size();
    }
    return copied;
}

}  // namespace

// Consumes the builder. The output is append-only and each region's offset is taken from its
// current length, so the order of the stages is the file layout: magic and version table,
// documents, postings, dictionary, filter postings, footer, trailer.
StorageResult<std::optional<TextV4ExternalBuilder::Finished>> TextV4ExternalBuilder::finish() && {
    if (poisoned()) return err(precondition("cannot finish a poisoned text v4 external builder"));
    // A build without mutations gives an empty optional, not an error, and creates no output file.
    if (counters().mutation_count == 0) return std::optional<Finished>();
    Parts parts = KORVEL_TRY(std::move(*this).into_parts());
    const Counters& c = parts.counters;
    const uint64_t budget = parts.config.memory_budget;
    // An eighth of the budget, but at least 4096 bytes: 64 MiB gives 8 MiB, while 16 KiB gives
    // 4096 rather than 2048. It also caps the encoded footer.
    const uint64_t workspace = std::max<uint64_t>(budget / 8, 4096);
    uint64_t peak = c.peak_logical_bytes;
    uint64_t merged_bytes = parts.run_bytes;

    int64_t base_docs = c.signed_doc_count, base_len = c.signed_total_len;
    // Reconciled statistics replace the builder's own sums. Each live winner can add at most one
    // document and each suppress winner remove at most one, so 5 live and 3 suppress allow deltas
    // from -3 to 5. The 128-bit type lets the unsigned counts be negated and compared without
    // wrapping.
    if (parts.reconciled) {
        const __int128 d = parts.reconciled->doc_count;
        if (d < -static_cast<__int128>(c.suppress_count) || d > static_cast<__int128>(c.live_count)) {
            return err(precondition("text v4 reconciled document delta " + std::to_string(parts.reconciled->doc_count) +
                                    " leaves feasible [-" + std::to_string(c.suppress_count) + ", " +
                                    std::to_string(c.live_count) + "] bounds for " + std::to_string(c.live_count) +
                                    " live and " + std::to_string(c.suppress_count) + " suppress winners"));
        }
        base_docs = parts.reconciled->doc_count;
        base_len = parts.reconciled->total_len;
    }

    if (!parts.versions) return err(invariant("text v4 version writer is absent"));
    auto table = KORVEL_TRY(std::move(*parts.versions).finish());
    parts.versions.reset();
    // The table's own counts must match the counters, since both describe the same winners and
    // both end up in the finished segment.
    if (table.ref.live_count != c.live_count || table.ref.suppress_count != c.suppress_count) {
        return err(invariant("text v4 external version counts diverged"));
    }
    const std::string dir = parts.config.spool_dir ? *parts.config.spool_dir : spool::temp_dir();
    auto output = KORVEL_TRY(paged_index::ScratchFile::create_in(dir));
    // The version spool starts with the magic, so the table lands at offset 8 as it was written.
    // Copied a chunk at a time with checks between: a large table is many MiB.
    if (::lseek(table.file.get(), 0, SEEK_SET) < 0) {
        return err(StorageError(IoError::from_errno(errno, "text v4 version spool")));
    }
    // The table reference is reused unchanged for the output, which holds only if the table starts
    // right behind the magic in both files.
    if (table.ref.offset != kSegmentMagic.size()) return err(invariant("text v4 external version spool length changed"));
    // The length includes the magic, so this copy is also what gives the output its opening bytes.
    const uint64_t version_length = kSegmentMagic.size() + table.ref.length;
    for (uint64_t at = 0; at < version_length;) {
        KORVEL_TRY(query_deadline::check());
        const uint64_t want = std::min<uint64_t>(kVersionCopyChunk, version_length - at);
        std::string chunk;
        if (int e = fs::pread_full(table.file.get(), at, want, chunk)) {
            return err(StorageError(IoError::from_errno(e, "text v4 version spool")));
        }
        // A short read means the spool is smaller than its reference says.
        if (chunk.size() != want) return err(invariant("text v4 external version spool length changed"));
        KORVEL_TRY(output.append(chunk));
        at += want;
    }

    // Document table.
    uint64_t doc_bytes = 0;
    if (__builtin_mul_overflow(c.live_count, kDocumentRecordBytes, &doc_bytes)) {
        return err(invariant("text v4 document table length overflows"));
    }
    // Requires the exact length, because the prefix copy below would silently leave out surplus
    // bytes.
    if (KORVEL_TRY(parts.documents.disk_length()) != doc_bytes) {
        return err(invariant("text v4 external document spool length changed"));
    }
    const uint64_t doc_offset = output.length();
    if (KORVEL_TRY(copy_prefix(parts.documents, doc_bytes, output)) != doc_bytes) {
        return err(invariant("text v4 external document copy length changed"));
    }
    const TextV4RegionRef document_table{doc_offset, doc_bytes, c.live_count, parts.document_digest};

    // Postings region.
    const uint64_t postings_offset = output.length();
    // The fields are filled by position, so their order must follow the struct. Cardinality limits
    // 0 and 1 are used here; limit 2 goes to the dictionary.
    AssemblerLimits limits{c.live_count,
                           c.mutation_count,
                           parts.reconciled.has_value(),
                           parts.config.cardinality_limits[1],
                           static_cast<int>(parts.config.extra),
                           per_record_budget(budget),
                           budget / 8,
                           parts.config.cardinality_limits[0],
                           budget / 8};
    // Postings go straight into `output`, while terms and filter data collect in the two scratch
    // files, because their regions can be laid down only after the postings are complete.
    auto assembler = KORVEL_TRY(PostingsAssembler::create(output, KORVEL_TRY(paged_index::ScratchFile::create_in(dir)),
                                                          KORVEL_TRY(paged_index::ScratchFile::create_in(dir)), limits));
    // With no runs the assembler is still finished, so the later stages get their spools and
    // totals in either case.
    if (!parts.final_runs.empty()) {
        KORVEL_TRY(assembler.consume(std::move(parts.final_runs), per_record_budget(budget)));
    }
    AssemblyOutput assembly = KORVEL_TRY(std::move(assembler).finish());
    uint64_t resident = assembly.filter_resident_bytes;
    // Takes the largest of several moments rather than their sum, as they do not coincide. A raw
    // posting block counts three times: 1000 resident bytes, a 2000-byte block and a 4096-byte
    // workspace make 1000 + 6000 + 4096 = 11096.
    peak = std::max({peak, saturating_add(assembly.largest_filter_accumulator, resident),
                     saturating_add(saturating_add(resident, saturating_mul(3, assembly.largest_raw_posting_block)),
                                    workspace),
                     saturating_add(saturating_add(resident, assembly.largest_pending_bytes), workspace)});
    merged_bytes = saturating_add(merged_bytes, saturating_add(assembly.term_spool_bytes, assembly.filter_spool_bytes));
    // The start must be the offset noted before the assembler was created, and the end must be the
    // present end of the output; otherwise the region reference would point at the wrong bytes.
    if (assembly.postings_start != postings_offset || assembly.postings_end != output.length()) {
        return err(invariant("text v4 external postings region position drifted"));
    }
    const TextV4RegionRef postings{postings_offset, assembly.postings_end - postings_offset,
                                   assembly.posting_block_count, assembly.postings_digest};

    // Dictionary, then filter postings; a property over the value cap is no longer advertised.
    DictionaryOutput dictionary = KORVEL_TRY(write_dictionary(
        output, std::move(assembly.term_spool), assembly.term_count, parts.config.cardinality_limits[2],
        static_cast<int>(parts.config.extra), per_record_budget(budget), budget / 8));
    resident = saturating_add(resident, dictionary.resident_bytes);
    peak = std::max(peak, saturating_add(resident, saturating_mul(3, dictionary.largest_block)));
    std::vector<std::string> advertised;
    // The binary search needs `dropped_filter_properties` to be sorted. The resulting list goes
    // both to the filter writer and into the segment's metadata, so the two agree on which
    // properties are complete.
    for (const std::string& name : parts.context.complete_filter_properties) {
        if (!std::binary_search(assembly.dropped_filter_properties.begin(), assembly.dropped_filter_properties.end(),
                                name)) {
            advertised.push_back(name);
        }
    }
    FilterOutput filters = KORVEL_TRY(write_filters(output, std::move(assembly.filter_spool),
                                                    assembly.filter_directory, advertised, c.live_count, budget,
                                                    static_cast<int>(parts.config.extra)));
    resident = std::max(resident, saturating_add(dictionary.resident_bytes, filters.resident_bytes));
    peak = std::max(peak, saturating_add(saturating_add(resident, filters.resident_bytes),
                                         saturating_mul(3, filters.largest_raw_posting)));

    // Footer.
    KORVEL_TRY(check_base_statistics(parts.delta_output, base_docs, base_len));
    // Can be computed only now: it takes in the references of the regions, whose offsets, lengths
    // and digests are known once they have been written. It must also come before the dictionary
    // and filter directory are moved into the footer.
    const uint64_t digest = KORVEL_TRY(content_digest(table.ref, base_docs, base_len, document_table, postings,
                                                      dictionary.sparse_dictionary, filters.directory));
    SearchSegmentRef segment;
    segment.sst_id = parts.context.segment_id;
    segment.role = parts.delta_output ? SearchSegmentRole::Delta : SearchSegmentRole::Base;
    segment.format = SearchSegmentFormat::TextV4;
    segment.payload = SearchPayloadMode::Complete;
    segment.event_ranges = parts.context.event_ranges;
    segment.min_lsn = c.min_lsn;
    segment.max_lsn = c.max_lsn;
    segment.mutation_count = c.mutation_count;
    segment.live_payload_count = c.live_count;
    segment.suppress_count = c.suppress_count;
    segment.content_xxh3 = digest;
    segment.complete_filter_properties = advertised;
    // A Delta keeps signed changes, which may be negative; a Base stores absolute totals.
    segment.stats = parts.delta_output
                        ? SearchSegmentStats::text(SearchStatValue::of_delta(base_docs),
                                                   SearchStatValue::of_delta(base_len), 0)
                        : SearchSegmentStats::text(SearchStatValue::of_absolute(static_cast<uint64_t>(base_docs)),
                                                   SearchStatValue::of_absolute(static_cast<uint64_t>(base_len)), 0);
    TextV4Footer footer;
    // The binding is built from `segment`, so every segment field must be set before this call.
    footer.binding = KORVEL_TRY(search_delta::build_wire_binding(parts.state, segment, table.ref));
    footer.base_doc_count = base_docs;
    footer.base_total_len = base_len;
    footer.document_table = document_table;
    footer.postings = postings;
    footer.sparse_dictionary = std::move(dictionary.sparse_dictionary);
    footer.filter_directory = std::move(filters.directory);
    // The size is worked out before encoding, so an oversized footer is refused without building
    // its bytes.
    auto size = footer_serialized_size(footer);
    if (!size) return err(precondition("text v4 footer size failed: " + size.error().message));
    if (*size > workspace) {
        return err(precondition("text v4 footer requires " + std::to_string(*size) +
                                " bytes, above the configured footer workspace"));
    }
    const std::string footer_bytes = KORVEL_TRY(encode_footer(footer));
    peak = std::max(peak, saturating_add(resident, footer_bytes.size()));
    const uint64_t footer_offset = output.length();
    // The trailer is the magic, the footer's length as a u64 and its CRC-32, in that order. Having
    // a fixed size at the end of the file, it lets a reader find the footer by working backwards.
    std::string trailer(kTrailerMagic);
    le::append_u64(trailer, footer_bytes.size());
    le::append_u32(trailer, crc32(footer_bytes));
    KORVEL_TRY(output.append(footer_bytes));
    KORVEL_TRY(output.append(trailer));
    const uint64_t total = footer_offset + footer_bytes.size() + kTrailerBytes;
    // An unsigned sum that wrapped comes out smaller than its first operand.
    if (total < footer_offset) return err(invariant("text v4 external object length overflows"));
    // Compares both the tracked length and the length on disk, so a write that did not fully reach
    // the file is caught before the segment is handed over.
    if (output.length() != total || KORVEL_TRY(output.disk_length()) != total) {
        return err(invariant("text v4 external artifact length changed"));
    }
    // The peak is a modeled figure gathered over all stages, so it can be judged only here; a peak
    // equal to the budget passes.
    if (peak > budget) return err(invariant("text v4 external peak accounting exceeds configured budget"));
    KORVEL_TRY(output.rewind());
    // Guards the narrowing cast to `block_count` below.
    if (footer.sparse_dictionary.size() > UINT32_MAX) return err(invariant("text v4 dictionary block count exceeds u32"));

    // Ownership of the file passes to the result through `release`. The block count is read from
    // `footer`, as the dictionary vector was moved there.
    Finished out;
    out.segment.file = std::move(output).release();
    out.segment.length = total;
    out.segment.segment = std::move(segment);
    out.segment.version_table = table.ref;
    out.segment.footer_length = footer_bytes.size();
    out.segment.block_count = static_cast<uint32_t>(footer.sparse_dictionary.size());
    out.dropped_filter_properties = std::move(assembly.dropped_filter_properties);
    out.peak_logical_bytes = peak;
    out.runs_spilled = parts.runs_spilled;
    out.run_merges = parts.run_merges;
    out.merged_bytes = merged_bytes;
    return std::optional<Finished>(std::move(out));
}

}  // namespace korvel::text_v4
