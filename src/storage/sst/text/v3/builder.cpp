/*
 * Builds one full-text object in a spool file from documents pushed in order. Each push appends a
 * document record to the object and hands the tokens to the occurrence buffer, so memory holds
 * occurrences, not texts. The finish spills what is left, folds the runs into one, lets the
 * assembler write postings and dictionary behind the document table, and closes the object with a
 * footer and a trailer. A failed push poisons the builder, since the object may already hold part
 * of that document.
 */
#include "storage/sst/text/v3/builder.h"

#include "core/env.h"
#include "core/hash.h"
#include "core/little_endian.h"
#include "core/tokenize.h"
#include "storage/spool/spool_dir.h"
#include "storage/sst/text/v3/external.h"
#include "storage/sst/text/v3/format.h"

namespace korvel::text_v3 {

struct TextV3ExternalBuilder::State {
    TextIndexDescriptor descriptor;
    std::optional<uint32_t> label_id;
    std::string spool_dir;  // the configured one, else the temporary directory
    uint64_t budget = 0;
    paged_index::ScratchFile output;
    text_v3_external::OccurrenceBuffer occurrences;
    uint64_t total_tokens = 0;
    uint32_t doc_count = 0;
    std::optional<NodeId> first, last;
    bool poisoned = false;

    State(TextIndexDescriptor d, std::optional<uint32_t> label, std::string dir, uint64_t share,
          paged_index::ScratchFile out)
        : descriptor(std::move(d)), label_id(label), spool_dir(dir), budget(share), output(std::move(out)),
          occurrences(share, dir) {}

    StorageResult<void> push(const NodeId& id, std::string_view text) {
        // Strict order also rules out a repeated NodeId. The first document has nothing to compare
        // with.
        if (last && !(last->bytes < id.bytes))
            return err(StorageError::precondition("text external builder requires strictly ascending NodeIds"));
        if (doc_count == UINT32_MAX) return err(invariant("text v3 document count exceeds u32"));
        const std::vector<std::string> tokens = text::tokenize(text);
        if (tokens.size() > UINT32_MAX) return err(invariant("text v3 document token count exceeds u32"));
        if (total_tokens > UINT64_MAX - tokens.size()) return err(invariant("text v3 total token count overflows u64"));
        // A document record is the id bytes followed by the token count as a little-endian u32.
        // Records lie back to back with no separator, so their total length can be checked from
        // doc_count at the finish.
        std::string record(id.as_bytes());
        char len[4];
        le::store(len, static_cast<uint32_t>(tokens.size()));
        record.append(len, 4);
        KORVEL_TRY(output.append(record));
        // The buffer's push advances this through a reference, once per accepted token. A document
        // of five tokens therefore gets positions 0 to 4 and leaves 5 here, which is what the
        // check after the loop compares.
        uint64_t position = 0;
        for (const std::string& t : tokens)
            KORVEL_TRY(occurrences.push(position, doc_count, static_cast<uint32_t>(tokens.size()), t));
        if (position != tokens.size()) return err(invariant("streaming text tokenizer produced inconsistent token counts"));
        // The counters and bounds move once the record and all occurrences are in. The occurrences
        // above were pushed with the old count, so documents are numbered from 0.
        ++doc_count;
        total_tokens += tokens.size();
        if (!first) first = id;
        last = id;
        return {};
    }
};

TextV3ExternalBuilder::TextV3ExternalBuilder(std::unique_ptr<State> state) : s_(std::move(state)) {}
TextV3ExternalBuilder::TextV3ExternalBuilder(TextV3ExternalBuilder&&) noexcept = default;
TextV3ExternalBuilder& TextV3ExternalBuilder::operator=(TextV3ExternalBuilder&&) noexcept = default;
TextV3ExternalBuilder::~TextV3ExternalBuilder() = default;

const TextIndexDescriptor& TextV3ExternalBuilder::descriptor() const { return s_->descriptor; }
std::optional<uint32_t> TextV3ExternalBuilder::label_id() const { return s_->label_id; }
bool TextV3ExternalBuilder::poisoned() const { return s_->poisoned; }
uint32_t TextV3ExternalBuilder::document_count() const { return s_->doc_count; }
uint64_t TextV3ExternalBuilder::total_token_count() const { return s_->total_tokens; }
uint64_t TextV3ExternalBuilder::memory_budget() const { return s_->budget; }

StorageResult<void> TextV3ExternalBuilder::push_text(const NodeId& node_id, std::string_view text) {
    if (s_->poisoned)
        return err(StorageError::precondition("text external builder is poisoned by an earlier push failure"));
    auto pushed = s_->push(node_id, text);
    // Refusals such as an out-of-order NodeId poison the builder too, although they wrote nothing.
    // From then on neither push_text nor the finish accepts it.
    if (!pushed.ok()) s_->poisoned = true;
    return pushed;
}

}  // namespace korvel::text_v3

