#include "storage/store/cloud/s3_store.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "core/hex.h"
#include "storage/store/cloud/common.h"
#include "storage/store/cloud/conditional_put.h"
#include "storage/store/cloud/encoding.h"
#include "storage/store/cloud/endpoint.h"
#include "storage/store/cloud/sigv4.h"
#include "storage/store/cloud/xml.h"
#include "storage/store/listing.h"
#include "storage/store/store_errors.h"

namespace korvel::cloud {
namespace {

constexpr const char* kStore = "S3";
constexpr uint64_t kMaxParts = 10000;
// Metadata every multipart object carries: its upload's random mark, which tells a resent
// completion that finds the object whether our own earlier send made it.
constexpr const char* kMarkHeader = "x-amz-meta-korvel-upload";
using Query = std::vector<std::pair<std::string, std::string>>;

struct ServiceError {
    std::string code, message;
};

ServiceError service_error(const HttpResponse& r) {
    auto doc = parse_xml(r.body);
    if (!doc || doc->name != "Error") return {};
    return {doc->child_text("Code"), doc->child_text("Message")};
}

class S3Store : public HeaderMetaReads<S3Store>, public std::enable_shared_from_this<S3Store> {
public:
    static constexpr const char* kName = kStore;
    static constexpr const char* kVersionHeader = "x-amz-version-id";

    S3Store(S3Config config, Endpoint ep, bool virtual_hosted, const CloudTuning& tuning)
        : config_(std::move(config)),
          ep_(std::move(ep)),
          virtual_hosted_(virtual_hosted),
          region_(config_.region.value_or("us-east-1")),
          page_size_(std::max<size_t>(1, tuning.list_page_size)),
          http_(tuning.http) {
        creds_.key_id = config_.access_key_id.value_or("");
        creds_.secret = Secret(config_.secret_access_key.value_or(""));
        creds_.session_token = Secret(config_.session_token.value_or(""));
    }

    // One exchange with the service. `key` empty addresses the bucket itself.
    struct Call {
        std::string method;
        std::string key;
        Query query;
        HeaderList headers;
        std::string_view body;
    };

    std::string url_of(const Call& c) const {
        std::string path = c.key.empty() ? "" : "/" + percent_encode(c.key, true);
        std::string base = virtual_hosted_
                               ? ep_.scheme + "://" + config_.bucket + "." + ep_.authority() + ep_.path
                               : ep_.base() + "/" + percent_encode(config_.bucket);
        std::string q = sigv4_canonical_query(c.query);
        return base + (path.empty() && virtual_hosted_ ? "/" : path) + (q.empty() ? "" : "?" + q);
    }

    Result<HttpResponse, ObjectStoreError> exchange(Idempotency idem, const Call& c,
                                                    HttpError* transport = nullptr) {
        if (!config_.skip_signature && (creds_.key_id.empty() || creds_.secret.empty())) {
            return err(store_errors::generic(
                kStore, "no credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY "
                        "(or AWS_SKIP_SIGNATURE=true for a public bucket)"));
        }
        std::string url = url_of(c);
        std::string payload_hash = hex_lower(sha256(c.body));
        auto build = [&] {
            HttpRequest req{c.method, url, c.headers, c.body};
            std::string host = virtual_hosted_ ? config_.bucket + "." + ep_.authority()
                                               : ep_.authority();
            req.headers.emplace_back("host", host);
            if (!config_.skip_signature) {
                std::string date = amz_date_now();
                req.headers.emplace_back("x-amz-date", date);
                req.headers.emplace_back("x-amz-content-sha256", payload_hash);
                if (!creds_.session_token.empty()) {
                    req.headers.emplace_back("x-amz-security-token", creds_.session_token.reveal());
                }
                size_t start = url.find("://") + 3;
                size_t slash = url.find('/', start);
                std::string path = slash == std::string::npos
                                       ? "/"
                                       : url_without_query(std::string_view(url).substr(slash));
                SigV4Request sreq{c.method, path, c.query, req.headers, payload_hash};
                req.headers.emplace_back(
                    "authorization", sigv4_authorization(sreq, creds_, date, region_, "s3"));
            }
            return req;
        };
        auto r = http_.send(idem, build);
        if (!r) {
            if (transport) *transport = r.error();
            return err(store_errors::generic(kStore, describe_transport(c.method, url, r.error())));
        }
        return std::move(*r);
    }

    // The error of an unexpected answer about `path`.
    ObjectStoreError failure(const Call& c, const std::string& path, const HttpResponse& r) const {
        ServiceError se = service_error(r);
        std::string text = describe_status(c.method, url_of(c), r, se.code, se.message);
        if (r.status == 404 && se.code != "NoSuchBucket" && se.code != "NoSuchUpload") {
            return store_errors::not_found(path, text);
        }
        return store_errors::generic(kStore, text);
    }

