// Conditional writes whose outcome was lost, the back-off rule, and the plain-HTTP rule.
#include <gtest/gtest.h>

#include <deque>

#include "storage/store/cloud/common.h"
#include "storage/store/cloud/conditional_put.h"
#include "storage/store/cloud/endpoint.h"
#include "storage/store/cloud/http.h"
#include "storage/store/store_errors.h"

namespace korvel::cloud {
namespace {

using Kind = PutAttempt::Kind;

// A scripted service: each attempt pops the next outcome and may change the stored object.
struct Script {
    // What one attempt reports, and what it does to the stored object. The two are independent, so
    // a step can report a lost answer although its write landed.
    struct Step {
        Kind kind;
        // How many times the attempt says it sent the request. A value of 2 models a resend below
        // the resolver, where a conflict may come from the attempt's own first send.
        int sends = 1;
        std::optional<std::string> lands;  // bytes stored as a side effect of the attempt
    };
    // Must hold at least as many steps as the resolver makes attempts, because the attempt
    // callback takes the front without checking for an empty queue.
    std::deque<Step> steps;
    std::optional<std::string> stored;
    int attempts = 0;
    int reads = 0;

    // Hands the resolver three callbacks that work on this object by reference, so attempts, reads
    // and stored show afterwards exactly what it did.
    StoreResult<PutResult> run(const PutMode& mode, const std::string& payload) {
        auto attempt = [&] {
            ++attempts;
            Step s = steps.front();
            steps.pop_front();
            // The side effect comes before the result is built, since a Done result takes its tag
            // from the stored bytes.
            if (s.lands) stored = s.lands;
            PutAttempt a;
            a.kind = s.kind;
            a.sends = s.sends;
            // The tag is derived from the content, so "mine" gives "etag-mine". A Done step
            // therefore needs an object that was stored earlier or lands in this step.
            if (s.kind == Kind::Done) a.result = PutResult{"etag-" + *stored, std::nullopt};
            a.error = s.kind == Kind::Conflict ? store_errors::already_exists("k", "taken")
                                               : store_errors::generic("Test", "lost answer");
            return a;
        };
        // A missing object is a successful read holding an empty optional, which keeps "nothing is
        // there" apart from a read that failed.
        auto read_back = [&]() -> StoreResult<std::optional<GetResult>> {
            ++reads;
            if (!stored) return std::optional<GetResult>();
            GetResult g;
            g.bytes = *stored;
            g.meta.location = "k";
            g.meta.e_tag = "etag-" + *stored;
            return std::optional<GetResult>(g);
        };
        // Picks the error by write mode. The overtaken update expects Precondition, which can come
        // just from here, because its Ambiguous attempt carries a Generic error.
        auto conflict = [&](const std::optional<ObjectMeta>&) {
            return mode.kind == PutMode::Kind::Create
                       ? store_errors::already_exists("k", "found other bytes")
                       : store_errors::precondition("k", "found another tag");
        };
        return resolve_conditional_put(mode, payload, attempt, read_back, conflict);
    }
};

TEST(ConditionalPut, LostAnswersAreResolvedByReadingBack) {
    using OK = ObjectStoreError::Kind;
    struct Case {
        const char* name;
        PutMode mode;
        std::optional<std::string> before;
        std::vector<Script::Step> steps;
        bool ok;
        // Compared when the write fails; rows that succeed carry Generic as filler.
        OK error_kind;
        int attempts, reads;
    };
    // In "lost create that never landed is sent again", attempt 1 is ambiguous, read 1 finds
    // nothing and attempt 2 is Done, giving 2 attempts and 1 read. In "rounds are bounded" four
    // ambiguous attempts are each followed by a read that finds nothing, and then the Generic
    // error is returned; a fifth attempt would find no step left.
    std::vector<Case> cases = {
        {"clean create", PutMode::create(), {}, {{Kind::Done, 1, "mine"}}, true, OK::Generic, 1, 0},
        {"a clean conflict is confirmed by reading", PutMode::create(), "theirs",
         {{Kind::Conflict, 1, {}}}, false, OK::AlreadyExists, 1, 1},
        {"a hidden resend met our own first send", PutMode::create(), {},
         {{Kind::Conflict, 1, "mine"}}, true, OK::Generic, 1, 1},
        {"our create landed but the answer was lost", PutMode::create(), {},
         {{Kind::Ambiguous, 1, "mine"}}, true, OK::Generic, 1, 1},
        {"a resend met our own first send", PutMode::create(), {},
         {{Kind::Conflict, 2, "mine"}}, true, OK::Generic, 1, 1},
        {"a resend met another writer", PutMode::create(), {},
         {{Kind::Conflict, 2, "theirs"}}, false, OK::AlreadyExists, 1, 1},
        {"lost create that never landed is sent again", PutMode::create(), {},
         {{Kind::Ambiguous, 1, {}}, {Kind::Done, 1, "mine"}}, true, OK::Generic, 2, 1},
        {"lost update that landed", PutMode::update("etag-v1", std::nullopt), "v1",
         {{Kind::Ambiguous, 1, "mine"}}, true, OK::Generic, 1, 1},
        {"lost update overtaken by another writer", PutMode::update("etag-v1", std::nullopt),
         "v1", {{Kind::Ambiguous, 1, "v2"}}, false, OK::Precondition, 1, 1},
        {"lost update that never landed is sent again",
         PutMode::update("etag-v1", std::nullopt), "v1",
         {{Kind::Ambiguous, 1, {}}, {Kind::Done, 1, "mine"}}, true, OK::Generic, 2, 1},
        {"a definite failure is final", PutMode::create(), {}, {{Kind::Failed, 1, {}}}, false,
         OK::Generic, 1, 0},
        {"rounds are bounded", PutMode::create(), {},
         {{Kind::Ambiguous, 1, {}}, {Kind::Ambiguous, 1, {}}, {Kind::Ambiguous, 1, {}}, {Kind::Ambiguous, 1, {}}}, false,
         OK::Generic, 4, 4},
    };
    for (const Case& c : cases) {
        Script s;
        s.stored = c.before;
        s.steps.assign(c.steps.begin(), c.steps.end());
        // The payload is what identifies our own write: reading back "mine" means it landed, and
        // other bytes mean another writer's did.
        auto r = s.run(c.mode, "mine");
        EXPECT_EQ(r.ok(), c.ok) << c.name;
        if (r.ok()) {
            // The tag must be the same whether it came from a direct answer or from the read-back.
            EXPECT_EQ(r->e_tag, "etag-mine") << c.name;
        } else {
            EXPECT_EQ(r.error().kind, c.error_kind) << c.name << ": " << r.error().message;
        }
        EXPECT_EQ(s.attempts, c.attempts) << c.name;
        EXPECT_EQ(s.reads, c.reads) << c.name;
    }
}

TEST(Backoff, FullJitterUnderACappedExponentialCeiling) {
    RetryPolicy p{8, 100, 15000};
    struct Case {
        int retry;
        double unit;
        uint64_t want;
    };
    // The ceiling is 100 doubled once per retry and capped at 15000, and unit picks a point below
    // it. Retry 3 gives 800 * 0.25 = 200, and retry 10 would give 102400, so the cap makes it
    // 15000 * 0.5 = 7500. Retry 60 guards the doubling itself, as 100 * 2^60 does not fit in 64
    // bits.
    for (const Case& c : {Case{0, 0.0, 0}, Case{0, 0.5, 50}, Case{1, 0.5, 100}, Case{3, 0.25, 200},
                          Case{10, 0.5, 7500}, Case{60, 0.999, 14985}}) {
        EXPECT_EQ(backoff_delay_ms(p, c.retry, c.unit), c.want) << c.retry << " " << c.unit;
    }
    EXPECT_TRUE(is_retryable_status(503));
    EXPECT_TRUE(is_retryable_status(429));
    // A 412 reports a failed precondition, which has to reach the conflict handling and not be
    // retried as a passing fault.
    EXPECT_FALSE(is_retryable_status(412));
    EXPECT_FALSE(is_retryable_status(404));
}

TEST(Endpoint, ParsesAndRefusesUrls) {
    // The scheme is lowered, the IPv6 brackets are removed from host but put back by base(), and
    // the trailing slash is dropped so that a path can be appended.
    auto ep = parse_endpoint("HTTP://[::1]:10000/devstoreaccount1/");
    ASSERT_TRUE(ep.ok()) << ep.error();
    EXPECT_EQ(ep->scheme, "http");
    EXPECT_EQ(ep->host, "::1");
    EXPECT_EQ(ep->port, 10000);
    EXPECT_EQ(ep->base(), "http://[::1]:10000/devstoreaccount1");
    // In order: a foreign scheme, no scheme, no host, user info, port zero, a port above 65535, a
    // query, and a port that is not a number.
    for (const char* bad : {"ftp://x", "x:9000", "http://", "http://u:p@host", "http://h:0",
                            "http://h:70000", "http://h/?q=1", "https://h:port"}) {
        EXPECT_FALSE(parse_endpoint(bad).ok()) << bad;
    }
}

TEST(Endpoint, PlainHttpOnlyWhereItIsAllowed) {
    struct Case {
        const char* url;
        bool allow_http, configured, ok;
        const char* message_part;
    };
    for (const Case& c : {
             Case{"https://s3.us-east-1.amazonaws.com", false, false, true, ""},
             Case{"http://127.0.0.1:9000", true, true, true, ""},
             Case{"http://localhost:9000", true, false, true, ""},
             Case{"http://minio.internal:9000", true, true, true, ""},
             Case{"http://127.0.0.1:9000", false, true, false, "unless allow_http is set"},
             Case{"http://s3.amazonaws.com", true, true, false, "allow_http applies only"},
             Case{"http://acct.blob.core.windows.net", true, true, false, "allow_http applies only"},
             Case{"http://storage.googleapis.com", true, true, false, "allow_http applies only"},
             Case{"http://127.0.0.1.nip.io", true, false, false, "allow_http applies only"},
         }) {
        auto ep = parse_endpoint(c.url);
        ASSERT_TRUE(ep.ok()) << c.url;
        auto r = check_transport(*ep, c.allow_http, c.configured, "S3");
        EXPECT_EQ(r.ok(), c.ok) << c.url;
        if (!r.ok()) {
            EXPECT_NE(r.error().find(c.message_part), std::string::npos) << r.error();
        }
    }
    EXPECT_TRUE(is_loopback_host("127.1.2.3"));
    EXPECT_FALSE(is_loopback_host("127.0.0.1.evil.example"));
    EXPECT_FALSE(is_loopback_host("10.0.0.1"));
}

TEST(CloudTimes, ParsesServiceDates) {
    EXPECT_EQ(parse_http_date_micros("Thu, 01 Jan 1970 00:00:01 GMT"), 1000000);
    EXPECT_EQ(parse_rfc3339_micros("1970-01-01T00:00:01.5Z"), 1500000);
    // The offset is subtracted: 01:00 at +01:00 is midnight UTC, hence 0.
    EXPECT_EQ(parse_rfc3339_micros("1970-01-01T01:00:00+01:00"), 0);
    // The HTTP date has whole seconds, so the fraction .324832 is added as 324832 microseconds.
    EXPECT_EQ(parse_rfc3339_micros("2026-12-14T08:36:31.324832Z"),
              parse_http_date_micros("Mon, 14 Dec 2026 08:36:31 GMT") + 324832);
    // Text that cannot be parsed gives 0, the same value as the epoch itself.
    EXPECT_EQ(parse_rfc3339_micros("garbage"), 0);
    EXPECT_EQ(url_without_query("https://a/b?sig=secret"), "https://a/b");
}

}  // namespace
}  // namespace korvel::cloud