namespace korvel::compaction_input {

StorageResult<text_v3::TextV3ExternalBuilder> new_text_v3_builder(const TextIndexDescriptor& descriptor,
                                                                  std::span<const std::string> label_dictionary,
                                                                  uint64_t memory_share) {
    std::string dir = spool::temp_dir();
    if (const auto configured =
            env::first_non_empty({"KORVEL_INDEX_BUILD_SPOOL_DIR", "KORVEL_COMPACTION_SPOOL_DIR", "KORVEL_SPOOL_DIR"})) {
        KORVEL_TRY(spool::check_text_spool_dir(*configured));
        dir = *configured;
    }
    std::optional<uint32_t> label_id;
    // The first matching name wins, and no match leaves the id empty without an error. The bound
    // on i keeps the cast to u32 exact.
    for (size_t i = 0; i < label_dictionary.size() && i <= UINT32_MAX; ++i) {
        if (label_dictionary[i] == descriptor.label) {
            label_id = static_cast<uint32_t>(i);
            break;
        }
    }
    if (memory_share == 0)
        return err(StorageError::precondition("text external build memory budget must be greater than zero"));
    paged_index::ScratchFile output = KORVEL_TRY(paged_index::ScratchFile::create_in(dir));
    // The magic has to be in place before the first push. Document records follow it directly, and
    // the finish compares the file length with the table offset plus the records.
    KORVEL_TRY(output.append(text_v3::kMagic));
    return text_v3::TextV3ExternalBuilder(
        std::make_unique<text_v3::TextV3ExternalBuilder::State>(descriptor, label_id, dir, memory_share, std::move(output)));
}

}  // namespace korvel::compaction_input

