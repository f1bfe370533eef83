/*
 * Implements the object store interface over the GCS JSON API. Each GcsStore operation builds a
 * Call, sends it through exchange(), which adds the authorization, and maps the status to a result
 * or a store error. Object generations serve as e_tags throughout, which lets a tag from a read or
 * a listing condition a later put. GcsUpload stages parts as ordinary objects under a private
 * prefix, composes them into the destination and then deletes them, so its parts must be uploaded
 * before complete() or abort(). make_gcs_store checks the endpoint and picks the credentials
 * before any store exists.
 */
#include "storage/store/cloud/gcs_store.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "core/json/json_value.h"
#include "core/json/json_writer.h"
#include "storage/store/cloud/common.h"
#include "storage/store/cloud/conditional_put.h"
#include "storage/store/cloud/encoding.h"
#include "storage/store/cloud/endpoint.h"
#include "storage/store/cloud/gcs_auth.h"
#include "storage/store/store_errors.h"

namespace korvel::cloud {
namespace {

constexpr const char* kStore = "GCS";
constexpr size_t kMaxComposeSources = 32;
// Passed to part_index_error as the bound on part indices. At this size a completion needs two
// intermediate rounds: 10000 parts become 313 objects, then 10, which fit the final compose.
constexpr uint64_t kMaxParts = 10000;
// Parts of multipart uploads wait here as objects until they are composed; the prefix keeps
// them out of every namespace's listings.
constexpr const char* kStagingPrefix = "_korvel_uploads/";
// The metadata entry a create-only completion leaves on its object (the upload's staging id).
constexpr const char* kUploadMark = "korvel-upload";

using Query = std::vector<std::pair<std::string, std::string>>;

// A member's text: a string as it is, an integer in decimal, anything else empty.
std::string json_text(const json::Value& j, const char* name) {
    const json::Value* m = j.find(name);
    if (m == nullptr) return {};
    // The JSON API sends 64-bit numbers such as size and generation as strings; the integer case
    // below accepts services that send plain numbers.
    if (m->is_string()) return m->text;
    if (m->is_integer()) return std::to_string(m->as_i64());
    return {};
}

// Only a value that is no object gives nothing. Missing members are tolerated: the size falls back
// to 0, and without a generation the e_tag stays unset.
std::optional<ObjectMeta> meta_from_json(const json::Value& j) {
    if (!j.is_object()) return std::nullopt;
    ObjectMeta m;
    m.location = json_text(j, "name");
    m.size = parse_u64(json_text(j, "size")).value_or(0);
    std::string gen = json_text(j, "generation");
    if (!gen.empty()) m.e_tag = gen;
    m.last_modified_micros = parse_rfc3339_micros(json_text(j, "updated"));
    return m;
}

// The first pair is recognised by `out` still being empty: {alt, media} gives "?alt=media",
// further pairs are joined with "&", and an empty query adds nothing to the URL.
std::string query_string(const Query& q) {
    std::string out;
    for (const auto& [k, v] : q) {
        out += out.empty() ? "?" : "&";
        out += percent_encode(k) + "=" + percent_encode(v);
    }
    return out;
}

// Tells whether a tag can be a generation at all; put() uses it to turn away foreign tags without
// sending them.
bool numeric(std::string_view s) { return parse_u64(s).has_value(); }

// Shared ownership is required: put_multipart hands shared_from_this() to the upload, which keeps
// the store alive for as long as the upload exists.
class GcsStore : public ObjectStore, public std::enable_shared_from_this<GcsStore> {
public:
    GcsStore(GcsConfig config, Endpoint ep, GcsTokenSource tokens, const CloudTuning& tuning)
        : config_(std::move(config)),
          ep_(std::move(ep)),
          tokens_(std::move(tokens)),
          page_size_(std::max<size_t>(1, tuning.list_page_size)),
          http_(tuning.http) {}

    // The body is only a view, so the payload or JSON text behind it must outlive every exchange
    // made with the Call.
    struct Call {
        std::string method;
        std::string url;
        HeaderList headers;
        std::string_view body;
    };

