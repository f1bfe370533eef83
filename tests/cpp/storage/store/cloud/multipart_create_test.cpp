// Create-only multipart completions whose answers get lost, against scripted services: a resent
// completion that finds the object must tell our own earlier write from another writer's.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>

#include "scripted_server.h"
#include "storage/store/cloud/azure_store.h"
#include "storage/store/cloud/encoding.h"
#include "storage/store/cloud/gcs_store.h"
#include "storage/store/cloud/s3_store.h"
#include "storage/store/cloud/xml.h"

namespace korvel::testing {
namespace {

using Reply = ScriptedReply;
using Request = ScriptedRequest;

// What happens around the first completion request the service sees.
enum class FirstCommit {
    Normal,         // the key is free and the answer arrives
    StoreThenDrop,  // our object is stored, the answer is lost
    OtherWins,      // another writer stored the key just before
    OtherThenDrop,  // another writer stored the key; our request is lost unexecuted
};

bool has_query(const std::string& target, const std::string& name) {
    size_t q = target.find('?');
    if (q == std::string::npos) return false;
    std::string query = "&" + target.substr(q + 1) + "&";
    return query.find("&" + name + "=") != std::string::npos ||
           query.find("&" + name + "&") != std::string::npos;
}

// The one object a fake service keeps, with the service-specific proof of its writer.
struct Stored {
    bool exists = false;
    std::string bytes;
    std::string proof;  // S3 and GCS metadata mark, Azure committed block ids
};

// Runs the service-independent part of a completion: the first-commit script, the condition,
// and the store. `commit` writes our object (returning the 2xx reply).
class CommitScript {
public:
    explicit CommitScript(FirstCommit first) : first_(first) {}

    Reply complete(const Request& req, Stored& obj, const std::string& other_proof,
                   const std::function<Reply()>& commit, const Reply& refused) {
        bool first = !seen_;
        seen_ = true;
        if (first && (first_ == FirstCommit::OtherWins || first_ == FirstCommit::OtherThenDrop)) {
            obj = Stored{true, "theirs", other_proof};
            if (first_ == FirstCommit::OtherThenDrop) return Reply{200, {}, "", true};
        }
        if (req.header("if-none-match") != "*") ADD_FAILURE() << "completion sent without condition";
        if (obj.exists) return refused;
        Reply ok = commit();
        if (first && first_ == FirstCommit::StoreThenDrop) return Reply{200, {}, "", true};
        return ok;
    }
private:
    FirstCommit first_;
    bool seen_ = false;
};

cloud::CloudTuning fast_retries() {
    cloud::CloudTuning t;
    t.http.retry = {4, 1, 4};
    t.http.connect_timeout_ms = 2000;
    return t;
}

struct S3Fake {
    std::mutex mu;
    Stored obj;
    std::map<int, std::string> parts;  // part number -> bytes
    std::string mark;                  // the metadata the upload started with
    CommitScript script;
    explicit S3Fake(FirstCommit f) : script(f) {}

    static std::string part_etag(const std::string& bytes) { return cloud::hex_lower(cloud::md5(bytes)); }

    Reply handle(const Request& req) {
        std::lock_guard lock(mu);
        const std::string& t = req.target;
        if (req.method == "POST" && has_query(t, "uploads")) {
            mark = req.header("x-amz-meta-korvel-upload");
            return {200, {}, "<InitiateMultipartUploadResult><UploadId>u1</UploadId></InitiateMultipartUploadResult>", false};
        }
        if (req.method == "PUT" && has_query(t, "partNumber")) {
            int n = std::stoi(t.substr(t.find("partNumber=") + 11));
            parts[n] = req.body;
            return {200, {{"ETag", "\"" + part_etag(req.body) + "\""}}, "", false};
        }
        if (req.method == "POST" && has_query(t, "uploadId")) {
            auto commit = [&] {
                std::string digests, bytes;
                for (const auto& [n, b] : parts) {
                    digests += cloud::md5(b);
                    bytes += b;
                }
                std::string etag = "\"" + cloud::hex_lower(cloud::md5(digests)) + "-" +
                                   std::to_string(parts.size()) + "\"";
                obj = Stored{true, bytes, mark};
                return Reply{200, {}, "<CompleteMultipartUploadResult><ETag>" + cloud::xml_escape(etag) +
                                          "</ETag></CompleteMultipartUploadResult>", false};
            };
            return script.complete(req, obj, "someone-else", commit,
                                   {412, {}, "<Error><Code>PreconditionFailed</Code><Message>exists</Message></Error>", false});
        }
        if (req.method == "HEAD") {
            if (!obj.exists) return {404, {}, "", false};
            return {200,
                    {{"ETag", "\"e\""}, {"x-amz-meta-korvel-upload", obj.proof},
                     {"Content-Length", std::to_string(obj.bytes.size())}},
                    "",
                    false};
        }
        if (req.method == "DELETE") return {204, {}, "", false};
        return {400, {}, "", false};
    }
};

struct GcsFake {
    std::mutex mu;
    Stored obj;
    std::map<std::string, std::string> staged;  // staging name -> bytes
    CommitScript script;
    explicit GcsFake(FirstCommit f) : script(f) {}