namespace korvel::text_v3_external {

using text_v3::invariant;

StorageResult<std::optional<text_v3::TextV3Artifact>> finish_blocking(text_v3::TextV3ExternalBuilder builder) {
    using State = text_v3::TextV3ExternalBuilder::State;
    State& s = builder.state();
    if (s.poisoned) return err(StorageError::precondition("cannot finish a poisoned text external builder"));
    if (s.doc_count == 0) return std::optional<text_v3::TextV3Artifact>();
    if (!s.first || !s.last) return err(invariant("text external builder lost its NodeId bounds"));

    // The fold sees spilled runs alone, so the occurrences still in memory must become a run
    // first. With an empty buffer this does nothing.
    KORVEL_TRY(s.occurrences.spill_run());
    const uint64_t runs_written = s.occurrences.runs_written();
    const uint64_t peak = s.occurrences.peak_logical_bytes();
    std::optional<Run> final_run = KORVEL_TRY(std::move(s.occurrences).fold());
    // Read after the fold, so that merges made during it count. The std::move above selects the
    // rvalue overload of fold and leaves the buffer object itself in place, with its counters
    // readable.
    const uint64_t merges = s.occurrences.merges();
    uint64_t spool_bytes = s.occurrences.spool_bytes();

    const uint64_t table_end = text_v3::kDocTableOffset + text_v3::kDocRecordBytes * s.doc_count;
    // Nothing but the magic and the document records may have been written so far. A difference
    // would shift the place where a reader expects the table to end.
    if (s.output.length() != table_end) return err(invariant("text external builder document table position drifted"));

    OutputAssembler assembler = KORVEL_TRY(OutputAssembler::create(s.output, s.spool_dir));
    // There may be no run at all, as when every document was pushed without a token. The object
    // then has a document table and a footer but no terms.
    if (final_run) KORVEL_TRY(assembler.consume_final_run(std::move(*final_run), s.budget));
    KORVEL_TRY(assembler.finish());
    if (spool_bytes > UINT64_MAX - assembler.spool_bytes()) return err(invariant("text spool byte counter overflows u64"));
    spool_bytes += assembler.spool_bytes();

    const uint64_t footer_offset = s.output.length();
    text_v3::Footer footer;
    footer.doc_count = s.doc_count;
    footer.total_len = s.total_tokens;
    footer.doc_table_len = text_v3::kDocRecordBytes * s.doc_count;
    footer.term_count = assembler.term_count();
    footer.min_node_id = *s.first;
    footer.max_node_id = *s.last;

    // The footer goes straight into the object; its length and CRC-32 are taken on the way.
    uint64_t footer_length = 0;
    // Feeding the previous result back into crc32 gives the checksum of the pieces joined
    // together, so the footer never has to exist in memory as a whole.
    uint32_t footer_crc = 0;
    auto write_footer = [&](std::string_view bytes) -> StorageResult<void> {
        footer_crc = crc32(bytes, footer_crc);
        footer_length += bytes.size();
        return s.output.append(bytes);
    };
    std::string head;
    // The head carries the number of directory entries, and the entries follow it. This has to
    // come after the assembler's finish, which is where the entries are counted.
    text_v3::encode_footer_head(head, footer, assembler.directory_count());
    KORVEL_TRY(write_footer(head));
    if (auto copied = assembler.copy_dictionary_directory(write_footer); !copied.ok()) {
        const StorageError& e = copied.error();
        // An invariant error gives its bare message here, so that the new text names the footer
        // step without nesting one error's full wording in another.
        const auto* inv = e.get_if<storage_error::Invariant>();
        return err(invariant("text v3 footer encode failed: " + (inv ? inv->message : e.message())));
    }
    if (footer_length == 0 || footer_length > text_v3::kMaxFooterBytes) {
        return err(invariant("text v3 footer length " + std::to_string(footer_length) + " exceeds the format limit"));
    }
    if (s.output.length() != footer_offset + footer_length)
        return err(invariant("text external builder footer position drifted"));

    // The trailer is the footer length in 8 bytes, the magic, then the footer's CRC-32 in 4 bytes.
    // Its size is fixed, so the footer can be found from the end of the object.
    std::string trailer;
    char b8[8], b4[4];
    le::store(b8, footer_length);
    trailer.append(b8, 8);
    trailer.append(text_v3::kTrailerMagic);
    le::store(b4, footer_crc);
    trailer.append(b4, 4);
    KORVEL_TRY(s.output.append(trailer));
    KORVEL_TRY(s.output.flush());
    const uint64_t length = s.output.length();
    const uint64_t on_disk = KORVEL_TRY(s.output.disk_length());
    if (on_disk != length) return err(invariant("text external artifact length changed before handoff"));
    // The file is handed over positioned at its start. The length was taken earlier, because the
    // file is moved into the artifact next.
    KORVEL_TRY(s.output.rewind());

    text_v3::TextV3Artifact artifact{std::move(s.output),
                                     length,
                                     s.doc_count,
                                     footer.term_count,
                                     s.total_tokens,
                                     *s.first,
                                     *s.last,
                                     {runs_written, merges, spool_bytes, peak}};
    return std::optional<text_v3::TextV3Artifact>(std::move(artifact));
}

}  // namespace korvel::text_v3_external
