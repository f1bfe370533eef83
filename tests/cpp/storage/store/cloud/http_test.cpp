// The HTTP layer and the stores against a scripted loopback server: retries and their limits,
// connection reuse, conditional writes whose answers were lost, and secrets kept out of errors.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>

#include "scripted_server.h"
#include "storage/store/cloud/azure_store.h"
#include "storage/store/cloud/http.h"
#include "storage/store/cloud/s3_store.h"

namespace korvel::testing {
namespace {

using cloud::HttpClient;
using cloud::HttpOptions;
using cloud::HttpRequest;
using cloud::Idempotency;

HttpOptions fast_retries(int max_retries = 4) {
    HttpOptions o;
    o.retry = {max_retries, 1, 4};
    o.connect_timeout_ms = 2000;
    return o;
}

// Replies in order; the last one repeats.
ScriptedServer::Handler replies(std::vector<ScriptedReply> script) {
    auto shared = std::make_shared<std::deque<ScriptedReply>>(script.begin(), script.end());
    auto mu = std::make_shared<std::mutex>();
    return [shared, mu](const ScriptedRequest&) {
        std::lock_guard lock(*mu);
        ScriptedReply r = shared->front();
        if (shared->size() > 1) shared->pop_front();
        return r;
    };
}

ScriptedReply status(int s) { return ScriptedReply{s, {}, "", false}; }
ScriptedReply dropped() { return ScriptedReply{200, {}, "", true}; }

TEST(HttpRetries, FollowIdempotencyAndTheKindOfFailure) {
    struct Case {
        const char* name;
        Idempotency idem;
        std::vector<ScriptedReply> script;
        int max_retries;
        long final_status;  // 0: no answer at all
        size_t requests;
    };
    const Idempotency I = Idempotency::Idempotent, N = Idempotency::NotIdempotent;
    ScriptedReply throttled{429, {{"Retry-After", "0"}}, "", false};
    std::vector<Case> cases = {
        {"throttled then served", I, {status(503), status(503), status(200)}, 4, 200, 3},
        {"server error retried when idempotent", I, {status(500), status(200)}, 4, 200, 2},
        {"server error final when not idempotent", N, {status(500), status(200)}, 4, 500, 1},
        {"refusal retried even when not idempotent", N, {status(503), status(200)}, 4, 200, 2},
        {"429 honours Retry-After", N, {throttled, status(200)}, 4, 200, 2},
        {"lost answer retried when idempotent", I, {dropped(), status(200)}, 4, 200, 2},
        {"lost answer final when not idempotent", N, {dropped(), status(200)}, 4, 0, 1},
        {"client errors are answers", I, {status(404)}, 4, 404, 1},
        {"retries are bounded", I, {status(503)}, 2, 503, 3},
    };
    for (const Case& c : cases) {
        ScriptedServer server(replies(c.script));
        HttpClient http(fast_retries(c.max_retries));
        auto r = http.send(c.idem, [&] { return HttpRequest{"GET", server.url() + "/x", {}, {}}; });
        if (c.final_status == 0) {
            EXPECT_FALSE(r.ok()) << c.name;
        } else {
            ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
            EXPECT_EQ(r->status, c.final_status) << c.name;
            EXPECT_EQ(size_t(r->attempts), c.requests) << c.name;
        }
        EXPECT_EQ(server.requests().size(), c.requests) << c.name;
    }
}

TEST(HttpRetries, UnreachableHostsAreRetriedAsUnsent) {
    std::string url;
    {
        ScriptedServer gone(replies({status(200)}));
        url = gone.url();
    }  // nothing listens there any more
    HttpClient http(fast_retries(2));
    auto r = http.send(Idempotency::NotIdempotent, [&] { return HttpRequest{"PUT", url + "/k", {}, "x"}; });
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().unsent);
    EXPECT_EQ(r.error().attempts, 3);
}

TEST(HttpClientTest, ReusesItsConnection) {
    ScriptedServer server(replies({ScriptedReply{200, {}, "hello", false}}));
    HttpClient http(fast_retries());
    for (int i = 0; i < 3; ++i) {
        auto r = http.send_once({"GET", server.url() + "/k", {{"x-n", std::to_string(i)}}, {}});
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_EQ(r->body, "hello");
        EXPECT_EQ(r->header("content-length"), "5");
    }
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& q : seen) EXPECT_EQ(q.connection, 0) << "a new connection per request";
    // A body goes out whole, without waiting for "100 Continue".
    auto put = http.send_once({"PUT", server.url() + "/k", {}, std::string(100000, 'z')});
    ASSERT_TRUE(put.ok());
    EXPECT_EQ(server.requests().back().body.size(), 100000u);
    EXPECT_EQ(server.requests().back().header("expect"), "");
}

// A minimal S3 bucket that can lose answers: the first create-only PUT is handled according
// to `first_put`, then the bucket behaves normally.
struct FakeBucket {
    enum class FirstPut { Normal, StoreThenDrop, DropUnstored, OtherWriterWins };
    FirstPut first_put = FirstPut::Normal;
    std::mutex mu;
    std::map<std::string, std::string> objects;
    bool first_done = false;