    // The query goes last. copy() and compose() append their own path after the key, so they call
    // this without a query and add theirs at the end.
    std::string object_url(std::string_view key, const Query& q = {}) const {
        return ep_.base() + "/storage/v1/b/" + percent_encode(config_.bucket) + "/o/" +
               percent_encode(key) + query_string(q);
    }
    std::string bucket_url(std::string_view tail, const Query& q = {}) const {
        return ep_.base() + "/storage/v1/b/" + percent_encode(config_.bucket) + std::string(tail) +
               query_string(q);
    }

    // Any HTTP answer counts as success here, whatever its status; callers judge the status. An
    // error means no token or no answer, and `transport` is filled only in the second case.
    Result<HttpResponse, ObjectStoreError> exchange(Idempotency idem, const Call& c,
                                                    HttpError* transport = nullptr) {
        auto auth = tokens_.authorization(http_);
        if (!auth) return err(store_errors::generic(kStore, "no access token: " + auth.error()));
        // The header value is fetched once before the send, so every request built here carries
        // the same token.
        auto r = http_.send(idem, [&] {
            HttpRequest req{c.method, c.url, c.headers, c.body};
            if (*auth) req.headers.emplace_back("authorization", **auth);
            return req;
        });
        if (!r) {
            if (transport) *transport = r.error();
            return err(store_errors::generic(kStore, describe_transport(c.method, c.url, r.error())));
        }
        return std::move(*r);
    }

    // GCS wraps its errors as {"error": {"message": ...}}; only that message is taken from such an
    // answer.
    static std::string service_message(const HttpResponse& r) {
        json::Value j = json::parse_object(r.body);
        if (const json::Value* e = j.find("error"); e && e->is_object()) {
            return json_text(*e, "message");
        }
        // Plain-text answers (emulators) are shown briefly.
        return r.body.size() <= 200 ? r.body : r.body.substr(0, 200);
    }

    std::string text_of(const Call& c, const HttpResponse& r) const {
        // Trailing line ends are cut so that a plain-text answer does not break the error message
        // over lines.
        std::string msg = service_message(r);
        while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();
        return describe_status(c.method, c.url, r, "", msg);
    }

    // A 404 must become NotFound rather than a generic error, since copy(), complete() and abort()
    // test for that kind to tell absence from real failure.
    ObjectStoreError failure(const Call& c, const std::string& path, const HttpResponse& r) const {
        if (r.status == 404) return store_errors::not_found(path, text_of(c, r));
        return store_errors::generic(kStore, text_of(c, r));
    }

    StoreResult<GetResult> get(const std::string& path) override {
        if (auto e = check_key(kStore, path)) return err(*e);
        // alt=media asks for the object's bytes; the same URL without it returns the JSON metadata
        // that head() reads.
        Call c{"GET", object_url(path, {{"alt", "media"}}), {}, {}};
        auto r = KORVEL_TRY(exchange(Idempotency::Idempotent, c));
        if (r.status != 200) return err(failure(c, path, r));
        GetResult out;
        out.meta.location = path;
        out.meta.size = r.body.size();
        // The generation is used instead of the ETag header, so the tag equals the one from head()
        // and listings and can be passed to an Update put.
        out.meta.e_tag = r.header("x-goog-generation");
        if (auto lm = r.header("last-modified")) out.meta.last_modified_micros = parse_http_date_micros(*lm);
        out.bytes = std::move(r.body);
        return out;
    }

    StoreResult<std::string> get_range(const std::string& path, ByteRange range) override {
        if (auto e = check_key(kStore, path)) return err(*e);
        Call c{"GET", object_url(path, {{"alt", "media"}}), {}, {}};
        // The range logic lives in read_range; the callbacks supply this store's metadata lookup,
        // ranged request and error mapping. They share `c` by reference, so the error text
        // describes the request actually sent.
        return read_range(
            kStore, path, range, [&] { return head(path); },
            [&](const std::string& value) -> StoreResult<HttpResponse> {
                // Assigned rather than appended, so another call with a different range does not
                // leave two range headers.
                c.headers = {{"range", value}};
                return exchange(Idempotency::Idempotent, c);
            },
            [&](const HttpResponse& r) { return failure(c, path, r); });
    }

    StoreResult<ObjectMeta> head(const std::string& path) override {
        if (auto e = check_key(kStore, path)) return err(*e);
        Call c{"GET", object_url(path), {}, {}};
        auto r = KORVEL_TRY(exchange(Idempotency::Idempotent, c));
        if (r.status != 200) return err(failure(c, path, r));
        auto m = meta_from_json(json::parse_object(r.body));
        if (!m) return err(store_errors::generic(kStore, "unreadable metadata of " + path));
        // The caller's path replaces the name in the answer, which may be missing.
        m->location = path;
        return *m;
    }

