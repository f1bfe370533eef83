/*
 * Tests how a store URI becomes an open store, and the URL code beneath it. The StoreUri tests go
 * through open_store for complete opens and through parse_cloud_uri, with a supplied environment,
 * where only the parsed settings matter. The Url tests call the parser, the form decoder and the
 * redaction directly. Most tests are tables of input and exact result, so message texts and
 * normalised paths are part of what is fixed here. A rule that runs through the file is that
 * credentials in a URI must not show up in an error.
 */
#include "storage/store/store_uri.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "storage/store/temp_dir.h"
#include "storage/store/url.h"

namespace korvel::testing {
namespace {

using Kind = StoreUriError::Kind;
// Shared tail of the unsupported-scheme messages; it begins with the full stop that closes the
// sentence before it.
const std::string kSupported =
    ". Supported: `memory://<ns>`, `file:///abs?ns=<ns>`, `s3://<bucket>[/<prefix>]?ns=<ns>`, "
    "`gs://<bucket>?ns=<ns>`, `az://<account>/<container>?ns=<ns>`";

TEST(StoreUri, FailureTexts) {
    struct Case {
        std::string uri;
        Kind kind;
        std::string text;
    };
    const Case cases[] = {
        {"", Kind::UnsupportedScheme, "unsupported URI scheme ''" + kSupported},
        {"ftp://x", Kind::UnsupportedScheme, "unsupported URI scheme 'ftp://x'" + kSupported},
        {"S3://bucket?ns=a", Kind::UnsupportedScheme,
         "unsupported URI scheme 'S3://bucket?ns=a'" + kSupported},
        {"memor", Kind::UnsupportedScheme, "unsupported URI scheme 'memor'" + kSupported},
        {"memory://", Kind::InvalidUri,
         "invalid URI 'memory://': memory:// requires a namespace (e.g. memory://acme)"},
        {"memory://Acme", Kind::BadNamespace,
         "bad namespace 'Acme': invalid identifier: namespace 'Acme' must start with [a-z0-9]"},
        {"memory://acme?ns=x", Kind::BadNamespace,
         "bad namespace 'acme?ns=x': invalid identifier: namespace 'acme?ns=x' contains invalid "
         "char '?' (allowed: [a-z0-9-])"},
        {"file://", Kind::InvalidUri,
         "invalid URI 'file://': file:// requires a directory path (e.g. "
         "file:///var/lib/korvel?ns=acme or file://./data?ns=acme)"},
        {"file://?ns=acme", Kind::InvalidUri, "invalid URI 'file://?ns=acme': file:// path is empty"},
        {"file://./data", Kind::MissingParameter,
         "URI 'file://./data' is missing required parameter: ns"},
        {"file://./data?nss=a&x", Kind::MissingParameter,
         "URI 'file://./data?nss=a&x' is missing required parameter: ns"},
        {"file:///x?ns", Kind::BadNamespace,
         "bad namespace '': invalid identifier: namespace '' has invalid length (1..=63)"},
        {"s3://?ns=a", Kind::InvalidUri, "invalid URI 's3://?ns=a': s3:// requires a bucket name"},
        {"gs:///p?ns=a", Kind::InvalidUri,
         "invalid URI 'gs:///p?ns=a': gs:// requires a bucket name"},
        {"az://?ns=a", Kind::InvalidUri, "invalid URI 'az://?ns=a': az:// requires a storage account"},
        {"az://acct?ns=acme", Kind::InvalidUri,
         "invalid URI 'az://acct?ns=acme': az:// requires a container: "
         "`az://<account>/<container>?ns=<ns>`"},
        {"az://acct//?ns=acme", Kind::InvalidUri,
         "invalid URI 'az://acct//?ns=acme': az:// requires a container: "
         "`az://<account>/<container>?ns=<ns>`"},
        {"s3://bucket/p", Kind::MissingParameter,
         "URI 's3://bucket/p' is missing required parameter: ns"},
        {"s3://b:99999?ns=a", Kind::InvalidUri, "invalid URI 's3://b:99999?ns=a': invalid port number"},
        {"s3://b c?ns=a", Kind::InvalidUri, "invalid URI 's3://b c?ns=a': invalid domain character"},
        {"gs://b?ns=a_b", Kind::BadNamespace,
         "bad namespace 'a_b': invalid identifier: namespace 'a_b' contains invalid char '_' "
         "(allowed: [a-z0-9-])"},
        // Credentials never reach a message.
        {"s3://AKID:secret@bucket/p?X-Amz-Signature=abc&token=t0k&ns=Bad", Kind::BadNamespace,
         "bad namespace 'Bad': invalid identifier: namespace 'Bad' must start with [a-z0-9]"},
        {"s3://AKID:secret@bucket/p?X-Amz-Signature=abc&sig=s&region=r", Kind::MissingParameter,
         "URI 's3://REDACTED@bucket/p?X-Amz-Signature=REDACTED&sig=REDACTED&region=r' is missing "
         "required parameter: ns"},
        {"az://user:pw@acct?sas_token=zz&ns=a", Kind::InvalidUri,
         "invalid URI 'az://REDACTED@acct?sas_token=REDACTED&ns=a': az:// requires a container: "
         "`az://<account>/<container>?ns=<ns>`"},
        {"s3://b?endpoint=http%3A%2F%2Fu%3Apw%40h%3A9&ns=", Kind::BadNamespace,
         "bad namespace '': invalid identifier: namespace '' has invalid length (1..=63)"},
        {"s3://b?endpoint=http://u:pw@h:9&allow_http=1", Kind::MissingParameter,
         "URI 's3://b?endpoint=REDACTED&allow_http=1' is missing required parameter: ns"},
        {"memory://user:pw@ns", Kind::BadNamespace,
         "bad namespace 'REDACTED@ns': invalid identifier: namespace 'REDACTED@ns' contains "
         "invalid char ':' (allowed: [a-z0-9-])"},
        {"memory://acme?token=secret&x=1", Kind::BadNamespace,
         "bad namespace 'acme?token=REDACTED&x=1': invalid identifier: namespace "
         "'acme?token=REDACTED&x=1' contains invalid char '?' (allowed: [a-z0-9-])"},
    };
    for (const auto& c : cases) {
        auto r = store_uri::open_store(c.uri);
        ASSERT_FALSE(r.ok()) << c.uri;
        EXPECT_EQ(r.error().kind, c.kind) << c.uri;
        EXPECT_EQ(r.error().message(), c.text) << c.uri;
        // Each of these failures is the caller's mistake; a failure to open the back end is
        // classed differently, as FileStoresAndQueryRule checks.
        EXPECT_TRUE(r.error().is_value_error()) << c.uri;
        // The debug form is built apart from the message compared above, so it is searched for the
        // credentials of the table on its own.
        EXPECT_EQ(r.error().debug().find("secret"), std::string::npos) << c.uri;
        EXPECT_EQ(r.error().debug().find(":pw"), std::string::npos) << c.uri;
    }
}

TEST(StoreUri, NamespaceRules) {
    struct Case {
        std::string name;
        const char* error;  // nullptr when valid
    };
    const std::string two_byte(64, '\0');
    // The first rows sit on the limits: 63 characters pass and 64 fail. A hyphen may end a name
    // but not start it. For a character outside ASCII the message quotes the whole two-byte
    // sequence, not its first byte.
    const Case cases[] = {
        {std::string(63, 'a'), nullptr},
        {"a-", nullptr},
        {"0abc-9", nullptr},
        {std::string(64, 'a'), "has invalid length (1..=63)"},
        {"", "has invalid length (1..=63)"},
        {"-a", "must start with [a-z0-9]"},
        {"\xC3\xA9t\xC3\xA9", "must start with [a-z0-9]"},
        {"a_b", "contains invalid char '_' (allowed: [a-z0-9-])"},
        {"a.b", "contains invalid char '.' (allowed: [a-z0-9-])"},
        {"aB", "contains invalid char 'B' (allowed: [a-z0-9-])"},
        {"a\xC3\xA9", "contains invalid char '\xC3\xA9' (allowed: [a-z0-9-])"},
    };
    for (const auto& c : cases) {
        auto r = store_uri::validate_namespace(c.name);
        if (!c.error) {
            ASSERT_TRUE(r.ok()) << c.name;
            EXPECT_EQ(*r, c.name);
        } else {
            ASSERT_FALSE(r.ok()) << c.name;
            // The full text repeats the name, so the table holds only the part that differs by
            // rule.
            EXPECT_EQ(r.error(), CoreError::invalid_id("namespace '" + c.name + "' " + c.error));
        }
    }
    // Length counts bytes: 32 two-byte characters fail on length, not on the character.
    std::string wide;
    // 32 times 2 bytes is 64, one over the limit. The first character is not allowed either, so
    // the text shows that length is checked first.
    for (int i = 0; i < 32; ++i) wide += "\xC3\xA9";
    EXPECT_EQ(store_uri::validate_namespace(wide).error().text,
              "namespace '" + wide + "' has invalid length (1..=63)");
}

// Two opens of one URI give separate stores, so the namespace is handed back as a name and does
// not select shared data.
TEST(StoreUri, MemoryStoresAreFreshAndUnprefixed) {
    auto a = store_uri::open_store("memory://acme");
    auto b = store_uri::open_store("memory://acme");
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->prefix, "");
    EXPECT_EQ(a->namespace_name, "acme");
    ASSERT_TRUE(a->store->put("k", "v", PutMode::create()).ok());
    EXPECT_FALSE(b->store->head("k").ok());
}

// The identity a store keeps across processes names the storage it reaches, however the URI
// spells it; a memory store has none.
TEST(StoreUri, StoresCarryTheirPersistentIdentity) {
    TempDir tmp;
    // Uses EXPECT because a fatal assertion cannot sit in a lambda that returns a value. The "?"
    // stands for a failed open and matches none of the expected identities.
    auto identity = [](const std::string& uri) {
        auto opened = store_uri::open_store(uri);
        EXPECT_TRUE(opened.ok()) << uri;
        return opened.ok() ? opened->store->persistent_identity() : std::string("?");
    };
    EXPECT_EQ(identity("memory://acme"), "");
    // The temporary path may run through symbolic links, while the identity holds the resolved
    // path.
    const std::string root = std::filesystem::weakly_canonical(tmp.path()).string();
    EXPECT_EQ(identity("file://" + tmp.path() + "?ns=a"), "file:" + root);
    // A dot segment and doubled slashes lead to the same directory, and the other namespace leaves
    // the identity unchanged.
    EXPECT_EQ(identity("file://" + tmp.path() + "/.//?ns=b"), "file:" + root);
    const std::string s3 = identity("s3://bkt/p1?ns=a");
    // Only the start and the bucket at the end are fixed; the part between them is left open.
    EXPECT_TRUE(s3.starts_with("s3:") && s3.ends_with("|bkt")) << s3;
    // Neither the prefix nor the namespace takes part: both URIs reach the same bucket.
    EXPECT_EQ(identity("s3://bkt/p2?ns=b"), s3);
    EXPECT_NE(identity("s3://other?ns=a"), s3);
    // Two containers of one account are different storage.
    EXPECT_NE(identity("az://acct/c1?ns=a"), identity("az://acct/c2?ns=a"));
}

TEST(StoreUri, FileStoresAndQueryRule) {
    TempDir tmp;
    auto old_cwd = std::filesystem::current_path();
    // The relative URIs below resolve against the working directory, so the test moves into its
    // temporary directory. This setting belongs to the whole process.
    std::filesystem::current_path(tmp.path());
    struct Case {
        std::string uri;
        std::string ns;
    };
    // "ns" and "namespace" are two names for one setting, and the last one given wins:
    // "ns=x&namespace=y" gives y. Values are form-decoded, so "%2D" becomes a hyphen and "+" a
    // space. The second row has one slash more than needed, as the temporary path brings its own.
    const Case cases[] = {
        {"file://./data?ns=acme", "acme"},
        {"file:///" + tmp.sub("abs") + "?ns=a&ns=b", "b"},
        {"file://./data?namespace=a%2Db", "a-b"},
        {"file://./data?ns=x&namespace=y&&other", "y"},
        {"file://./data?namespace=y&ns=z+", ""},  // "z " is refused below
    };
    for (const auto& c : cases) {
        auto r = store_uri::open_store(c.uri);
        if (c.ns.empty()) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message(),
                      "bad namespace 'z ': invalid identifier: namespace 'z ' contains invalid char "
                      "' ' (allowed: [a-z0-9-])");
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.uri << ": " << r.error().message();
        EXPECT_EQ(r->namespace_name, c.ns);
        EXPECT_EQ(r->prefix, "");
    }
    // Opening has already created the root and a .korvel directory in it, before any object is
    // put.
    EXPECT_TRUE(std::filesystem::is_directory(tmp.sub("data/.korvel")));
    EXPECT_TRUE(std::filesystem::is_directory(tmp.sub("abs/.korvel")));
    // The display text keeps the path as the URI spelled it, not the resolved one.
    EXPECT_EQ(store_uri::open_store("file://./data?ns=acme")->store->display(),
              "LocalFileObjectStore(./data)");
    // Validation comes before any directory is made.
    EXPECT_FALSE(store_uri::open_store("file://./never?ns=BAD").ok());
    EXPECT_FALSE(std::filesystem::exists(tmp.sub("never")));
    // A directory that cannot be made is a back-end failure.
    ASSERT_TRUE(store_uri::open_store("file://./data?ns=acme")->store->put("f", "x",
                                                                            PutMode::create()).ok());
    auto bad = store_uri::open_store("file://./data/f/sub?ns=acme&token=abc");
    // A NUL would cut the path short at the system call; the open fails instead.
    auto nul = store_uri::open_store(std::string("file://./nul\0/data?ns=acme", 26));
    // The name cut short at the NUL must not have been created.
    EXPECT_FALSE(std::filesystem::exists(tmp.sub("nul")));
    // Restored ahead of the assertions below, since a fatal one would leave the test at once.
    std::filesystem::current_path(old_cwd);
    ASSERT_FALSE(nul.ok());
    EXPECT_EQ(nul.error().kind, Kind::BackendOpen);
    EXPECT_EQ(nul.error().source.message,
              "Generic LocalFileObjectStore error: file name contained an unexpected NUL byte");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind, Kind::BackendOpen);
    // The URI itself was valid, so this is not reported as the caller's bad value.
    EXPECT_FALSE(bad.error().is_value_error());
    EXPECT_EQ(bad.error().message(),
              "failed to open backend for 'file://./data/f/sub?ns=acme&token=REDACTED': Generic "
              "LocalFileObjectStore error: Not a directory (os error 20)");
}

