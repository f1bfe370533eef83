// Pieces the three cloud stores share: times, error texts from HTTP answers, listing prefixes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "storage/store/cloud/http.h"
#include "storage/store/object_store.h"

namespace korvel::cloud {

// "Mon, 14 Dec 2026 08:00:00 GMT" and "20261214T080000Z" for the current UTC time.
std::string http_date_now();
std::string amz_date_now();
// Microseconds since the epoch of an RFC 7231 date or an RFC 3339 time; 0 when unreadable.
int64_t parse_http_date_micros(std::string_view text);
int64_t parse_rfc3339_micros(std::string_view text);

// A decimal u64, nothing for anything else.
std::optional<uint64_t> parse_u64(std::string_view text);

// The URL without its query: request URLs may carry a shared access signature.
std::string url_without_query(std::string_view url);

// n random bytes as hex, for upload and block identifiers.
std::string random_hex(size_t n_bytes);

// The service prefix of a listing: "" for the whole store, else the prefix without trailing
// "/" plus one "/" so that "a/b" never matches "a/bc".
std::string listing_prefix(std::string_view prefix);

// A common prefix as the service returns it ("a/b/") as a key ("a/b").
std::string trim_trailing_slash(std::string_view p);

// Orders a listing assembled from pages by key and drops repeats: a page boundary may fall
// inside a common prefix, and services then report it on both pages.
void finish_listing(ListResult& listing);

// The display text of a failed exchange: method, URL without query, status, and the service's
// error code and message when it sent them.
std::string describe_status(std::string_view method, std::string_view url, const HttpResponse& r,
                            std::string_view code, std::string_view message);
std::string describe_transport(std::string_view method, std::string_view url, const HttpError& e);

// The ranged read every cloud store performs: a start after the end is refused, an empty
// range is answered from the metadata, anything else is one request whose "Range" header
// value `fetch` receives; the answer must be 206 starting at the start, a whole-object 200
// (sliced here), or 416 (a start beyond the size). `failure` maps other answers.
StoreResult<std::string> read_range(
    std::string_view store, const std::string& path, ByteRange range,
    const std::function<StoreResult<ObjectMeta>()>& head,
    const std::function<StoreResult<HttpResponse>(const std::string& range_header)>& fetch,
    const std::function<ObjectStoreError(const HttpResponse&)>& failure);

// A part index at or above the service's limit is refused before anything is sent.
std::optional<ObjectStoreError> part_index_error(std::string_view store, uint64_t idx,
                                                 uint64_t limit);
// Staged parts must be numbered 0..n-1 without gaps; the error names the first missing one.
std::optional<ObjectStoreError> missing_part(std::string_view store, const std::string& path,
                                             uint64_t count, const std::function<bool(uint64_t)>& has);

// Rejects keys no store accepts, with the shared generic error of `store`.
std::optional<ObjectStoreError> check_key(std::string_view store, std::string_view path);

// get, ranged get and head of a store that reads an object with a plain GET of its key and
// reports its metadata in response headers (S3, Azure). `Store` provides kName, the header of
// the object version kVersionHeader, a `Call` {method, key, query, headers, body}, `exchange`
// and `failure`.
template <class Store>
class HeaderMetaReads : public ObjectStore {
public:
    StoreResult<GetResult> get(const std::string& path) override {
        if (auto e = check_key(Store::kName, path)) return err(*e);
        typename Store::Call c{"GET", path, {}, {}, {}};
        auto r = KORVEL_TRY(self().exchange(Idempotency::Idempotent, c));
        if (r.status != 200) return err(self().failure(c, path, r));
        GetResult out;
        out.meta = meta_from_headers(path, r, r.body.size());
        out.bytes = std::move(r.body);
        return out;
    }

    StoreResult<std::string> get_range(const std::string& path, ByteRange range) override {
        if (auto e = check_key(Store::kName, path)) return err(*e);
        typename Store::Call c{"GET", path, {}, {}, {}};
        return read_range(
            Store::kName, path, range, [&] { return head(path); },
            [&](const std::string& value) -> StoreResult<HttpResponse> {
                c.headers = {{"range", value}};
                return self().exchange(Idempotency::Idempotent, c);
            },
            [&](const HttpResponse& r) { return self().failure(c, path, r); });
    }

    StoreResult<ObjectMeta> head(const std::string& path) override {
        if (auto e = check_key(Store::kName, path)) return err(*e);
        typename Store::Call c{"HEAD", path, {}, {}, {}};
        auto r = KORVEL_TRY(self().exchange(Idempotency::Idempotent, c));
        if (r.status != 200) return err(self().failure(c, path, r));
        return meta_from_headers(
            path, r, parse_u64(r.header("content-length").value_or("")).value_or(0));
    }

    // The object's metadata from the headers of an answer about it; `size` as known.
    static ObjectMeta meta_from_headers(const std::string& path, const HttpResponse& r,
                                        uint64_t size) {
        ObjectMeta m;
        m.location = path;
        m.size = size;
        m.e_tag = r.header("etag");
        m.version = r.header(Store::kVersionHeader);
        if (auto lm = r.header("last-modified")) {
            m.last_modified_micros = parse_http_date_micros(*lm);
        }
        return m;
    }

private:
    Store& self() { return static_cast<Store&>(*this); }
};

}  // namespace korvel::cloud