    std::string resource() const {
        return "{\"name\":\"dir/key\",\"size\":\"" + std::to_string(obj.bytes.size()) +
               "\",\"generation\":\"7\",\"metadata\":{\"korvel-upload\":\"" + obj.proof + "\"}}";
    }

    Reply handle(const Request& req) {
        std::lock_guard lock(mu);
        const std::string& t = req.target;
        if (req.method == "POST" && t.rfind("/upload/", 0) == 0) {
            std::string name = cloud::percent_decode(t.substr(t.find("name=") + 5));
            name = name.substr(0, name.find('&'));
            staged[name] = req.body;
            return {200, {}, "{\"name\":\"" + name + "\",\"generation\":\"1\"}", false};
        }
        if (req.method == "POST" && t.find("/compose") != std::string::npos) {
            auto commit = [&] {
                std::string bytes;
                for (const auto& [name, b] : staged) bytes += b;
                std::string mark = req.body.substr(req.body.find("\"korvel-upload\":\"") + 17);
                obj = Stored{true, bytes, mark.substr(0, mark.find('"'))};
                return Reply{200, {}, resource(), false};
            };
            // The condition travels in the query here; the script looks for it as a header.
            Request conditioned = req;
            if (t.find("ifGenerationMatch=0") != std::string::npos) {
                conditioned.headers.emplace_back("if-none-match", "*");
            }
            return script.complete(conditioned, obj, "someone-else", commit,
                                   {412, {}, "{\"error\":{\"message\":\"precondition\"}}", false});
        }
        if (req.method == "GET" && t.find("/o/dir%2Fkey") != std::string::npos) {
            if (!obj.exists) return {404, {}, "{\"error\":{\"message\":\"no such object\"}}", false};
            return {200, {}, resource(), false};
        }
        if (req.method == "DELETE") return {204, {}, "", false};
        return {400, {}, "", false};
    }
};

struct AzureFake {
    std::mutex mu;
    Stored obj;
    std::map<std::string, std::string> blocks;  // uncommitted block id -> bytes
    CommitScript script;
    explicit AzureFake(FirstCommit f) : script(f) {}

    static std::string query_value(const std::string& t, const std::string& name) {
        size_t at = t.find(name + "=");
        std::string v = t.substr(at + name.size() + 1);
        return cloud::percent_decode(v.substr(0, v.find('&')));
    }

