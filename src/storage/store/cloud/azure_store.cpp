/*
 * Maps object store operations onto Blob REST calls. make_azure_store validates the configuration,
 * picks the credentials and builds the store; its operations describe a request as a Call and hand
 * it to exchange, which adds date, version and authorization and sends it, and then they turn the
 * status into a result or a store error. A multipart upload shares ownership of the store, records
 * staged blocks under a mutex and names them in one commit. Block ids follow from the upload id
 * and the index alone, so staging, committing and checking a commit compute the same ones.
 */
#include "storage/store/cloud/azure_store.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "storage/store/cloud/azure_auth.h"
#include "storage/store/cloud/common.h"
#include "storage/store/cloud/conditional_put.h"
#include "storage/store/cloud/encoding.h"
#include "storage/store/cloud/endpoint.h"
#include "storage/store/cloud/xml.h"
#include "storage/store/store_errors.h"

namespace korvel::cloud {
namespace {

constexpr const char* kStore = "MicrosoftAzure";
constexpr const char* kApiVersion = "2021-08-06";
// An exclusive bound: put_part accepts indexes 0 to 49999, which also keeps them within the six
// digits that block_id pads to.
constexpr uint64_t kMaxBlocks = 50000;
// The key every storage emulator accepts for its development account. It is public, so it is
// only ever sent to an emulator on this machine.
constexpr const char* kEmulatorKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
constexpr const char* kEmulatorEndpoint = "http://127.0.0.1:10000";

using Query = std::vector<std::pair<std::string, std::string>>;

struct ServiceError {
    std::string code, message;
};

// The header is preferred for the code because the answer to a HEAD has no body to parse. The XML
// document supplies the code when the header is absent, and is the only source of the message. A
// body that does not parse just leaves the message empty.
ServiceError service_error(const HttpResponse& r) {
    ServiceError se;
    se.code = r.header("x-ms-error-code").value_or("");
    auto doc = parse_xml(r.body);
    if (doc && doc->name == "Error") {
        if (se.code.empty()) se.code = doc->child_text("Code");
        se.message = doc->child_text("Message");
        // The first line carries the text; the rest is request ids and times.
        se.message = se.message.substr(0, se.message.find('\n'));
    }
    return se;
}

bool is_ip_or_loopback(const std::string& host) {
    if (is_loopback_host(host) || host.find(':') != std::string::npos) return true;
    return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == '.';
    });
}

// Must be owned by a shared_ptr, as make_azure_store arranges, because put_multipart calls
// shared_from_this so that an upload keeps its store alive. Call, exchange and text_of are public
// because AzureUpload sends its own requests through them.
class AzureStore : public HeaderMetaReads<AzureStore>, public std::enable_shared_from_this<AzureStore> {
public:
    static constexpr const char* kName = kStore;
    static constexpr const char* kVersionHeader = "x-ms-version-id";

    AzureStore(AzureConfig config, Endpoint ep, std::string base_path, Secret key, Secret sas,
               Secret bearer, const CloudTuning& tuning)
        : config_(std::move(config)),
          ep_(std::move(ep)),
          base_path_(std::move(base_path)),
          key_(std::move(key)),
          sas_(std::move(sas)),
          bearer_(std::move(bearer)),
          page_size_(std::max<size_t>(1, tuning.list_page_size)),
          http_(tuning.http) {}

    // One request before date and authorization are added. The body is only a view, so the caller
    // must keep the bytes alive until exchange returns; complete does so with its local string.
    struct Call {
        std::string method;
        std::string key;  // empty: the container itself
        Query query;
        HeaderList headers;
        std::string_view body;
    };

    // The same path goes into the URL and into the signed text, so both must come from here;
    // encoding them differently would make the signature fail. With base path /acct and container
    // c, an empty key gives /acct/c.
    std::string path_of(const Call& c) const {
        std::string p = base_path_ + "/" + percent_encode(config_.container);
        if (!c.key.empty()) p += "/" + percent_encode(c.key, true);
        return p;
    }

