/*
 * Opens a segment by working inwards from its two ends, then checks its footer and unpacks its
 * blocks. The trailer gives the footer's length and checksum, the footer bytes are verified before
 * being decoded, and the decoded structure is validated before a Segment is handed out. Page
 * blocks are not read while opening; decode_block checks one against its BlockRef once its stored
 * bytes have been fetched. Failed format checks come back as invariant errors, while source read
 * errors pass through.
 */
#include "storage/sst/vector/v5/v5_reader.h"

#include <cmath>
#include "storage/sst/vector/v5/v5_text.h"

#include "core/compress.h"
#include "core/hash.h"
#include "core/little_endian.h"

namespace korvel::sst::vector::v5 {
namespace {

StorageError v5_invariant(std::string_view message) { return StorageError::invariant(message); }

// Reports a read that returned a different number of bytes than the range asked for.
StorageError length_mismatch(std::string_view range, uint64_t actual, uint64_t expected) {
    return v5_invariant(v5::fill("vector v5 {} length {} != expected {}", range, actual, expected));
}

// A scale is finite and not below zero; -0.0 passes.
bool valid_scale(float s) { return std::isfinite(s) && !(s < 0.0f); }

// Requires the block to lie in [lower, footer_offset) and passes its end back as the next block's
// lower bound. With lower 8, a block at offset 8 of 100 bytes sets end to 108, so the next may
// start at 108 or later; gaps are allowed.
StorageResult<void> check_block(const BlockRef& b, uint64_t lower, uint64_t footer_offset, uint64_t& end) {
    if (b.compressed_len < 1 || b.compressed_len > kMaxCompressedLen || b.raw_len < 1 || b.raw_len > kMaxRawLen) {
        return err(v5_invariant("vector v5 page block size is invalid"));
    }
    // Must precede the addition, which could wrap to a small end and pass the bounds test.
    if (b.offset > UINT64_MAX - b.compressed_len) return err(v5_invariant("vector v5 block range overflows u64"));
    end = b.offset + b.compressed_len;
    if (b.offset < lower || end > footer_offset) {
        return err(v5_invariant("vector v5 page blocks overlap or leave object bounds"));
    }
    return {};
}

// Depth-first walk from the root: every node reached once, every page by one leaf.
StorageResult<void> walk_tree(const Footer& f) {
    // In progress means the node is an ancestor on the current path; done means its whole subtree
    // has been walked.
    enum : uint8_t { kUnvisited, kInProgress, kDone };
    std::vector<uint8_t> state(f.nodes.size(), kUnvisited);
    std::vector<bool> page_seen(f.pages.size(), false);
    // Each entry is a node and whether its children were already pushed. The explicit stack keeps
    // a very deep tree from exhausting the call stack.
    std::vector<std::pair<uint32_t, bool>> stack{{f.root, false}};
    while (!stack.empty()) {
        auto& [node, expanded] = stack.back();
        if (node >= f.nodes.size()) return err(v5_invariant("vector v5 tree node out of range"));
        // The second sight of an entry comes after its children have been popped, so the subtree
        // is complete.
        if (expanded) {
            state[node] = kDone;
            stack.pop_back();
            continue;
        }
        // If node 0 lists 1 and node 1 lists 0, the walk meets 0 in progress, which is a cycle. If
        // node 0 lists 1 twice, the second visit finds 1 done, which is a shared child.
        if (state[node] == kInProgress) return err(v5_invariant("vector v5 centroid tree contains a cycle"));
        if (state[node] == kDone) return err(v5_invariant("vector v5 centroid tree shares a child"));
        state[node] = kInProgress;
        expanded = true;
        const CentroidNode& n = f.nodes[node];
        // The page index is used without a range test, so validate_footer must have checked it
        // first. Children are pushed in reverse so that the first one listed is walked first.
        if (n.page) {
            if (page_seen[*n.page]) return err(v5_invariant("vector v5 page is referenced by multiple leaves"));
            page_seen[*n.page] = true;
        } else {
            // `node` and `expanded` refer into the stack; push after the last use.
            for (auto it = n.children.rbegin(); it != n.children.rend(); ++it) stack.emplace_back(*it, false);
        }
    }
    // A node left unvisited was not reachable from the root, even if it is well formed by itself.
    for (uint8_t s : state) {
        if (s != kDone) return err(v5_invariant("vector v5 centroid tree has unreachable nodes/pages"));
    }
    for (bool seen : page_seen) {
        if (!seen) return err(v5_invariant("vector v5 centroid tree has unreachable nodes/pages"));
    }
    return {};
}

}  // namespace

// The order matters: scalar limits come first, then the pages, then each node, and the tree walk
// last because it relies on the index checks before it. The metric text is not examined here;
// open_segment does that.
StorageResult<void> validate_footer(const Footer& f, uint64_t footer_offset) {
    if (f.format_version != kFormatVersion) {
        return err(v5_invariant(v5::fill("vector v5 unsupported format version {}", f.format_version)));
    }
    if (f.dimension < 1 || f.dimension > kMaxDimension) return err(v5_invariant("vector v5 footer has invalid dimension"));
    if (f.point_count < 1 || f.point_count > kMaxPointCount) {
        return err(v5_invariant("vector v5 footer has invalid point count"));
    }
    if (f.nodes.empty() || f.pages.empty()) return err(v5_invariant("vector v5 footer has no centroid tree/pages"));
    if (f.root >= f.nodes.size()) return err(v5_invariant("vector v5 footer root out of range"));
    if (f.branch_factor < 2 || f.page_rows == 0) return err(v5_invariant("vector v5 footer has invalid build parameters"));
    // Strict order also rules out duplicate names. Lists of zero or one name skip the loop.
    for (size_t i = 1; i < f.filter_properties.size(); ++i) {
        if (!(f.filter_properties[i - 1] < f.filter_properties[i])) {
            return err(v5_invariant("vector v5 filter properties are not strictly sorted"));
        }
    }
    // Blocks must follow the header in page order, navigation before exact, so one running end is
    // enough to prove that none overlap.
    uint64_t end = kHeaderBytes;
    uint64_t rows = 0;
    for (const PageRecord& p : f.pages) {
        if (p.rows < 1 || p.rows > f.page_rows) return err(v5_invariant("vector v5 page has invalid row count"));
        if (rows > UINT64_MAX - p.rows) return err(v5_invariant("vector v5 page row sum overflows"));
        rows += p.rows;
        uint64_t nav_end = 0;
        KORVEL_TRY(check_block(p.navigation, end, footer_offset, nav_end));
        uint64_t exact_end = 0;
        KORVEL_TRY(check_block(p.exact, nav_end, footer_offset, exact_end));
        // The product is taken in 64 bits, and the bound below keeps cells * 4 from wrapping. For
        // dimension 768 and 100 rows, raw_len must be 76800 * 4 = 307200.
        const uint64_t cells = uint64_t{f.dimension} * p.rows;  // both below 2^32
        if (cells >= (uint64_t{1} << 62)) return err(v5_invariant("vector v5 exact page size overflows"));
        if (p.exact.raw_len != cells * 4) return err(v5_invariant("vector v5 exact page declared length mismatch"));
        end = exact_end;
    }
    if (rows != f.point_count) return err(v5_invariant("vector v5 page rows do not equal point count"));
    for (const CentroidNode& n : f.nodes) {
        bool coords_ok = n.codes.size() == f.dimension && valid_scale(n.scale);
        // A zero scale makes every component zero whatever the codes are, so only all-zero codes
        // are accepted with it.
        if (coords_ok && n.scale == 0.0f) {
            for (int8_t c : n.codes) coords_ok = coords_ok && c == 0;
        }
        if (!coords_ok) return err(v5_invariant("vector v5 centroid has invalid coordinates"));
        // Rejects a node with both a page and children, and one with neither.
        if ((n.page && !n.children.empty()) || (!n.page && n.children.empty())) {
            return err(v5_invariant("vector v5 centroid must be either branch or leaf"));
        }
        if (n.page && *n.page >= f.pages.size()) return err(v5_invariant("vector v5 leaf page out of range"));
        if (!n.page) {
            // A branch may have a single child; only the upper limit comes from the branch factor.
            bool ok = n.children.size() <= f.branch_factor;
            for (uint32_t c : n.children) ok = ok && c < f.nodes.size();
            if (!ok) return err(v5_invariant("vector v5 centroid children are invalid"));
        }
    }
    return walk_tree(f);
}

// Here w is the object's full length; the trailer and footer are located by counting back from it.
StorageResult<std::shared_ptr<const Segment>> open_segment(std::shared_ptr<const ByteSource> source,
                                                           uint64_t w) {
    // The minimum of 28 bytes also keeps w - kTrailerBytes from wrapping below.
    if (w < kHeaderBytes + kTrailerBytes) return err(v5_invariant("vector v5 body too short"));
    const ByteRange probes[2] = {{0, kHeaderBytes}, {w - kTrailerBytes, w}};
    SharedBytes got[2];
    KORVEL_TRY(source->read_ranges(probes, got));
    if (got[0].size() != kHeaderBytes) return err(length_mismatch("header", got[0].size(), kHeaderBytes));
    if (got[0].view() != kMagic) return err(v5_invariant("vector v5 magic mismatch"));
    if (got[1].size() != kTrailerBytes) return err(length_mismatch("trailer", got[1].size(), kTrailerBytes));
    const std::string_view trailer = got[1].view();
    if (trailer.substr(0, 8) != kTrailerMagic) return err(v5_invariant("vector v5 trailer magic mismatch"));
    // The trailer is 8 bytes of magic, the u64 footer length, then the u32 checksum of the footer
    // bytes.
    const uint64_t l = le::load_u64(trailer.data() + 8);
    const uint32_t expected_crc = le::load_u32(trailer.data() + 16);
    if (l == 0 || l > kMaxFooterBytes) return err(v5_invariant(v5::fill("vector v5 footer length {} is invalid", l)));
    // Tested before the subtraction, which would wrap for a footer longer than the object. With w
    // = 1000 and l = 200 the footer occupies [780, 980).
    if (w - kTrailerBytes < l) return err(v5_invariant("vector v5 footer starts before object"));
    const uint64_t f_off = w - kTrailerBytes - l;
    if (f_off < kHeaderBytes) return err(v5_invariant("vector v5 footer overlaps header"));
    SharedBytes footer_bytes = KORVEL_TRY(source->read_range(f_off, w - kTrailerBytes));
    if (footer_bytes.size() != l) return err(length_mismatch("footer", footer_bytes.size(), l));
    // Verified before decoding, so damaged bytes are reported as a checksum mismatch and not as a
    // decoding error.
    if (crc32(footer_bytes.view()) != expected_crc) return err(v5_invariant("vector v5 footer checksum mismatch"));
    auto decoded = decode_footer(footer_bytes.view());
    if (!decoded) return err(v5_invariant(v5::fill("vector v5 footer decode failed: {}", decoded.error())));
    auto seg = std::make_shared<Segment>();
    seg->footer = std::move(*decoded);
    const std::optional<uint8_t> code = metric_code(seg->footer.metric);
    if (!code) return err(v5_invariant(v5::fill("vector v5 unknown metric `{}`", seg->footer.metric)));
    seg->metric = static_cast<ann::Metric>(*code);
    // The footer's start is passed as the upper bound for page blocks, so none can reach into the
    // footer.
    KORVEL_TRY(validate_footer(seg->footer, f_off));
    seg->source = std::move(source);
    seg->object_len = w;
    seg->footer_offset = f_off;
    return std::shared_ptr<const Segment>(std::move(seg));
}

// The label only names the block in errors. Length, limits and checksum are checked before any
// decompression, and out must not be used unless the call succeeds.
StorageResult<void> decode_block(std::string_view stored, const BlockRef& ref, std::string_view label,
                                 std::string& out) {
    if (stored.size() != ref.compressed_len) {
        return err(v5_invariant(v5::fill("vector v5 {} compressed length mismatch", label)));
    }
    // The limits are tested here too, so the function does not depend on the ref having passed
    // validate_footer.
    if (ref.compressed_len > kMaxCompressedLen || ref.raw_len > kMaxRawLen) {
        return err(v5_invariant(v5::fill("vector v5 {} declares an oversized block", label)));
    }
    if (crc32(stored) != ref.crc32) return err(v5_invariant(v5::fill("vector v5 {} checksum mismatch", label)));
    // One byte past raw_len is enough to tell an overlong stream.
    auto r = compress::zstd_decompress_into(stored, uint64_t{ref.raw_len} + 1, out, compress::OnExcess::Stop,
                                            ref.raw_len + size_t{1});
    if (!r) return err(v5_invariant(v5::fill("vector v5 {} decode failed: {}", label, r.error().message)));
    // Catches both directions: a short stream ends below raw_len, and a long one was stopped one
    // byte above it.
    if (out.size() != ref.raw_len) return err(v5_invariant(v5::fill("vector v5 {} raw length mismatch", label)));
    return {};
}

}  // namespace korvel::sst::vector::v5