    // One upload of the whole payload; `generation_match` makes it conditional.
    Call upload_call(const std::string& path, std::string_view payload,
                     std::optional<std::string> generation_match) const {
        // For a media upload the object name travels in the query, not in the URL path, and the
        // request body is the bare payload.
        Query q{{"uploadType", "media"}, {"name", path}};
        if (generation_match) q.emplace_back("ifGenerationMatch", *generation_match);
        return Call{"POST",
                    ep_.base() + "/upload/storage/v1/b/" + percent_encode(config_.bucket) + "/o" +
                        query_string(q),
                    {{"content-type", "application/octet-stream"}},
                    payload};
    }

    // The mode decides the condition: Create and Update set `match`, and a put without `match` is
    // a plain overwrite. Conditional puts take the longer way through resolve_conditional_put,
    // because a lost answer leaves open whether the write took place.
    StoreResult<PutResult> put(const std::string& path, std::string_view payload,
                               const PutMode& mode) override {
        if (auto e = check_key(kStore, path)) return err(*e);
        std::optional<std::string> match;
        // Generation 0 stands for "no live object", so the service refuses the upload when the
        // path is already taken.
        if (mode.kind == PutMode::Kind::Create) match = "0";
        if (mode.kind == PutMode::Kind::Update) {
            // Generations are the tags here; the store reports no separate versions, so an
            // expected version (or a tag that is no generation) can never match.
            if (mode.version || (mode.e_tag && !numeric(*mode.e_tag))) {
                // Looked up only to report the tag that is there now; the put fails whether or not
                // this succeeds.
                auto found = head(path);
                return err(store_errors::cas_failed(path, mode.e_tag, mode.version,
                                                    found ? found->e_tag : std::nullopt,
                                                    std::nullopt));
            }
            match = mode.e_tag;
        }
        Call c = upload_call(path, payload, match);
        // An overwrite sent twice leaves the same bytes, so it may be resent freely.
        if (!match) {
            auto r = KORVEL_TRY(exchange(Idempotency::Idempotent, c));
            if (r.status != 200) return err(failure(c, path, r));
            auto m = meta_from_json(json::parse_object(r.body));
            return PutResult{m ? m->e_tag : std::nullopt, std::nullopt};
        }
        // Not marked idempotent: a resend could meet the object its own first send wrote and be
        // refused with 412. Unclear outcomes are handed to resolve_conditional_put instead.
        auto attempt = [&]() -> PutAttempt {
            HttpError transport;
            auto r = exchange(Idempotency::NotIdempotent, c, &transport);
            if (!r) return unanswered(r.error(), transport);
            if (r->status == 200) {
                auto m = meta_from_json(json::parse_object(r->body));
                return {PutAttempt::Kind::Done, {m ? m->e_tag : std::nullopt, std::nullopt}, {},
                        r->attempts};
            }
            // An Update of a missing object answers 404; that is a failed condition just like 412,
            // as the expected generation is gone.
            bool refused =
                r->status == 412 || (r->status == 404 && mode.kind == PutMode::Kind::Update);
            // After a 5xx or 429 the answer does not settle whether the write happened. So 412 is
            // Refused, 503 is Ambiguous and 403 is Failed.
            PutAnswer answer = refused                                ? PutAnswer::Refused
                               : r->status >= 500 || r->status == 429 ? PutAnswer::Ambiguous
                                                                       : PutAnswer::Failed;
            return answered_attempt(answer, path, mode, kStore, text_of(c, *r), failure(c, path, *r),
                                    r->attempts);
        };
        return resolve_conditional_put(*this, path, mode, payload, attempt);
    }

    StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const std::string& path) override;