    std::string url_of(const Call& c) const {
        std::string q;
        for (const auto& [k, v] : c.query) {
            q += q.empty() ? "?" : "&";
            q += percent_encode(k) + "=" + percent_encode(v);
        }
        // The shared access signature is already an encoded query string, so it is appended as it
        // stands; encoding it again would alter it. The resulting URL holds a credential, which is
        // why the error texts are built from the URL without its query.
        if (!sas_.empty()) q += (q.empty() ? "?" : "&") + sas_.reveal();
        return ep_.scheme + "://" + ep_.authority() + path_of(c) + q;
    }

    // The URL of a blob as a copy source: with the signature when access is by SAS.
    std::string source_url(const std::string& key) const {
        Call c{"GET", key, {}, {}, {}};
        return url_of(c);
    }

    // Hands back every HTTP answer as a value, whatever its status, and leaves the callers to
    // judge it. An error means that the key is unusable or that no answer came. In the latter case
    // transport, when given, receives the raw HttpError, which the conditional put needs to
    // classify the attempt.
    Result<HttpResponse, ObjectStoreError> exchange(Idempotency idem, const Call& c,
                                                    HttpError* transport = nullptr) {
        std::string url = url_of(c);
        std::string path = path_of(c);
        // The client gets a function instead of a finished request, so date and signature are
        // computed together when it asks for one. The x-ms- headers must be added before signing,
        // because the signed text covers them; the authorization header comes last.
        auto build = [&]() {
            HttpRequest req{c.method, url, c.headers, c.body};
            req.headers.emplace_back("x-ms-date", http_date_now());
            req.headers.emplace_back("x-ms-version", kApiVersion);
            // An account key takes precedence over a bearer token. A shared access signature needs
            // no header, as url_of has already put it in the query.
            if (!key_.empty()) {
                AzureSharedKeyRequest sk{c.method, path, c.query, req.headers, c.body.size()};
                auto auth = azure_shared_key_authorization(sk, config_.account, key_);
                if (auth) req.headers.emplace_back("authorization", *auth);
            } else if (!bearer_.empty()) {
                req.headers.emplace_back("authorization", "Bearer " + bearer_.reveal());
            }
            return req;
        };
        // The builder cannot report an error and would leave the authorization header out if the
        // key did not decode. Signing an empty request first turns a bad key into an error before
        // anything is sent.
        if (!key_.empty() && !azure_shared_key_authorization({}, config_.account, key_)) {
            return err(store_errors::generic(kStore, "the account key is not valid base64"));
        }
        auto r = http_.send(idem, build);
        if (!r) {
            if (transport) *transport = r.error();
            return err(store_errors::generic(kStore, describe_transport(c.method, url, r.error())));
        }
        return std::move(*r);
    }

    std::string text_of(const Call& c, const HttpResponse& r) const {
        ServiceError se = service_error(r);
        return describe_status(c.method, url_of(c), r, se.code, se.message);
    }

    ObjectStoreError failure(const Call& c, const std::string& path, const HttpResponse& r) const {
        ServiceError se = service_error(r);
        // A missing container is kept apart from a missing blob: a 404 with ContainerNotFound
        // becomes a generic error, while other 404 answers become not_found for the path.
        if (r.status == 404 && se.code != "ContainerNotFound") {
            return store_errors::not_found(path, text_of(c, r));
        }
        return store_errors::generic(kStore, text_of(c, r));
    }

