#include "storage/store/cloud/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <thread>

#include "storage/store/cloud/encoding.h"

namespace korvel::cloud {
namespace {

std::once_flag g_curl_init;

constexpr size_t kMaxReserve = size_t(64) << 20;

struct Transfer {
    HttpResponse* resp;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->resp->body.append(data, size * n);
    return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line (after "100 Continue" or a redirect): earlier headers are void.
        t->resp->headers.clear();
        return size * n;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return size * n;
    std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
        value.remove_suffix(1);
    }
    if (ascii_lower(name) == "content-length") {
        // Reserve for the body, capped: the length is the peer's claim.
        size_t len = 0;
        for (char c : value) {
            if (c < '0' || c > '9') { len = 0; break; }
            len = std::min(kMaxReserve, len * 10 + size_t(c - '0'));
        }
        t->resp->body.reserve(len);
    }
    t->resp->headers.emplace_back(ascii_lower(name), std::string(value));
    return size * n;
}

bool never_connected(CURLcode code) {
    return code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
           code == CURLE_COULDNT_RESOLVE_PROXY;
}

long retry_after_ms(const HttpResponse& r) {
    auto v = r.header("retry-after");
    if (!v || v->empty() || v->size() > 6) return -1;
    long secs = 0;
    for (char c : *v) {
        if (c < '0' || c > '9') return -1;
        secs = secs * 10 + (c - '0');
    }
    return secs * 1000;
}

}  // namespace

struct HttpClient::Shared {
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Shared*>(user)->locks[size_t(data) % CURL_LOCK_DATA_LAST].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Shared*>(user)->locks[size_t(data) % CURL_LOCK_DATA_LAST].unlock();
    }
};

std::optional<std::string> HttpResponse::header(std::string_view lower_name) const {
    for (const auto& [n, v] : headers) {
        if (n == lower_name) return v;
    }
    return std::nullopt;
}

bool is_retryable_status(long status) {
    return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 ||
           status == 504;
}

uint64_t backoff_delay_ms(const RetryPolicy& policy, int retry, double unit) {
    double ceiling = double(policy.base_delay_ms) * std::ldexp(1.0, std::min(retry, 30));
    ceiling = std::min(ceiling, double(policy.max_delay_ms));
    unit = std::clamp(unit, 0.0, 1.0);
    return uint64_t(ceiling * unit);
}

HttpClient::HttpClient(HttpOptions options)
    : options_(options), shared_(std::make_unique<Shared>()), rng_(std::random_device{}()) {
    std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (options_.max_concurrency == 0) options_.max_concurrency = 1;
    shared_->share = curl_share_init();
    if (shared_->share) {
        curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
        curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
        curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
        // Not the connection cache: this libcurl does not share connections safely between
        // threads that transfer at once (parallel uploads corrupted the heap). Each pooled
        // handle keeps and reuses its own connection.
        curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
}

HttpClient::~HttpClient() {
    for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
    if (shared_->share) curl_share_cleanup(shared_->share);
}

void* HttpClient::acquire_handle() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return in_flight_ < options_.max_concurrency; });
    ++in_flight_;
    if (!idle_.empty()) {
        void* h = idle_.back();
        idle_.pop_back();
        return h;
    }
    lock.unlock();
    return curl_easy_init();
}

void HttpClient::release_handle(void* h) {
    {
        std::lock_guard lock(mu_);
        --in_flight_;
        if (h) idle_.push_back(h);
    }
    cv_.notify_one();
}

Result<HttpResponse, HttpError> HttpClient::send_once(const HttpRequest& req) {
    void* raw = acquire_handle();
    CURL* curl = static_cast<CURL*>(raw);
    if (!curl) {
        release_handle(nullptr);
        return err(HttpError{"could not create an HTTP handle", true});
    }
    curl_easy_reset(curl);
    HttpResponse resp;
    Transfer t{&resp};
    curl_slist* headers = nullptr;
    for (const auto& [n, v] : req.headers) {
        headers = curl_slist_append(headers, (n + ": " + v).c_str());
    }
    // libcurl adds these on its own unless told not to; signed requests must carry exactly
    // what was signed.
    headers = curl_slist_append(headers, "Expect:");
    bool has_type = std::any_of(req.headers.begin(), req.headers.end(),
                                [](const auto& h) { return ascii_lower(h.first) == "content-type"; });
    if (!has_type) headers = curl_slist_append(headers, "Content-Type:");
    headers = curl_slist_append(headers, "Accept:");

    curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(curl, CURLOPT_SHARE, shared_->share);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, options_.connect_timeout_ms);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, options_.low_speed_time_s);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    if (req.method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (req.method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
        if (req.method != "DELETE" || !req.body.empty()) {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.empty() ? "" : req.body.data());
        }
    }
    std::array<char, CURL_ERROR_SIZE> errbuf{};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf.data());
    CURLcode code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &resp.status);
    curl_slist_free_all(headers);
    // The handle goes back to the pool with its settings cleared of our stack pointers.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    release_handle(curl);
    if (code != CURLE_OK) {
        // The URL may carry a shared access signature: only the curl error text is shown.
        std::string msg = errbuf[0] ? std::string(errbuf.data()) : curl_easy_strerror(code);
        return err(HttpError{"HTTP request failed: " + msg, never_connected(code)});
    }
    return resp;
}

Result<HttpResponse, HttpError> HttpClient::send(Idempotency idem,
                                                 const std::function<HttpRequest()>& build) {
    for (int attempt = 0;; ++attempt) {
        auto r = send_once(build());
        bool retry = false;
        long hint_ms = -1;
        if (!r) {
            r.error().attempts = attempt + 1;
            retry = idem == Idempotency::Idempotent || r.error().unsent;
        } else {
            r->attempts = attempt + 1;
            long s = r->status;
            bool refused = s == 429 || s == 503;
            retry = refused || (idem == Idempotency::Idempotent && is_retryable_status(s));
            if (retry) hint_ms = retry_after_ms(*r);
        }
        if (!retry || attempt >= options_.retry.max_retries) return r;
        double unit;
        {
            std::lock_guard lock(mu_);
            unit = std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
        }
        uint64_t delay = backoff_delay_ms(options_.retry, attempt, unit);
        if (hint_ms >= 0) delay = std::min<uint64_t>(std::max<uint64_t>(delay, hint_ms),
                                                     options_.retry.max_delay_ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
}

}  // namespace korvel::cloud