    // Follows nextPageToken until a page has none and gathers all pages into one result. With
    // `delimited` the service groups deeper keys into prefixes; otherwise it returns every key
    // below the prefix. An error on any page discards what was gathered.
    StoreResult<ListResult> list_pages(const std::string& prefix, bool delimited) {
        std::string p = listing_prefix(prefix);
        ListResult out;
        std::string token;
        while (true) {
            Query q{{"maxResults", std::to_string(page_size_)}};
            if (!p.empty()) q.emplace_back("prefix", p);
            if (delimited) q.emplace_back("delimiter", "/");
            if (!token.empty()) q.emplace_back("pageToken", token);
            Call c{"GET", bucket_url("/o", q), {}, {}};
            auto r = KORVEL_TRY(exchange(Idempotency::Idempotent, c));
            if (r.status != 200) return err(failure(c, prefix, r));
            json::Value j = json::parse_object(r.body);
            if (!j.is_object()) return err(store_errors::generic(kStore, "unreadable listing of " + prefix));
            if (const json::Value* items = j.find("items"); items && items->is_array()) {
                for (const auto& item : items->items) {
                    auto m = meta_from_json(item);
                    if (!m) continue;
                    // Staged parts of unfinished uploads are no objects of the store.
                    if (m->location.rfind(kStagingPrefix, 0) == 0) continue;
                    out.objects.push_back(std::move(*m));
                }
            }
            if (const json::Value* ps = j.find("prefixes"); ps && ps->is_array()) {
                for (const auto& cp : ps->items) {
                    if (!cp.is_string()) continue;
                    std::string key = trim_trailing_slash(cp.text);
                    // The slash was trimmed just above, so it is put back for the comparison:
                    // "_korvel_uploads" plus "/" equals the staging prefix and is left out.
                    if (key + "/" == kStagingPrefix) continue;
                    out.common_prefixes.push_back(std::move(key));
                }
            }
            std::string next = json_text(j, "nextPageToken");
            if (next.empty()) break;
            // A service that returns the token it was just given would keep this loop running
            // forever.
            if (next == token) {
                return err(store_errors::generic(kStore, "listing of " + prefix + " repeats its page token"));
            }
            token = std::move(next);
        }
        finish_listing(out);
        return out;
    }

    StoreResult<std::vector<ObjectMeta>> list(const std::string& prefix) override {
        ListResult all = KORVEL_TRY(list_pages(prefix, false));
        return std::move(all.objects);
    }

    StoreResult<ListResult> list_with_delimiter(const std::string& prefix) override {
        return list_pages(prefix, true);
    }

    // Deletes without the key check (staged parts live outside the namespace's keys).
    StoreResult<void> delete_object(const std::string& path) {
        Call c{"DELETE", object_url(path), {}, {}};
        auto r = KORVEL_TRY(exchange(Idempotency::Idempotent, c));
        // Both success codes are accepted: GCS answers a delete with 204, and 200 is taken as
        // well.
        if (r.status == 204 || r.status == 200) return {};
        // A resent delete finds the object gone by its own earlier send.
        if (r.status == 404 && r.attempts > 1) return {};
        return err(failure(c, path, r));
    }

    // The key check belongs here and not in delete_object, which the upload code also calls with
    // staging names.
    StoreResult<void> remove(const std::string& path) override {
        if (auto e = check_key(kStore, path)) return err(*e);
        return delete_object(path);
    }

    StoreResult<void> copy(const std::string& from, const std::string& to, CopyMode mode) override {
        if (auto e = check_key(kStore, from)) return err(*e);
        if (auto e = check_key(kStore, to)) return err(*e);
        Query q;
        if (mode == CopyMode::Create) {
            // The condition makes the service refuse atomically; the look first also covers
            // services (emulators) that ignore conditions on copies.
            auto there = head(to);
            if (there) return err(store_errors::already_exists(to, "copy target exists"));
            // Only a definite NotFound lets the copy go ahead; any other failure of the look
            // leaves the target's state unknown.
            if (there.error().kind != ObjectStoreError::Kind::NotFound) return err(there.error());
            q.emplace_back("ifGenerationMatch", "0");
        }
        Call c{"POST",
               object_url(from) + "/copyTo/b/" + percent_encode(config_.bucket) + "/o/" +
                   percent_encode(to) + query_string(q),
               {{"content-type", "application/json"}},
               {}};
        // A resent Create copy could be refused because of its own first send, so it is not marked
        // idempotent; an overwriting copy gives the same result each time.
        auto r = KORVEL_TRY(exchange(mode == CopyMode::Create ? Idempotency::NotIdempotent
                                                              : Idempotency::Idempotent,
                                     c));
        if (r.status == 200) return {};
        // The condition is sent only for Create, so 412 means the target appeared after the look
        // above.
        if (r.status == 412) return err(store_errors::already_exists(to, text_of(c, r)));
        // Reported against the source, so a 404 comes back as `from` not found.
        return err(failure(c, from, r));
    }