    StoreResult<PutResult> put(const std::string& path, std::string_view payload,
                               const PutMode& mode) override {
        if (auto e = check_key(kStore, path)) return err(*e);
        HeaderList headers{{"x-ms-blob-type", "BlockBlob"},
                           {"content-type", "application/octet-stream"}};
        // An Update that carries neither an entity tag nor a version has nothing to compare
        // against, so it goes out as a plain overwrite.
        bool conditional = mode.kind == PutMode::Kind::Create ||
                           (mode.kind == PutMode::Kind::Update && (mode.e_tag || mode.version));
        if (!conditional) {
            Call c{"PUT", path, {}, headers, payload};
            // Writing the same bytes twice leaves the same content, so the unconditional put may
            // be resent.
            auto r = KORVEL_TRY(exchange(Idempotency::Idempotent, c));
            if (r.status != 201) return err(failure(c, path, r));
            return PutResult{r.header("etag"), r.header("x-ms-version-id")};
        }
        if (auto e = version_mismatch(*this, path, mode)) return err(*e);
        append_condition_headers(headers, mode);
        Call c{"PUT", path, {}, headers, payload};
        // Makes one conditional send and classifies its outcome for resolve_conditional_put. It is
        // marked NotIdempotent because a blind resend after a lost answer could meet the blob its
        // own first send wrote, and be refused by its own condition.
        auto attempt = [&]() -> PutAttempt {
            HttpError transport;
            auto r = exchange(Idempotency::NotIdempotent, c, &transport);
            if (!r) return unanswered(r.error(), transport);
            if (r->status == 201) {
                return {PutAttempt::Kind::Done, {r->header("etag"), r->header("x-ms-version-id")},
                        {}, r->attempts};
            }
            ServiceError se = service_error(*r);
            // The ways the service says that the condition did not hold: 412 in general, 409 when
            // a blob to be created is already there, and 404 when a blob to be updated is gone. A
            // 409 with another code is not a refusal.
            bool refused = r->status == 412 ||
                           (r->status == 409 && se.code == "BlobAlreadyExists") ||
                           (r->status == 404 && mode.kind == PutMode::Kind::Update);
            // A 5xx or 429 answer does not settle the outcome, so it is Ambiguous and not Failed.
            // For example, 503 is Ambiguous and 403 is Failed.
            PutAnswer answer = refused                                ? PutAnswer::Refused
                               : r->status >= 500 || r->status == 429 ? PutAnswer::Ambiguous
                                                                       : PutAnswer::Failed;
            return answered_attempt(answer, path, mode, kStore, text_of(c, *r), failure(c, path, *r),
                                    r->attempts);
        };
        return resolve_conditional_put(*this, path, mode, payload, attempt);
    }

    StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const std::string& path) override;

    // Serves both listing methods by following the service's markers until a page has none. An
    // error on a later page fails the whole listing, so a caller never receives part of one as if
    // it were complete. Sorting and removal of duplicates wait until all pages are in.
    StoreResult<ListResult> list_pages(const std::string& prefix, bool delimited) {
        std::string p = listing_prefix(prefix);
        ListResult out;
        std::string marker;
        while (true) {
            Call c{"GET", "", {{"restype", "container"}, {"comp", "list"},
                               {"maxresults", std::to_string(page_size_)}}, {}, {}};
            if (!p.empty()) c.query.emplace_back("prefix", p);
            if (delimited) c.query.emplace_back("delimiter", "/");
            if (!marker.empty()) c.query.emplace_back("marker", marker);
            auto r = KORVEL_TRY(exchange(Idempotency::Idempotent, c));
            if (r.status != 200) return err(failure(c, prefix, r));
            auto doc = parse_xml(r.body);
            // A 200 answer whose body is not a listing is an error; treating it as an empty page
            // would make existing objects seem to be absent.
            if (!doc || doc->name != "EnumerationResults") {
                return err(store_errors::generic(
                    kStore, "unreadable listing: " + (doc ? "root " + doc->name : doc.error())));
            }
            if (const XmlElement* blobs = doc->child("Blobs")) {
                for (const XmlElement* b : blobs->all("Blob")) {
                    ObjectMeta m;
                    m.location = b->child_text("Name");
                    if (const XmlElement* props = b->child("Properties")) {
                        m.size = parse_u64(props->child_text("Content-Length")).value_or(0);
                        if (auto* t = props->child("Etag")) m.e_tag = t->text;
                        m.last_modified_micros = parse_http_date_micros(props->child_text("Last-Modified"));
                    }
                    if (auto* v = b->child("VersionId")) m.version = v->text;
                    out.objects.push_back(std::move(m));
                }
                for (const XmlElement* bp : blobs->all("BlobPrefix")) {
                    // The service returns these names with the delimiter at the end, so logs/ is
                    // stored as logs.
                    out.common_prefixes.push_back(trim_trailing_slash(bp->child_text("Name")));
                }
            }
            std::string next = doc->child_text("NextMarker");
            if (next.empty()) break;
            // A marker that comes back unchanged would request the same page forever.
            if (next == marker) {
                return err(store_errors::generic(kStore, "listing of " + prefix + " repeats its marker"));
            }
            marker = std::move(next);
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
        if (auto e = check_key(kStore, path)) return err(*e);
        Call c{"DELETE", path, {}, {}, {}};
        auto r = KORVEL_TRY(exchange(Idempotency::Idempotent, c));
        if (r.status == 202 || r.status == 200) return {};
        if (r.status == 404 && r.attempts > 1) return {};  // our earlier send deleted it
        return err(failure(c, path, r));
    }

    StoreResult<void> copy(const std::string& from, const std::string& to, CopyMode mode) override {
        if (auto e = check_key(kStore, from)) return err(*e);
        if (auto e = check_key(kStore, to)) return err(*e);
        // The service fetches the source through this URL by itself, so with signature access the
        // URL has to carry the signature too.
        HeaderList headers{{"x-ms-copy-source", source_url(from)}};
        if (mode == CopyMode::Create) headers.emplace_back("if-none-match", "*");
        Call c{"PUT", to, {}, headers, {}};
        // A create-only copy is not marked for resending: a second send could find the blob made
        // by the first and be reported as already_exists. An overwriting copy can be repeated.
        auto r = KORVEL_TRY(exchange(mode == CopyMode::Create ? Idempotency::NotIdempotent
                                                              : Idempotency::Idempotent,
                                     c));
        ServiceError se = service_error(r);
        if (r.status == 412 || (r.status == 409 && se.code == "BlobAlreadyExists")) {
            return err(store_errors::already_exists(to, text_of(c, r)));
        }
        // This code concerns the source of the copy, so the error names from and not to.
        if (r.status == 404 && se.code == "CannotVerifyCopySource") {
            return err(store_errors::not_found(from, text_of(c, r)));
        }
        if (r.status != 202 && r.status != 200) return err(failure(c, from, r));
        // Copies within an account usually finish at once; a pending one is waited for.
        std::string status = r.header("x-ms-copy-status").value_or("success");
        // Polls the destination, whose HEAD answer carries the copy status. The waits are 50, 100,
        // 200, 400 and 800 ms and then 1600 ms a round, so 120 rounds sleep for about 186 seconds
        // in total. A copy still pending after that leaves the loop and is reported below as an
        // error with status pending. An answer without the status header counts as finished.
        for (int i = 0; status == "pending" && i < 120; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(2000, 50 << std::min(i, 5))));
            Call h{"HEAD", to, {}, {}, {}};
            auto hr = KORVEL_TRY(exchange(Idempotency::Idempotent, h));
            if (hr.status != 200) return err(failure(h, to, hr));
            status = hr.header("x-ms-copy-status").value_or("success");
        }
        if (status != "success") {
            return err(store_errors::generic(kStore, "copy of " + from + " to " + to +
                                                         " ended with status " + status));
        }
        return {};
    }

    StoreResult<void> create_container() {
        Call c{"PUT", "", {{"restype", "container"}}, {}, {}};
        auto r = KORVEL_TRY(exchange(Idempotency::Idempotent, c));
        // A 409 is accepted so that creating a container that already exists succeeds, which also
        // covers a resend after a lost answer.
        if (r.status == 201 || r.status == 409) return {};
        return err(store_errors::generic(kStore, text_of(c, r)));
    }

    std::string display() const override {
        return "MicrosoftAzure { account: " + config_.account + ", container: " + config_.container + " }";
    }
    std::string debug() const override { return "MicrosoftAzure { config: " + config_.debug() + " }"; }

    AzureConfig config_;
    Endpoint ep_;
    std::string base_path_;  // "" or "/account" for path-style endpoints
    // An empty Secret means that the credential was not given; url_of and exchange test for that.
    Secret key_, sas_, bearer_;
    size_t page_size_;
    HttpClient http_;
};

// Stages parts as uncommitted blocks and makes them visible with one block list. mu_ guards only
// parts_ and is not held during requests, so a slow part does not hold up the recording of
// another. The random upload id keeps these blocks apart from those of another upload to the same
// path.
class AzureUpload : public MultipartUpload {
public:
    AzureUpload(std::shared_ptr<AzureStore> store, std::string path)
        : store_(std::move(store)), path_(std::move(path)), upload_id_(random_hex(8)) {}