// Builds an environment lookup from a map, so that a test does not depend on the variables of the
// process running it. The map is moved into the returned function, which can therefore outlive the
// caller's copy. An unset name gives nullopt, which differs from one set to an empty string.
cloud::EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
}

TEST(StoreUri, CloudPrefixesAndSettings) {
    auto env = env_of({{"AWS_REGION", "env-region"}, {"AWS_ALLOW_HTTP", "true"},
                       {"AWS_ENDPOINT_URL", "http://env:1"}});
    auto no_env = env_of({});
    struct Case {
        std::string uri;
        std::string prefix;
    };
    // Without a path the prefix falls back to "tenants". Otherwise outer slashes are stripped
    // while inner ones stay, as in "x//y". Dot segments are resolved, so "/a/./c/../d" gives
    // "a/d", and a space stays percent-encoded. For az the first segment is the container and the
    // prefix starts after it.
    const Case prefixes[] = {
        {"s3://bucket?ns=acme", "tenants"},   {"s3://bucket/a/b/?ns=acme", "a/b"},
        {"s3://bucket//?ns=acme", "tenants"}, {"gs://bucket/x//y?ns=acme", "x//y"},
        {"s3://bucket/a/./c/../d?ns=acme", "a/d"},
        {"s3://bucket/a b?ns=acme", "a%20b"},
        {"az://acct/cont?ns=acme", "tenants"}, {"az://acct/cont/p?ns=acme", "p"},
        {"az://acct/cont/?ns=acme", "tenants"}, {"az://acct/cont/p/q/?ns=acme", "p/q"},
        // Text after the container's "/" is "/", which stripping leaves empty.
        {"az://acct/cont//?ns=acme", ""},
    };
    for (const auto& c : prefixes) {
        auto t = store_uri::parse_cloud_uri(c.uri, no_env);
        ASSERT_TRUE(t.ok()) << c.uri << ": " << t.error().message();
        EXPECT_EQ(t->prefix, c.prefix) << c.uri;
        EXPECT_EQ(t->namespace_name, "acme");
    }

    // Sets each value both in the URI and in the environment to show which one wins.
    auto s3 = store_uri::parse_cloud_uri(
        "s3://my-bucket:9000/p?ns=a&region=eu&allow_http=TRUE&endpoint=http%3A%2F%2Fh%3A2", env);
    ASSERT_TRUE(s3.ok());
    const auto& c3 = std::get<cloud::S3Config>(s3->config);
    // The port is accepted in the URI but is not part of the bucket name.
    EXPECT_EQ(c3.bucket, "my-bucket");
    // The query beats the environment's "env-region".
    EXPECT_EQ(c3.region, "eu");
    // Likewise replaces the environment's endpoint, after decoding %3A to ":" and %2F to "/".
    EXPECT_EQ(c3.endpoint, "http://h:2");
    EXPECT_TRUE(c3.allow_http);  // the environment's value stays; "TRUE" is not true

    // With an empty environment the query alone decides. "1", "yes" and "true" switch the setting
    // on; the match is case-sensitive, and other text is not an error but leaves it off.
    for (const auto& [value, want] : std::vector<std::pair<std::string, bool>>{
             {"TRUE", false}, {"on", false}, {"", false}, {"1", true}, {"yes", true},
             {"true", true}}) {
        auto t = store_uri::parse_cloud_uri("s3://b?ns=a&allow_http=" + value, no_env);
        ASSERT_TRUE(t.ok());
        EXPECT_EQ(std::get<cloud::S3Config>(t->config).allow_http, want) << value;
        // A region given nowhere stays unset here; the parser fills in no default.
        EXPECT_EQ(std::get<cloud::S3Config>(t->config).region, std::nullopt);
    }

    auto az = store_uri::parse_cloud_uri(
        "az://acct/cont/p?ns=a&use_emulator=yes&endpoint=http://127.0.0.1:10000", no_env);
    ASSERT_TRUE(az.ok());
    const auto& ca = std::get<cloud::AzureConfig>(az->config);
    EXPECT_EQ(ca.account, "acct");
    EXPECT_EQ(ca.container, "cont");
    EXPECT_TRUE(ca.use_emulator);
    // Neither the emulator setting nor an http endpoint turns this on by implication.
    EXPECT_FALSE(ca.allow_http);
    EXPECT_EQ(ca.endpoint, "http://127.0.0.1:10000");

    auto gs = store_uri::parse_cloud_uri("gs://bkt?service_account=%2Fkeys%2Fsa.json&ns=a", no_env);
    ASSERT_TRUE(gs.ok());
    EXPECT_EQ(std::get<cloud::GcsConfig>(gs->config).service_account_path, "/keys/sa.json");

    // Opening makes no network call: the store exists even with no service behind it.
    auto opened = store_uri::open_store("s3://bucket/a?ns=acme");
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(opened->prefix, "a");
}