    // Composes the sources, in order, into `dest` (at most 32 per request). With a
    // `create_mark` the destination must not exist yet (AlreadyExists otherwise) and carries
    // the mark in its metadata: a resent request that finds the object can then tell our own
    // earlier, unanswered write from another writer's.
    StoreResult<PutResult> compose(const std::vector<std::string>& sources, const std::string& dest,
                                   const std::optional<std::string>& create_mark = std::nullopt) {
        // Must stay alive until the exchange is over, since the Call holds only a view of it.
        std::string text;
        json::Writer body(text);
        body.begin_object();
        body.key("destination");
        body.begin_object();
        body.key("contentType");
        body.string("application/octet-stream");
        if (create_mark) {
            body.key("metadata");
            body.begin_object();
            body.key(kUploadMark);
            body.string(*create_mark);
            body.end_object();
        }
        body.end_object();
        body.key("sourceObjects");
        body.begin_array();
        // The service joins the objects in array order, so this order is the byte order of the
        // result.
        for (const auto& s : sources) {
            body.begin_object();
            body.key("name");
            body.string(s);
            body.end_object();
        }
        body.end_array();
        body.end_object();
        Query q;
        if (create_mark) q.emplace_back("ifGenerationMatch", "0");
        Call c{"POST", object_url(dest) + "/compose" + query_string(q),
               {{"content-type", "application/json"}}, text};
        // May be resent even with the create condition, because the mark lets the 412 branch
        // recognise a write of this same upload.
        auto r = KORVEL_TRY(exchange(Idempotency::Idempotent, c));
        if (r.status == 200) {
            auto m = meta_from_json(json::parse_object(r.body));
            return PutResult{m ? m->e_tag : std::nullopt, std::nullopt};
        }
        if (create_mark && r.status == 412) {
            // Checked even after a single counted send: the transport resends quietly on a
            // connection that died before answering.
            Call look{"GET", object_url(dest), {}, {}};
            auto found = exchange(Idempotency::Idempotent, look);
            // If the look fails, the value stays empty, no mark is found and the 412 is reported
            // as AlreadyExists.
            json::Value j = found && found->status == 200 ? json::parse_object(found->body) : json::Value{};
            const json::Value* meta = j.find("metadata");
            // The mark holds the upload's random staging id, so a match means an earlier send of
            // this request made the object, and its generation is returned as the result.
            if (meta && meta->is_object() && json_text(*meta, kUploadMark) == *create_mark) {
                auto m = meta_from_json(j);
                return PutResult{m ? m->e_tag : std::nullopt, std::nullopt};
            }
            return err(store_errors::already_exists(dest, text_of(c, r)));
        }
        // A 404 is deliberately not passed through failure(): the missing object may be a source,
        // and NotFound for `dest` would mislead.
        return err(store_errors::generic(kStore, text_of(c, r)));
    }

    StoreResult<void> create_bucket() {
        std::string text;
        json::Writer body(text);
        body.begin_object();
        body.key("name");
        body.string(config_.bucket);
        body.end_object();
        Call c{"POST", ep_.base() + "/storage/v1/b?project=korvel",
               {{"content-type", "application/json"}}, text};
        auto r = KORVEL_TRY(exchange(Idempotency::Idempotent, c));
        // A 409 says the bucket name is already in use; counting it as success lets the call be
        // repeated.
        if (r.status == 200 || r.status == 409) return {};
        return err(store_errors::generic(kStore, text_of(c, r)));
    }

    std::string display() const override { return "GoogleCloudStorage(" + config_.bucket + ")"; }
    std::string debug() const override {
        return "GoogleCloudStorage { config: " + config_.debug() + " }";
    }

    GcsConfig config_;
    Endpoint ep_;
    // Caches and refreshes its token, which is why exchange() cannot be const.
    GcsTokenSource tokens_;
    // At least 1, whatever the tuning says, so a listing never asks for pages of zero entries.
    size_t page_size_;
    HttpClient http_;
};

// Collects the parts of one upload. Each part is an object of its own under `staging_`, and
// `parts_` records those whose upload succeeded; nothing appears at `path_` until the last compose
// in complete().
class GcsUpload : public MultipartUpload {
public:
    // The random directory keeps two uploads to the same path apart. It also serves as the mark by
    // which a Create completion knows its own object.
    GcsUpload(std::shared_ptr<GcsStore> store, std::string path)
        : store_(std::move(store)), path_(std::move(path)),
          staging_(std::string(kStagingPrefix) + random_hex(16) + "/") {}