    // Block ids of one blob must all have one length: a fixed-width index after the upload id.
    std::string block_id(uint64_t idx) const {
        std::string n = std::to_string(idx);
        // Index 7 becomes 000007. Sixteen hex digits, a dash and six digits make 23 bytes, which
        // encode to 32 characters for every index that put_part accepts.
        return base64_encode(upload_id_ + "-" + std::string(n.size() < 6 ? 6 - n.size() : 0, '0') + n);
    }

    StoreResult<void> put_part(uint64_t idx, std::string_view bytes) override {
        if (auto e = part_index_error(kStore, idx, kMaxBlocks)) return err(*e);
        AzureStore::Call c{"PUT", path_, {{"comp", "block"}, {"blockid", block_id(idx)}}, {}, bytes};
        // Staging a block again under the same id replaces the earlier uncommitted one, so a
        // resend does no harm.
        auto r = KORVEL_TRY(store_->exchange(Idempotency::Idempotent, c));
        if (r.status != 201) return err(store_errors::generic(kStore, store_->text_of(c, r)));
        std::lock_guard lock(mu_);
        // Recorded only after the service confirmed the block, so a failed part stays missing and
        // cannot be committed by mistake. Presence of the index is what counts; putting a part
        // twice still leaves one entry.
        parts_[idx] = true;
        return {};
    }

    StoreResult<PutResult> complete(CompleteMode mode) override {
        std::map<uint64_t, bool> parts;
        {
            // Works on a copy so that the mutex is free again before the commit request goes out.
            // Parts recorded after this point are not in the commit.
            std::lock_guard lock(mu_);
            parts = parts_;
        }
        std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
        auto staged = [&](uint64_t i) { return parts.count(i) > 0; };
        // The number of staged parts also sets the range they must fill. With parts 0 and 2 the
        // count is 2, index 1 is not found and the commit is refused before anything is sent.
        if (auto e = missing_part(kStore, path_, parts.size(), staged)) return err(*e);
        for (uint64_t idx = 0; idx < parts.size(); ++idx) {
            // Latest makes the service look among the uncommitted blocks first and then among the
            // committed ones. A resent commit therefore still finds its blocks after the first
            // send has committed them.
            body += "<Latest>" + block_id(idx) + "</Latest>";
        }
        body += "</BlockList>";
        bool create_only = mode == CompleteMode::Create;
        HeaderList headers{{"content-type", "application/xml"}};
        if (create_only) headers.emplace_back("if-none-match", "*");
        AzureStore::Call c{"PUT", path_, {{"comp", "blocklist"}}, headers, body};
        auto r = KORVEL_TRY(store_->exchange(Idempotency::Idempotent, c));
        if (r.status == 201) return PutResult{r.header("etag"), r.header("x-ms-version-id")};
        ServiceError se = service_error(r);
        if (create_only && (r.status == 412 || (r.status == 409 && se.code == "BlobAlreadyExists"))) {
            // A resent create-only commit finds the blob our own unanswered send made: its
            // committed blocks then carry this upload's ids. Checked even after a single
            // counted send: the transport resends quietly on a connection that died before
            // answering.
            if (committed_by_us(parts.size())) {
                // The lost answer held the entity tag and version, so they are read back from the
                // blob. If that read fails, the result falls through to already_exists.
                auto m = store_->head(path_);
                if (m) return PutResult{m->e_tag, m->version};
            }
            return err(store_errors::already_exists(path_, store_->text_of(c, r)));
        }
        return err(store_errors::generic(kStore, store_->text_of(c, r)));
    }

    // Whether the blob's committed blocks are exactly this upload's `count` blocks.
    bool committed_by_us(uint64_t count) {
        AzureStore::Call c{"GET", path_, {{"comp", "blocklist"}, {"blocklisttype", "committed"}},
                           {}, {}};
        auto r = store_->exchange(Idempotency::Idempotent, c);
        if (!r || r->status != 200) return false;
        auto doc = parse_xml(r->body);
        if (!doc || doc->name != "BlockList") return false;
        const XmlElement* committed = doc->child("CommittedBlocks");
        if (!committed) return false;
        auto blocks = committed->all("Block");
        // Comparing the counts first also keeps the index in the loop below within the list.
        if (blocks.size() != count) return false;
        for (uint64_t idx = 0; idx < count; ++idx) {
            if (blocks[idx]->child_text("Name") != block_id(idx)) return false;
        }
        return true;
    }

