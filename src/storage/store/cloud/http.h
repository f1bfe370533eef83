// The HTTP layer of the cloud stores over libcurl: one client per store, with pooled easy
// handles sharing one connection cache (keep-alive reuse), TLS against the system certificate
// store, a bound on requests in flight, and retries with exponential back-off and full jitter.
// Thread-safe: any number of threads may send through one client.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "storage/store/cloud/sigv4.h"

namespace korvel::cloud {

struct HttpRequest {
    std::string method;
    std::string url;  // complete and already percent-encoded
    HeaderList headers;
    std::string_view body;  // borrowed; must outlive the send
};

struct HttpResponse {
    long status = 0;
    HeaderList headers;  // names in lower case
    std::string body;
    int attempts = 1;    // how many times the request went out before this answer

    // The first header of that (lower-case) name.
    std::optional<std::string> header(std::string_view lower_name) const;
    bool ok() const { return status >= 200 && status < 300; }
};

// A request that got no HTTP answer. `unsent` is true when the connection never came up, so
// the server cannot have acted on it.
struct HttpError {
    std::string message;
    bool unsent = false;
    int attempts = 1;
};

struct RetryPolicy {
    int max_retries = 8;
    uint64_t base_delay_ms = 100;
    uint64_t max_delay_ms = 15000;
};

// Full jitter: a uniform draw (`unit` in [0, 1)) of the exponential ceiling for this retry
// (0-based), capped at max_delay_ms.
uint64_t backoff_delay_ms(const RetryPolicy& policy, int retry, double unit);

// Whether a request may be sent again after a failure. Idempotent requests retry on throttling,
// server errors and transport failures; others only when the service refused them unexecuted
// (429, 503) or the connection never came up.
enum class Idempotency { Idempotent, NotIdempotent };

struct HttpOptions {
    size_t max_concurrency = 16;
    RetryPolicy retry;
    long connect_timeout_ms = 10000;
    // A transfer slower than 1 byte/s for this long is abandoned (there is no total timeout:
    // large objects legitimately take long).
    long low_speed_time_s = 60;
};

class HttpClient {
public:
    explicit HttpClient(HttpOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends the request built by `build` (called again for each attempt, so signatures stay
    // fresh), retrying as the policy and idempotency allow. HTTP error statuses are answers,
    // not errors: the caller maps them.
    Result<HttpResponse, HttpError> send(Idempotency idem,
                                         const std::function<HttpRequest()>& build);

    // One attempt, no retry.
    Result<HttpResponse, HttpError> send_once(const HttpRequest& req);

private:
    struct Shared;
    void* acquire_handle();
    void release_handle(void* h);

    HttpOptions options_;
    std::unique_ptr<Shared> shared_;
    std::mutex mu_;
    std::condition_variable cv_;
    size_t in_flight_ = 0;
    std::vector<void*> idle_;
    std::mt19937_64 rng_;
};

// True for statuses worth another attempt of an idempotent request.
bool is_retryable_status(long status);

}  // namespace korvel::cloud