    // Pads to five digits: 7 becomes "00007" and 12345 stays as it is. The size test keeps the
    // unsigned subtraction from wrapping on longer numbers.
    std::string part_name(uint64_t idx) const {
        std::string n = std::to_string(idx);
        return staging_ + std::string(n.size() < 5 ? 5 - n.size() : 0, '0') + n;
    }

    StoreResult<void> put_part(uint64_t idx, std::string_view bytes) override {
        if (auto e = part_index_error(kStore, idx, kMaxParts)) return err(*e);
        std::string name = part_name(idx);
        // Built directly instead of through put(), which would run the key check on the staging
        // name.
        GcsStore::Call c = store_->upload_call(name, bytes, std::nullopt);
        auto r = KORVEL_TRY(store_->exchange(Idempotency::Idempotent, c));
        if (r.status != 200) return err(store_errors::generic(kStore, store_->text_of(c, r)));
        // Taken only after the upload, so parts can be sent in parallel. A failed part is never
        // recorded, and sending an index again overwrites its object and keeps a single entry.
        std::lock_guard lock(mu_);
        parts_[idx] = name;
        return {};
    }

    // Works on a snapshot of the parts: checks them for gaps, looks at the destination for Create,
    // composes in rounds, then cleans up. The staged parts are deleted only after success, so
    // after a failure complete() can be tried again or abort() called.
    StoreResult<PutResult> complete(CompleteMode mode) override {
        std::map<uint64_t, std::string> parts;
        {
            std::lock_guard lock(mu_);
            parts = parts_;
        }
        // An upload without parts still has to produce an empty object, so an empty part 0 is
        // staged as the one source. put_part locks mu_ itself, so the lock must not be held here.
        if (parts.empty()) {
            KORVEL_TRY(put_part(0, {}));
            std::lock_guard lock(mu_);
            parts = parts_;
        }
        std::vector<std::string> sources;
        // Gaps show against the count: with parts 0, 1 and 3 the size is 3, yet staged(2) is
        // false.
        auto staged = [&](uint64_t i) { return parts.count(i) > 0; };
        if (auto e = missing_part(kStore, path_, parts.size(), staged)) return err(*e);
        // The map iterates by index, so the sources are in part order however the uploads
        // finished.
        for (const auto& [idx, name] : parts) {
            sources.push_back(name);
        }
        if (mode == CompleteMode::Create) {
            // The condition on the final compose refuses atomically; the look first also
            // covers services (emulators) that ignore conditions on composes.
            auto there = store_->head(path_);
            if (there) return err(store_errors::already_exists(path_, "completion target exists"));
            if (there.error().kind != ObjectStoreError::Kind::NotFound) return err(there.error());
        }
        // Compose in rounds of at most 32 sources until one round fits the destination. The
        // intermediate objects go whatever the outcome: abort knows only the parts.
        std::vector<std::string> made;
        // Deletion errors are ignored here so that they do not hide the outcome of the compose.
        auto drop_made = [&] {
            for (const auto& name : made) (void)store_->delete_object(name);
        };
        int round = 0;
        // Each pass turns every 32 sources into one and keeps their order. For example, 70 sources
        // form groups at 0, 32 and 64 with 32, 32 and 6 members, leaving 3 for the final compose.
        while (sources.size() > kMaxComposeSources) {
            std::vector<std::string> next;
            for (size_t at = 0; at < sources.size(); at += kMaxComposeSources) {
                std::vector<std::string> group(
                    sources.begin() + long(at),
                    sources.begin() + long(std::min(sources.size(), at + kMaxComposeSources)));
                // Round and offset make each name unique, as in "c0-32", and the leading "c" keeps
                // it apart from the all-digit part names.
                std::string name = staging_ + "c" + std::to_string(round) + "-" + std::to_string(at);
                // Composed without a mark, so intermediates left from an earlier try are simply
                // overwritten.
                auto r = store_->compose(group, name);
                if (!r) {
                    drop_made();
                    return err(r.error());
                }
                next.push_back(name);
                made.push_back(name);
            }
            sources = std::move(next);
            ++round;
        }
        std::optional<std::string> mark;
        // Overwrite completions carry no mark, so their final compose is sent without a condition.
        if (mode == CompleteMode::Create) mark = staging_;
        auto done = store_->compose(sources, path_, mark);
        // Runs before the result is checked, so the intermediates are removed on failure too.
        drop_made();
        if (!done) return err(done.error());
        clean_parts(parts);
        return *done;
    }