    StoreResult<PutResult> put(const std::string& path, std::string_view payload,
                               const PutMode& mode) override {
        if (auto e = check_key(kStore, path)) return err(*e);
        bool conditional = mode.kind == PutMode::Kind::Create ||
                           (mode.kind == PutMode::Kind::Update && (mode.e_tag || mode.version));
        if (!conditional) {
            Call c{"PUT", path, {}, {{"content-type", "application/octet-stream"}}, payload};
            auto r = KORVEL_TRY(exchange(Idempotency::Idempotent, c));
            if (r.status != 200) return err(failure(c, path, r));
            return PutResult{r.header("etag"), r.header("x-amz-version-id")};
        }
        if (auto e = version_mismatch(*this, path, mode)) return err(*e);
        HeaderList headers{{"content-type", "application/octet-stream"}};
        append_condition_headers(headers, mode);
        Call c{"PUT", path, {}, headers, payload};
        auto attempt = [&]() -> PutAttempt {
            HttpError transport;
            auto r = exchange(Idempotency::NotIdempotent, c, &transport);
            if (!r) return unanswered(r.error(), transport);
            if (r->status == 200) {
                return {PutAttempt::Kind::Done, {r->header("etag"), r->header("x-amz-version-id")},
                        {}, r->attempts};
            }
            ServiceError se = service_error(*r);
            std::string text = describe_status(c.method, url_of(c), *r, se.code, se.message);
            bool refused =
                r->status == 412 || (r->status == 404 && mode.kind == PutMode::Kind::Update);
            // 409: a concurrent conditional write to the key was in progress.
            PutAnswer answer = refused                                ? PutAnswer::Refused
                               : r->status == 409 || r->status >= 500 ? PutAnswer::Ambiguous
                                                                       : PutAnswer::Failed;
            return answered_attempt(answer, path, mode, kStore, text, failure(c, path, *r),
                                    r->attempts);
        };
        return resolve_conditional_put(*this, path, mode, payload, attempt);
    }

    StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const std::string& path) override;