    Reply handle(const Request& req) {
        std::lock_guard lock(mu);
        const std::string& t = req.target;
        if (req.method == "PUT" && has_query(t, "blockid")) {
            blocks[query_value(t, "blockid")] = req.body;
            return {201, {}, "", false};
        }
        if (req.method == "PUT" && t.find("comp=blocklist") != std::string::npos) {
            auto commit = [&] {
                auto doc = cloud::parse_xml(req.body);
                std::string bytes, ids;
                for (const auto* e : doc->all("Latest")) {
                    bytes += blocks[e->text];
                    ids += "<Block><Name>" + e->text + "</Name><Size>1</Size></Block>";
                }
                obj = Stored{true, bytes, ids};
                return Reply{201, {{"ETag", "\"0x1\""}}, "", false};
            };
            return script.complete(req, obj, "<Block><Name>b3RoZXI=</Name><Size>1</Size></Block>",
                                   commit,
                                   {412, {{"x-ms-error-code", "ConditionNotMet"}}, "", false});
        }
        if (req.method == "GET" && t.find("comp=blocklist") != std::string::npos) {
            if (!obj.exists) return {404, {{"x-ms-error-code", "BlobNotFound"}}, "", false};
            return {200, {}, "<?xml version=\"1.0\"?><BlockList><CommittedBlocks>" + obj.proof +
                                 "</CommittedBlocks></BlockList>", false};
        }
        if (req.method == "HEAD") {
            if (!obj.exists) return {404, {}, "", false};
            return {200, {{"ETag", "\"0x1\""}, {"Content-Length", std::to_string(obj.bytes.size())}}, "", false};
        }
        return {400, {}, "", false};
    }
};

StoreHandle s3_at(const std::string& url) {
    cloud::S3Config c;
    c.bucket = "b";
    c.endpoint = url;
    c.allow_http = true;
    c.access_key_id = "AKIDEXAMPLE";
    c.secret_access_key = "SECRET";
    return cloud::make_s3_store(c, fast_retries()).value();
}

StoreHandle gcs_at(const std::string& url) {
    cloud::GcsConfig c;
    c.bucket = "bk";
    c.endpoint = url;
    return cloud::make_gcs_store(c, fast_retries()).value();
}

StoreHandle azure_at(const std::string& url) {
    cloud::AzureConfig c;
    c.account = cloud::kAzureEmulatorAccount;
    c.container = "c";
    c.endpoint = url;
    c.use_emulator = true;
    return cloud::make_azure_store(c, fast_retries()).value();
}

// One create-only upload of two parts to "dir/key"; aborted when the completion fails.
StoreResult<PutResult> upload_create_only(ObjectStore& store) {
    auto upload = store.put_multipart("dir/key");
    if (!upload) return err(upload.error());
    for (auto [idx, bytes] : {std::pair<uint64_t, std::string>{0, "part-a"}, {1, "part-b"}}) {
        if (auto r = (*upload)->put_part(idx, bytes); !r) return err(r.error());
    }
    auto done = (*upload)->complete(CompleteMode::Create);
    if (!done) {
        EXPECT_TRUE((*upload)->abort().ok());
    }
    return done;
}

template <class Fake>
void run_cases(const char* service, const std::function<StoreHandle(const std::string&)>& open) {
    struct Case {
        const char* name;
        FirstCommit first;
        bool ok;
        const char* stored;
    };
    for (const Case& c : {
             Case{"clean completion", FirstCommit::Normal, true, "part-apart-b"},
             Case{"answer lost after the commit", FirstCommit::StoreThenDrop, true, "part-apart-b"},
             Case{"another writer got there", FirstCommit::OtherWins, false, "theirs"},
             Case{"another writer, our send lost", FirstCommit::OtherThenDrop, false, "theirs"},
         }) {
        Fake fake(c.first);
        ScriptedServer server([&](const Request& r) { return fake.handle(r); });
        StoreHandle store = open(server.url());
        auto r = upload_create_only(*store);
        EXPECT_EQ(r.ok(), c.ok) << service << ", " << c.name << ": "
                                << (r.ok() ? "" : r.error().message);
        if (!r.ok()) {
            EXPECT_EQ(r.error().kind, ObjectStoreError::Kind::AlreadyExists) << service << ", " << c.name;
        }
        std::lock_guard lock(fake.mu);
        EXPECT_EQ(fake.obj.bytes, c.stored) << service << ", " << c.name;
    }
}

TEST(MultipartCreateOnly, LostCompletionAnswersAreResolvedByTheObjectsProof) {
    run_cases<S3Fake>("s3", s3_at);
    run_cases<GcsFake>("gcs", gcs_at);
    run_cases<AzureFake>("azure", azure_at);
}

// A completion answered "no such upload" is resolved by HEAD; part e-tags that are not hex
// (whatever the service sent) can't prove the object ours and must not stop the process.
TEST(MultipartCreateOnly, MalformedPartETagsAreAFailureNotACrash) {
    for (const char* part_etag : {"\"zz\"", "\"abc\"", "\"\""}) {
        ScriptedServer server([&](const Request& req) -> Reply {
            const std::string& t = req.target;
            if (req.method == "POST" && has_query(t, "uploads")) {
                return {200, {}, "<InitiateMultipartUploadResult><UploadId>u1</UploadId></InitiateMultipartUploadResult>", false};
            }
            if (req.method == "PUT") return {200, {{"ETag", part_etag}}, "", false};
            if (req.method == "POST") {
                return {404, {}, "<Error><Code>NoSuchUpload</Code><Message>gone</Message></Error>", false};
            }
            if (req.method == "HEAD") return {200, {{"ETag", "\"e\""}, {"Content-Length", "12"}}, "", false};
            return {204, {}, "", false};
        });
        StoreHandle store = s3_at(server.url());
        auto upload = store->put_multipart("dir/key");
        ASSERT_TRUE(upload.ok());
        ASSERT_TRUE((*upload)->put_part(0, "part-a").ok());
        auto done = (*upload)->complete(CompleteMode::Overwrite);
        ASSERT_FALSE(done.ok()) << part_etag;
        EXPECT_NE(done.error().message.find("NoSuchUpload"), std::string::npos) << done.error().message;
    }
}

}  // namespace
}  // namespace korvel::testing