    // Failed deletions are ignored: the destination is already written, and a leftover part must
    // not turn the completion into an error.
    void clean_parts(const std::map<uint64_t, std::string>& parts) {
        for (const auto& [idx, name] : parts) (void)store_->delete_object(name);
        std::lock_guard lock(mu_);
        parts_.clear();
    }

    StoreResult<void> abort() override {
        std::map<uint64_t, std::string> parts;
        {
            std::lock_guard lock(mu_);
            parts = parts_;
        }
        for (const auto& [idx, name] : parts) {
            auto r = store_->delete_object(name);
            // A part that is already gone is fine, so abort() can be repeated after a partial run.
            // Any other error returns early and leaves `parts_` intact for the next try.
            if (!r && r.error().kind != ObjectStoreError::Kind::NotFound) return r;
        }
        std::lock_guard lock(mu_);
        parts_.clear();
        return {};
    }

    std::string debug() const override {
        return "GcsMultipartUpload { location: " + path_ + ", staging: " + staging_ + " }";
    }

private:
    std::shared_ptr<GcsStore> store_;
    std::string path_;
    std::string staging_;
    // Guards `parts_` only; it is released during requests to the service.
    std::mutex mu_;
    std::map<uint64_t, std::string> parts_;
};

// Defined after GcsUpload because it needs the complete type. shared_from_this() works only on a
// store owned by a shared_ptr, as make_gcs_store creates it.
StoreResult<std::unique_ptr<MultipartUpload>> GcsStore::put_multipart(const std::string& path) {
    if (auto e = check_key(kStore, path)) return err(*e);
    return std::unique_ptr<MultipartUpload>(std::make_unique<GcsUpload>(shared_from_this(), path));
}

}  // namespace

StoreResult<StoreHandle> make_gcs_store(const GcsConfig& config, const CloudTuning& tuning) {
    if (config.bucket.empty()) return err(store_errors::generic(kStore, "no bucket name"));
    std::string url = config.endpoint.value_or("https://storage.googleapis.com");
    // Emulator hosts are often given as "host:port".
    if (url.find("://") == std::string::npos) url = "http://" + url;
    auto ep = parse_endpoint(url);
    if (!ep) return err(store_errors::generic(kStore, "bad endpoint " + url + ": " + ep.error()));
    if (!ep->is_https() && !is_loopback_host(ep->host)) {
        return err(store_errors::generic(
            kStore, "endpoint " + ep->base() +
                        " uses plain HTTP, which is allowed only for a loopback emulator"));
    }
    // A loopback emulator over plain HTTP takes no credentials: none are sent there.
    GcsTokenSource tokens;
    // The order sets the precedence: a direct access token beats a service account, and with
    // nothing configured `tokens` keeps its default, anonymous access.
    if (!ep->is_https()) {
        tokens = GcsTokenSource::anonymous();
    } else if (config.access_token) {
        tokens = GcsTokenSource::fixed(Secret(*config.access_token));
    } else if (config.service_account_key || config.service_account_path) {
        // Both sources are passed on; an empty key text makes the token source read the file when
        // it first needs a token.
        tokens = GcsTokenSource::service_account(config.service_account_path,
                                                 Secret(config.service_account_key.value_or("")));
    }
    return StoreHandle(std::make_shared<GcsStore>(config, std::move(*ep), std::move(tokens), tuning));
}

StoreResult<void> gcs_create_bucket(const StoreHandle& store) {
    // Bucket creation is not part of the common store interface, so the handle is cast back, and a
    // handle to another kind of store gives an error.
    auto* gcs = dynamic_cast<GcsStore*>(store.get());
    if (!gcs) return err(store_errors::generic(kStore, "not a GCS store: " + store->display()));
    return gcs->create_bucket();
}

}  // namespace korvel::cloud