    // Uncommitted blocks cannot be deleted one by one; the service discards them after a
    // week, and they never become visible.
    StoreResult<void> abort() override {
        // Sends nothing to the service; it only forgets which parts were staged.
        std::lock_guard lock(mu_);
        parts_.clear();
        return {};
    }

    std::string debug() const override {
        return "AzureMultipartUpload { location: " + path_ + ", upload_id: " + upload_id_ + " }";
    }

private:
    std::shared_ptr<AzureStore> store_;
    std::string path_;
    std::string upload_id_;
    std::mutex mu_;
    std::map<uint64_t, bool> parts_;
};

// Defined after AzureUpload because it needs the complete type. No request is made here: the
// upload first reaches the service with its first block.
StoreResult<std::unique_ptr<MultipartUpload>> AzureStore::put_multipart(const std::string& path) {
    if (auto e = check_key(kStore, path)) return err(*e);
    return std::unique_ptr<MultipartUpload>(std::make_unique<AzureUpload>(shared_from_this(), path));
}

}  // namespace

StoreResult<StoreHandle> make_azure_store(const AzureConfig& config, const CloudTuning& tuning) {
    if (config.account.empty()) return err(store_errors::generic(kStore, "no storage account"));
    if (config.container.empty()) return err(store_errors::generic(kStore, "no container"));
    // Tells check_transport whether the endpoint was chosen by the configuration or is the default
    // one derived from the account name.
    bool configured = config.endpoint.has_value() || config.use_emulator;
    // An explicit endpoint wins over the emulator's, and the public service host is used when
    // neither is asked for.
    std::string url = config.endpoint.value_or(
        config.use_emulator ? kEmulatorEndpoint
                            : "https://" + config.account + ".blob.core.windows.net");
    auto ep = parse_endpoint(url);
    if (!ep) return err(store_errors::generic(kStore, "bad endpoint " + url + ": " + ep.error()));
    bool loopback = is_loopback_host(ep->host);
    // Plain HTTP needs allow_http, except for an emulator on a loopback host.
    bool allow_http = config.allow_http || (config.use_emulator && loopback);
    if (auto ok = check_transport(*ep, allow_http, configured, "Azure"); !ok) {
        return err(store_errors::generic(kStore, ok.error()));
    }
    Secret key(config.access_key.value_or(""));
    // The development key is a last resort: an access key, a signature or a bearer token in the
    // configuration keeps it from being used.
    if (key.empty() && config.use_emulator && !config.sas_token && !config.bearer_token) {
        if (!loopback) {
            return err(store_errors::generic(
                kStore, "use_emulator's development account key is used only with a loopback "
                        "endpoint; set AZURE_STORAGE_ACCOUNT_KEY for " + ep->base()));
        }
        key = Secret(kEmulatorKey);
    }
    // Separate from the transport check above because it holds even when allow_http is set.
    if (!config.bearer_token.value_or("").empty() && !ep->is_https()) {
        return err(store_errors::generic(kStore, "a bearer token is never sent over plain HTTP"));
    }
    std::string sas = config.sas_token.value_or("");
    // url_of adds its own separator, so a token copied with its leading question mark would
    // otherwise end up with two.
    if (!sas.empty() && sas.front() == '?') sas.erase(0, 1);
    // Hosts that cannot carry the account as a subdomain (emulators, IP addresses) address it
    // as the first path segment.
    std::string base_path = ep->path;
    if (is_ip_or_loopback(ep->host) || config.use_emulator) base_path += "/" + config.account;
    return StoreHandle(std::make_shared<AzureStore>(config, std::move(*ep), std::move(base_path),
                                                    std::move(key), Secret(std::move(sas)),
                                                    Secret(config.bearer_token.value_or("")),
                                                    tuning));
}

StoreResult<void> azure_create_container(const StoreHandle& store) {
    // A handle hides the concrete store type; for another kind of store the cast gives null, which
    // becomes an error.
    auto* az = dynamic_cast<AzureStore*>(store.get());
    if (!az) return err(store_errors::generic(kStore, "not an Azure store: " + store->display()));
    return az->create_container();
}

}  // namespace korvel::cloud