    ScriptedReply handle(const ScriptedRequest& req) {
        std::lock_guard lock(mu);
        std::string key = req.target.substr(0, req.target.find('?'));
        if (req.method == "GET") {
            auto it = objects.find(key);
            if (it == objects.end()) {
                return {404, {}, "<Error><Code>NoSuchKey</Code><Message>gone</Message></Error>", false};
            }
            return {200, {{"ETag", "\"" + std::to_string(it->second.size()) + "\""}}, it->second, false};
        }
        if (req.method == "PUT") {
            bool first = !first_done;
            first_done = true;
            if (first && first_put == FirstPut::DropUnstored) return dropped();
            if (first && first_put == FirstPut::OtherWriterWins) {
                objects[key] = "someone else";
                return dropped();
            }
            if (req.header("if-none-match") == "*" && objects.count(key)) {
                return {412, {}, "<Error><Code>PreconditionFailed</Code><Message>exists</Message></Error>", false};
            }
            objects[key] = req.body;
            if (first && first_put == FirstPut::StoreThenDrop) return dropped();
            return {200, {{"ETag", "\"" + std::to_string(req.body.size()) + "\""}}, "", false};
        }
        return status(400);
    }
};

cloud::S3Config scripted_s3(const std::string& url) {
    cloud::S3Config c;
    c.bucket = "b";
    c.endpoint = url;
    c.allow_http = true;
    c.access_key_id = "AKIDEXAMPLE";
    c.secret_access_key = "SECRET-ACCESS-KEY-123";
    c.session_token = "SESSION-TOKEN-456";
    return c;
}

TEST(S3LostAnswers, CreateOnlyPutsAreResolvedByReadingBack) {
    using FP = FakeBucket::FirstPut;
    struct Case {
        const char* name;
        FP first;
        bool ok;
        const char* stored;
        const char* methods;
    };
    for (const Case& c : {
             Case{"answer lost after the write", FP::StoreThenDrop, true, "mine", "PUT GET "},
             Case{"answer lost before the write", FP::DropUnstored, true, "mine", "PUT GET PUT "},
             Case{"another writer got there", FP::OtherWriterWins, false, "someone else", "PUT GET "},
             Case{"clean write", FP::Normal, true, "mine", "PUT "},
         }) {
        FakeBucket bucket;
        bucket.first_put = c.first;
        ScriptedServer server([&](const ScriptedRequest& r) { return bucket.handle(r); });
        cloud::CloudTuning tuning;
        tuning.http = fast_retries();
        auto store = cloud::make_s3_store(scripted_s3(server.url()), tuning);
        ASSERT_TRUE(store.ok());
        auto r = (*store)->put("dir/key", "mine", PutMode::create());
        EXPECT_EQ(r.ok(), c.ok) << c.name << ": " << (r.ok() ? "" : r.error().message);
        if (!r.ok()) {
            EXPECT_EQ(r.error().kind, ObjectStoreError::Kind::AlreadyExists) << c.name;
        }
        EXPECT_EQ(bucket.objects["/b/dir/key"], c.stored) << c.name;
        std::string methods;
        for (const auto& q : server.requests()) methods += q.method + " ";
        EXPECT_EQ(methods, c.methods) << c.name;
    }
}

TEST(CloudSecrets, NeverInErrorsOrDebugForms) {
    ScriptedServer server(replies({ScriptedReply{
        403, {}, "<Error><Code>AccessDenied</Code><Message>denied</Message></Error>", false}}));
    std::string closed;
    {
        ScriptedServer gone(replies({status(200)}));
        closed = gone.url();
    }
    const std::vector<std::string> secrets = {"SECRET-ACCESS-KEY-123", "SESSION-TOKEN-456",
                                              "SECRETSIG", "c2VjcmV0LWFjY291bnQta2V5"};
    cloud::CloudTuning tuning;
    tuning.http = fast_retries(1);
    std::vector<StoreHandle> stores;
    for (const std::string& url : {server.url(), closed}) {
        stores.push_back(*cloud::make_s3_store(scripted_s3(url), tuning));
        cloud::AzureConfig sas;
        sas.account = "acct";
        sas.container = "c";
        sas.endpoint = url;
        sas.allow_http = true;
        sas.sas_token = "?sv=2021-08-06&sig=SECRETSIG%3D";
        stores.push_back(*cloud::make_azure_store(sas, tuning));
        cloud::AzureConfig keyed = sas;
        keyed.sas_token.reset();
        keyed.access_key = "c2VjcmV0LWFjY291bnQta2V5";
        stores.push_back(*cloud::make_azure_store(keyed, tuning));
    }
    for (const auto& store : stores) {
        std::vector<std::string> texts = {store->display(), store->debug()};
        texts.push_back(store->get("k").error().message);
        texts.push_back(store->put("k", "v", PutMode::create()).error().message);
        texts.push_back(store->list("p").error().message);
        for (const auto& t : texts) {
            for (const auto& s : secrets) EXPECT_EQ(t.find(s), std::string::npos) << t;
        }
    }
    // The secrets did go out where the protocol needs them, and only there.
    bool token_sent = false, sig_sent = false;
    for (const auto& q : server.requests()) {
        token_sent |= q.header("x-amz-security-token") == "SESSION-TOKEN-456";
        sig_sent |= q.target.find("sig=SECRETSIG%3D") != std::string::npos;
        for (const auto& [n, v] : q.headers) {
            EXPECT_EQ(v.find("SECRET-ACCESS-KEY-123"), std::string::npos) << n;
            EXPECT_EQ(v.find("c2VjcmV0LWFjY291bnQta2V5"), std::string::npos) << n;
        }
    }
    EXPECT_TRUE(token_sent);
    EXPECT_TRUE(sig_sent);
}

}  // namespace
}  // namespace korvel::testing