TEST(StoreUri, BackendFailuresHideUserInformation) {
    // The back end refuses these endpoints and quotes them in its error; the password must
    // not reach the message or the debug form.
    for (const char* uri : {"s3://b?ns=acme&endpoint=http://u:pw@h:9",
                            "az://a/c?ns=acme&endpoint=ftp://u:pw@h/x"}) {
        // Both URIs pass parsing, so the error text comes from the back end and carries the
        // endpoint in its own wording. Redacting the URI alone would not cover it.
        auto r = store_uri::open_store(uri);
        ASSERT_FALSE(r.ok()) << uri;
        EXPECT_EQ(r.error().kind, Kind::BackendOpen) << uri;
        // The rest of these URIs does not contain "pw", so a match can only be the password.
        EXPECT_EQ(r.error().message().find("pw"), std::string::npos) << r.error().message();
        EXPECT_EQ(r.error().debug().find("pw"), std::string::npos) << r.error().debug();
    }
}

TEST(Url, UserInformationInFreeText) {
    struct Case {
        const char* in;
        const char* want;
    };
    const Case cases[] = {
        {"bad endpoint http://u:pw@h:9: no", "bad endpoint http://REDACTED@h:9: no"},
        {"a https://x@y/p?q=u@v and s3://k:s@b#f@g", "a https://REDACTED@y/p?q=u@v and s3://REDACTED@b#f@g"},
        {"quoted 'http://u:p@h' \"ftp://a@b\"", "quoted 'http://REDACTED@h' \"ftp://REDACTED@b\""},
        {"mail me@host, see http://host/a@b", "mail me@host, see http://host/a@b"},
        {"ends with http://u@", "ends with http://REDACTED@"},
        {"no urls at all", "no urls at all"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(url::redact_userinfo_in_text(c.in), c.want) << c.in;
}

// Without an authority the path is still normalised: a parsed URL never holds a raw control
// byte, and writing it out again parses to the same parts.
TEST(Url, PathsWithoutAHost) {
    // The first input needs its explicit length of 24 because it contains a NUL; its final control
    // byte is trimmed, while the inner ones are percent-encoded. With a single slash there is no
    // authority, so "r:s@b:80" remains path text. A path without a leading slash keeps its inner
    // spaces, and only the last one before the fragment is encoded.
    const std::pair<std::string, std::string> cases[] = {
        {std::string("gs:/\0\x08/use\xed=r:s@b:80/=2\x03", 24), "/%00%08/use%ED=r:s@b:80/=2"},
        {"s3:/a/%2e/b/../c d", "/a/c%20d"},
        {"s3:/.//p", "//p"},
        {"s3:opaque\x7f/\xc3\xa9 x", "opaque%7F/%C3%A9 x"},
        {"s3:a b  #f", "a b %20"},
    };
    for (const auto& [in, path] : cases) {
        auto r = url::parse(in);
        ASSERT_TRUE(r.ok()) << in << ": " << r.error();
        // An absent host is nullopt, not an empty string.
        EXPECT_EQ(r->host, std::nullopt) << in;
        EXPECT_EQ(r->path, path) << in;
    }
}

TEST(Url, HostsPathsAndQueries) {
    struct Case {
        std::string in;
        std::string host;  // "!" for a parse failure
        std::string path;
        std::string query;
    };
    const Case cases[] = {
        {"s3://Bucket/a/b?x=1#frag", "Bucket", "/a/b", "x=1"},
        {"s3://u:p@b:80/p", "b", "/p", ""},
        {"s3://b/a/%2e/x/%2E%2e/y", "b", "/a/y", ""},
        {"s3://b/a/..", "b", "/", ""},
        {"s3://b/a\"{}`<>x?q r\"<", "b", "/a%22%7B%7D%60%3C%3Ex", "q%20r%22%3C"},
        {" s3://b/\tp\n ", "b", "/p", ""},
        {"s3://[::1]/p", "[::1]", "/p", ""},
        {"s3://[1:0:0:2:0:0:0:3]/", "[1:0:0:2::3]", "/", ""},
        {"s3://[::ffff:1.2.3.4]", "[::ffff:102:304]", "", ""},
        {"s3://b\xC3\xA9", "b%C3%A9", "", ""},
        {"s3://[::1", "!", "", ""},
        {"s3://a^b", "!", "", ""},
        {"s3://u@/p", "!", "", ""},
        {"s3://b:x1", "!", "", ""},
    };
    for (const auto& c : cases) {
        auto r = url::parse(c.in);
        if (c.host == "!") {
            EXPECT_FALSE(r.ok()) << c.in;
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.in << ": " << r.error();
        EXPECT_EQ(r->host, c.host) << c.in;
        EXPECT_EQ(r->path, c.path) << c.in;
        // The table does not tell a missing query from an empty one.
        EXPECT_EQ(r->query.value_or(""), c.query) << c.in;
    }
}

TEST(Url, FormDecoding) {
    // Empty pieces between "&" are skipped, and each pair is split at its first "=", so "f==g"
    // gives "=g". "+" becomes a space before percent-decoding, which keeps "%2B" a real plus.
    // Malformed escapes such as "%zz" stay as written, and the invalid byte FF becomes the
    // replacement character.
    auto pairs = url::parse_form("a=1&&b&c=x+y%2Bz&d=%zz%4&e=%C3%A9%FF&=v&f==g");
    std::vector<std::pair<std::string, std::string>> want = {
        {"a", "1"},          {"b", ""},  {"c", "x y+z"}, {"d", "%zz%4"},
        {"e", "\xC3\xA9\xEF\xBF\xBD"}, {"", "v"}, {"f", "=g"}};
    EXPECT_EQ(pairs, want);
    // Maximal invalid subsequences become one replacement character each.
    EXPECT_EQ(url::utf8_lossy("a\xE2\x82z\xF0\x9F\x98\x80\xC0\xAF"),
              "a\xEF\xBF\xBDz\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD");
    // These bytes would encode a surrogate. A0 may not follow ED, so ED ends alone and the other
    // two are stray: three replacements.
    EXPECT_EQ(url::utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace korvel::testing