    // Pages through ListObjectsV2; `delimited` asks for one level.
    StoreResult<ListResult> list_pages(const std::string& prefix, bool delimited) {
        std::string p = listing_prefix(prefix);
        ListResult out;
        std::string token;
        while (true) {
            Call c{"GET", "", {{"list-type", "2"}, {"max-keys", std::to_string(page_size_)}}, {}, {}};
            if (!p.empty()) c.query.emplace_back("prefix", p);
            if (delimited) c.query.emplace_back("delimiter", "/");
            if (!token.empty()) c.query.emplace_back("continuation-token", token);
            auto r = KORVEL_TRY(exchange(Idempotency::Idempotent, c));
            if (r.status != 200) return err(failure(c, prefix, r));
            auto doc = parse_xml(r.body);
            if (!doc || doc->name != "ListBucketResult") {
                return err(store_errors::generic(
                    kStore, "unreadable listing: " + (doc ? "root " + doc->name : doc.error())));
            }
            for (const XmlElement* e : doc->all("Contents")) {
                ObjectMeta m;
                m.location = e->child_text("Key");
                m.size = parse_u64(e->child_text("Size")).value_or(0);
                if (auto* t = e->child("ETag")) m.e_tag = t->text;
                if (auto* v = e->child("VersionId")) m.version = v->text;
                m.last_modified_micros = parse_rfc3339_micros(e->child_text("LastModified"));
                out.objects.push_back(std::move(m));
            }
            for (const XmlElement* e : doc->all("CommonPrefixes")) {
                out.common_prefixes.push_back(trim_trailing_slash(e->child_text("Prefix")));
            }
            if (doc->child_text("IsTruncated") != "true") break;
            std::string next = doc->child_text("NextContinuationToken");
            if (next.empty() || next == token) {
                return err(store_errors::generic(kStore, "listing of " + prefix +
                                                             " is truncated without a usable "
                                                             "continuation token"));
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

    StoreResult<void> remove(const std::string& path) override {
        // S3 answers a delete of a missing key with success; the store's contract reports it.
        KORVEL_TRY(head(path));
        Call c{"DELETE", path, {}, {}, {}};
        auto r = KORVEL_TRY(exchange(Idempotency::Idempotent, c));
        if (r.status != 204 && r.status != 200) return err(failure(c, path, r));
        return {};
    }

    StoreResult<void> copy(const std::string& from, const std::string& to, CopyMode mode) override {
        if (auto e = check_key(kStore, from)) return err(*e);
        if (auto e = check_key(kStore, to)) return err(*e);
        HeaderList headers{{"x-amz-copy-source",
                            "/" + config_.bucket + "/" + percent_encode(from, true)}};
        if (mode == CopyMode::Create) {
            // Services that honour a condition on copies refuse atomically; the look first
            // covers those that do not (a race with a concurrent writer stays possible there).
            auto there = head(to);
            if (there) return err(store_errors::already_exists(to, "copy target exists"));
            if (there.error().kind != ObjectStoreError::Kind::NotFound) return err(there.error());
            headers.emplace_back("if-none-match", "*");
        }
        Call c{"PUT", to, {}, headers, {}};
        auto r = KORVEL_TRY(exchange(mode == CopyMode::Create ? Idempotency::NotIdempotent
                                                              : Idempotency::Idempotent,
                                     c));
        ServiceError se = service_error(r);
        if (r.status == 200 && se.code.empty()) return {};
        std::string text = describe_status(c.method, url_of(c), r, se.code, se.message);
        if (r.status == 412) return err(store_errors::already_exists(to, text));
        if (r.status == 404 && se.code == "NoSuchKey") return err(store_errors::not_found(from, text));
        return err(store_errors::generic(kStore, text));
    }

    StoreResult<void> create_bucket() {
        std::string body;
        if (region_ != "us-east-1") {
            body = "<CreateBucketConfiguration><LocationConstraint>" + xml_escape(region_) +
                   "</LocationConstraint></CreateBucketConfiguration>";
        }
        Call c{"PUT", "", {}, {}, body};
        auto r = KORVEL_TRY(exchange(Idempotency::Idempotent, c));
        ServiceError se = service_error(r);
        if (r.status == 200 || se.code == "BucketAlreadyOwnedByYou") return {};
        return err(store_errors::generic(kStore, describe_status(c.method, url_of(c), r, se.code, se.message)));
    }

    std::string display() const override { return "AmazonS3(" + config_.bucket + ")"; }
    std::string debug() const override { return "AmazonS3 { config: " + config_.debug() + " }"; }

    S3Config config_;
    Endpoint ep_;
    bool virtual_hosted_;
    std::string region_;
    size_t page_size_;
    AwsCredentials creds_;
    HttpClient http_;
};

class S3Upload : public MultipartUpload {
public:
    S3Upload(std::shared_ptr<S3Store> store, std::string path, std::string upload_id, std::string mark)
        : store_(std::move(store)),
          path_(std::move(path)),
          upload_id_(std::move(upload_id)),
          mark_(std::move(mark)) {}

    StoreResult<void> put_part(uint64_t idx, std::string_view bytes) override {
        if (auto e = part_index_error(kStore, idx, kMaxParts)) return err(*e);
        S3Store::Call c{"PUT", path_,
                        {{"partNumber", std::to_string(idx + 1)}, {"uploadId", upload_id_}},
                        {},
                        bytes};
        auto r = KORVEL_TRY(store_->exchange(Idempotency::Idempotent, c));
        if (r.status != 200) return err(store_->failure(c, path_, r));
        auto etag = r.header("etag");
        if (!etag) return err(store_errors::generic(kStore, "part upload answered without an ETag"));
        std::lock_guard lock(mu_);
        parts_[idx] = *etag;
        return {};
    }

    StoreResult<PutResult> complete(CompleteMode mode) override {
        std::map<uint64_t, std::string> parts;
        {
            std::lock_guard lock(mu_);
            parts = parts_;
        }
        if (parts.empty()) {
            KORVEL_TRY(put_part(0, {}));
            std::lock_guard lock(mu_);
            parts = parts_;
        }
        std::string body = "<CompleteMultipartUpload>";
        auto staged = [&](uint64_t i) { return parts.count(i) > 0; };
        if (auto e = missing_part(kStore, path_, parts.size(), staged)) return err(*e);
        for (const auto& [idx, etag] : parts) {
            body += "<Part><PartNumber>" + std::to_string(idx + 1) + "</PartNumber><ETag>" +
                    xml_escape(etag) + "</ETag></Part>";
        }
        body += "</CompleteMultipartUpload>";
        bool create_only = mode == CompleteMode::Create;
        HeaderList headers{{"content-type", "application/xml"}};
        if (create_only) headers.emplace_back("if-none-match", "*");
        S3Store::Call c{"POST", path_, {{"uploadId", upload_id_}}, headers, body};
        auto r = KORVEL_TRY(store_->exchange(Idempotency::Idempotent, c));
        ServiceError se = service_error(r);
        // The service may report a failure inside a 200 answer.
        if (r.status == 200 && se.code.empty()) {
            auto doc = parse_xml(r.body);
            std::optional<std::string> etag;
            if (doc && doc->child("ETag")) etag = doc->child_text("ETag");
            return PutResult{etag, r.header("x-amz-version-id")};
        }
        bool refused = create_only && r.status == 412;
        if (refused || (r.status == 404 && se.code == "NoSuchUpload")) {
            // An earlier send may have completed the upload and lost its answer (a resent
            // create-only completion then finds our own object). The attempt count cannot
            // rule that out: the transport resends quietly on a connection that died before
            // answering. This upload's mark proves the object ours; for an overwrite, so
            // does its multipart e-tag (MD5 of the parts' MD5s, with the part count), which
            // equal bytes from another writer share, so a create-only one relies on the mark.
            S3Store::Call look{"HEAD", path_, {}, {}, {}};
            auto m = store_->exchange(Idempotency::Idempotent, look);
            if (m && m->status == 200) {
                auto e_tag = m->header("etag");
                auto want = create_only ? std::nullopt : expected_etag(parts);
                bool ours = m->header(kMarkHeader) == mark_ || (want && e_tag == *want);
                if (ours) return PutResult{e_tag, m->header("x-amz-version-id")};
            }
        }
        std::string text = describe_status(c.method, store_->url_of(c), r, se.code, se.message);
        if (refused) return err(store_errors::already_exists(path_, text));
        return err(store_errors::generic(kStore, text));
    }

    // Nothing when a part's e-tag is not the hex MD5 the service should have sent: then the
    // object can't be proved ours by its e-tag.
    static std::optional<std::string> expected_etag(const std::map<uint64_t, std::string>& parts) {
        std::string digests;
        for (const auto& [idx, etag] : parts) {
            std::string hex = etag;
            hex.erase(std::remove(hex.begin(), hex.end(), '"'), hex.end());
            auto bytes = hex::decode(hex);
            if (!bytes) return std::nullopt;
            digests += *bytes;
        }
        return "\"" + hex_lower(md5(digests)) + "-" + std::to_string(parts.size()) + "\"";
    }

    StoreResult<void> abort() override {
        S3Store::Call c{"DELETE", path_, {{"uploadId", upload_id_}}, {}, {}};
        auto r = KORVEL_TRY(store_->exchange(Idempotency::Idempotent, c));
        if (r.status == 204 || r.status == 200 || r.status == 404) return {};
        return err(store_->failure(c, path_, r));
    }

    std::string debug() const override {
        return "S3MultipartUpload { location: " + path_ + ", upload_id: " + upload_id_ + " }";
    }

private:
    std::shared_ptr<S3Store> store_;
    std::string path_;
    std::string upload_id_;
    std::string mark_;  // the object's metadata mark, unique to this upload
    std::mutex mu_;
    std::map<uint64_t, std::string> parts_;
};

StoreResult<std::unique_ptr<MultipartUpload>> S3Store::put_multipart(const std::string& path) {
    if (auto e = check_key(kStore, path)) return err(*e);
    // Starting an upload is not idempotent, but a repeated start only leaves an empty upload
    // behind that the bucket's lifecycle rules clean up; it is still sent only once.
    std::string mark = random_hex(16);
    Call c{"POST", path, {{"uploads", ""}}, {{kMarkHeader, mark}}, {}};
    auto r = KORVEL_TRY(exchange(Idempotency::NotIdempotent, c));
    if (r.status != 200) return err(failure(c, path, r));
    auto doc = parse_xml(r.body);
    std::string id = doc ? doc->child_text("UploadId") : std::string();
    if (id.empty()) return err(store_errors::generic(kStore, "multipart start answered without an UploadId"));
    return std::unique_ptr<MultipartUpload>(
        std::make_unique<S3Upload>(shared_from_this(), path, std::move(id), std::move(mark)));
}

}  // namespace

StoreResult<StoreHandle> make_s3_store(const S3Config& config, const CloudTuning& tuning) {
    if (config.bucket.empty()) return err(store_errors::generic(kStore, "no bucket name"));
    bool configured = config.endpoint.has_value();
    std::string region = config.region.value_or("us-east-1");
    std::string url = configured ? *config.endpoint : "https://s3." + region + ".amazonaws.com";
    auto ep = parse_endpoint(url);
    if (!ep) return err(store_errors::generic(kStore, "bad endpoint " + url + ": " + ep.error()));
    if (auto ok = check_transport(*ep, config.allow_http, configured, kStore); !ok) {
        return err(store_errors::generic(kStore, ok.error()));
    }
    // Virtual-hosted addressing is AWS's default; names with dots would not match the TLS
    // certificate there, and custom endpoints usually serve paths.
    bool virtual_hosted = configured ? config.virtual_hosted_style
                                     : config.bucket.find('.') == std::string::npos;
    return StoreHandle(std::make_shared<S3Store>(config, std::move(*ep), virtual_hosted, tuning));
}

StoreResult<void> s3_create_bucket(const StoreHandle& store) {
    auto* s3 = dynamic_cast<S3Store*>(store.get());
    if (!s3) return err(store_errors::generic(kStore, "not an S3 store: " + store->display()));
    return s3->create_bucket();
}

}  // namespace korvel::cloud
