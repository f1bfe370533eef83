/*
 * Turns a store URI into an opened store, a key prefix and a validated namespace, or a
 * StoreUriError. open_store picks a path by scheme: memory and file URIs are handled directly,
 * while cloud URIs go through parse_cloud_uri, which merges the environment's settings with the
 * URI's, and then to the matching builder. File and cloud stores also get a persistent identity
 * before they are handed out. The namespace is checked before a back end is built, and URIs are
 * redacted as they enter an error.
 */
#include "storage/store/store_uri.h"

#include <filesystem>
#include <map>

#include "core/env.h"
#include "core/text.h"
#include "storage/store/cloud_config.h"
#include "storage/store/local_store.h"
#include "storage/store/memory_store.h"
#include "storage/store/url.h"

namespace korvel {

std::string StoreUriError::message() const {
    switch (kind) {
        case Kind::UnsupportedScheme:
            return "unsupported URI scheme '" + uri +
                   "'. Supported: `memory://<ns>`, `file:///abs?ns=<ns>`, "
                   "`s3://<bucket>[/<prefix>]?ns=<ns>`, `gs://<bucket>?ns=<ns>`, "
                   "`az://<account>/<container>?ns=<ns>`";
        case Kind::InvalidUri:
            return "invalid URI '" + uri + "': " + reason;
        case Kind::MissingParameter:
            return "URI '" + uri + "' is missing required parameter: " + parameter;
        case Kind::BadNamespace:
            return "bad namespace '" + namespace_name + "': " + reason;
        case Kind::BackendOpen:
            return "failed to open backend for '" + uri + "': " + source.message;
    }
    // Reached only if kind holds a value outside the enumeration. The switch has no default, so a
    // compiler can warn when a new kind lacks a text.
    return reason;
}

std::string StoreUriError::debug() const {
    switch (kind) {
        case Kind::UnsupportedScheme:
            return "UnsupportedScheme { uri: " + debug_quoted(uri) + " }";
        case Kind::InvalidUri:
            return "InvalidUri { uri: " + debug_quoted(uri) + ", reason: " + debug_quoted(reason) +
                   " }";
        case Kind::MissingParameter:
            return "MissingParameter { uri: " + debug_quoted(uri) +
                   ", parameter: " + debug_quoted(parameter) + " }";
        case Kind::BadNamespace:
            return "BadNamespace { namespace: " + debug_quoted(namespace_name) +
                   ", reason: " + debug_quoted(reason) + " }";
        case Kind::BackendOpen:
            return "BackendOpen { uri: " + debug_quoted(uri) + ", source: " + source.debug() + " }";
    }
    return {};
}

namespace store_uri {
namespace {

using Kind = StoreUriError::Kind;
using OpenResult = Result<OpenedStore, StoreUriError>;

// The helpers that report a URI all start here, so redaction happens in one place. An error built
// without this function has to redact its own text.
StoreUriError uri_error(Kind kind, std::string_view uri) {
    StoreUriError e;
    e.kind = kind;
    e.uri = redact_uri(uri);
    return e;
}

StoreUriError invalid(std::string_view uri, std::string reason) {
    auto e = uri_error(Kind::InvalidUri, uri);
    e.reason = std::move(reason);
    return e;
}

StoreUriError missing_ns(std::string_view uri) {
    auto e = uri_error(Kind::MissingParameter, uri);
    e.parameter = "ns";
    return e;
}

StoreUriError backend(std::string_view uri, ObjectStoreError source) {
    auto e = uri_error(Kind::BackendOpen, uri);
    // A back end may quote its endpoint, which the URI or the environment can give with
    // user information in it.
    source.message = url::redact_userinfo_in_text(source.message);
    e.source = std::move(source);
    return e;
}

// Turns validate_namespace's CoreError into a BadNamespace error. That kind carries the name and
// the reason but leaves uri empty.
Result<std::string, StoreUriError> checked_namespace(std::string_view name) {
    auto valid = validate_namespace(name);
    if (valid.ok()) return std::move(valid).value();
    StoreUriError e;
    e.kind = Kind::BadNamespace;
    e.namespace_name = std::string(name);
    e.reason = valid.error().message();
    return err(std::move(e));
}

// The query's settings: the last occurrence of a key wins; "ns" and "namespace" are one key.
struct QuerySettings {
    std::map<std::string, std::string> values;
    std::optional<std::string> ns;

    static QuerySettings parse(std::string_view query) {
        QuerySettings s;
        for (auto& [k, v] : url::parse_form(query)) {
            // The two spellings overwrite each other in query order: "ns=a&namespace=b" selects b.
            // Other keys are stored as given, and those that nobody looks up have no effect.
            if (k == "ns" || k == "namespace") s.ns = v;
            else s.values[k] = v;
        }
        return s;
    }
    std::optional<std::string> get(const std::string& key) const {
        auto it = values.find(key);
        if (it == values.end()) return std::nullopt;
        return it->second;
    }
    // Only a true value is applied; anything else leaves the environment's setting.
    void apply_flag(const std::string& key, bool& target) const {
        // The comparison is exact, so "True" changes nothing, and "0" cannot switch off a flag the
        // environment has turned on.
        auto v = get(key);
        if (v && (*v == "1" || *v == "yes" || *v == "true")) target = true;
    }
};

OpenResult open_memory(std::string_view uri) {
    std::string_view name = uri.substr(9);
    auto valid = validate_namespace(name);
    if (!valid.ok()) {
        StoreUriError e;
        e.kind = Kind::BadNamespace;
        e.namespace_name = std::string(name);
        e.reason = valid.error().message();
        // The rejected text may be a whole URL tail: user information before an '@' or a
        // token in a query is shown redacted, as in every other URI message.
        std::string shown = redact_uri(uri).substr(9);
        if (shown != e.namespace_name) {
            std::string quoted = "'" + e.namespace_name + "'";
            // The reason quotes the rejected name as well, so replacing namespace_name alone would
            // still show the raw text. The search depends on validate_namespace putting the name
            // in single quotes; keep the two in step.
            if (size_t pos = e.reason.find(quoted); pos != std::string::npos) {
                e.reason.replace(pos, quoted.size(), "'" + shown + "'");
            }
            e.namespace_name = std::move(shown);
        }
        return err(std::move(e));
    }
    // Each call makes a new memory store, and the prefix is empty.
    return OpenedStore{make_memory_store(), "", std::move(valid).value()};
}

OpenResult open_file(std::string_view uri) {
    if (uri == "file://") {
        return err(invalid(uri, "file:// requires a directory path (e.g. "
                                "file:///var/lib/korvel?ns=acme or file://./data?ns=acme)"));
    }
    std::string_view rest = uri.substr(7);
    size_t q = rest.find('?');
    std::string_view dir = rest.substr(0, q);
    if (q != std::string_view::npos && dir.empty()) return err(invalid(uri, "file:// path is empty"));
    if (q == std::string_view::npos) return err(missing_ns(uri));
    auto settings = QuerySettings::parse(rest.substr(q + 1));
    if (!settings.ns) return err(missing_ns(uri));
    // Validated before the store is opened, because opening creates directories and a bad
    // namespace should leave none behind.
    std::string ns = KORVEL_TRY(checked_namespace(*settings.ns));
    auto store = LocalFileObjectStore::open(std::string(dir));
    if (!store.ok()) return err(backend(uri, std::move(store).error()));
    // The directory as the file system resolves it, so every spelling of it is one identity.
    std::error_code ec;
    // This runs after the open, when the directory exists and its symbolic links can be resolved.
    // For example, "/data/a/../b/" and "/data/b" both end as "/data/b" when no links are involved.
    std::filesystem::path root = std::filesystem::absolute(std::string(dir), ec);
    if (!ec) root = std::filesystem::weakly_canonical(root, ec).lexically_normal();
    // A trailing slash leaves an empty file name, and parent_path drops it. The file system root
    // also has no file name but must stay as it is.
    if (!root.has_filename() && root != root.root_path()) root = root.parent_path();
    // If the path could not be resolved, the store is still returned, only without an identity.
    if (!ec) (*store)->set_persistent_identity("file:" + root.string());
    return OpenedStore{std::move(store).value(), "", std::move(ns)};
}

// Only the outer slashes go: "/a//b/" becomes "a//b".
std::string strip_slashes(std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return std::string(s);
}

// The service and bucket a cloud target reaches; credentials and settings that do not change
// which objects are reached stay out.
std::string persistent_identity(const CloudTarget& target) {
    // The key prefix is not part of the identity, so two URIs that differ only in prefix share
    // one.
    return std::visit(
        [](const auto& c) -> std::string {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, cloud::S3Config>) {
                return "s3:" + c.endpoint.value_or("") + "|" + c.bucket;
            } else if constexpr (std::is_same_v<T, cloud::GcsConfig>) {
                return "gs:" + c.endpoint.value_or("") + "|" + c.bucket;
            } else {
                // An explicit endpoint takes precedence over the emulator flag. With neither,
                // account acct and container cont give "az:|acct|cont"; with the flag alone,
                // "az:emulator|acct|cont".
                return "az:" + c.endpoint.value_or(c.use_emulator ? "emulator" : "") + "|" + c.account + "|" +
                       c.container;
            }
        },
        target.config);
}

OpenResult open_cloud(std::string_view uri) {
    // A bad URI or namespace returns from here, before any store is built.
    auto target = KORVEL_TRY(parse_cloud_uri(uri, env::process()));
    StoreResult<StoreHandle> built = std::visit(
        [](const auto& config) -> StoreResult<StoreHandle> {
            using T = std::decay_t<decltype(config)>;
            if constexpr (std::is_same_v<T, cloud::S3Config>) return cloud::build_s3_store(config);
            else if constexpr (std::is_same_v<T, cloud::GcsConfig>) return cloud::build_gcs_store(config);
            else return cloud::build_azure_store(config);
        },
        target.config);
    if (!built.ok()) return err(backend(uri, std::move(built).error()));
    (*built)->set_persistent_identity(persistent_identity(target));
    // The identity has to be set before this line, since the handle is moved out of built.
    return OpenedStore{std::move(built).value(), std::move(target.prefix),
                       std::move(target.namespace_name)};
}

// substr clamps the length, so a text shorter than the prefix compares unequal instead of reading
// past its end.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

CoreResult<std::string> validate_namespace(std::string_view name) {
    auto fail = [&](std::string what) {
        return err(CoreError::invalid_id("namespace '" + std::string(name) + "' " + what));
    };
    // The length counts bytes, and 63 is the longest accepted. This test also makes name[0] below
    // valid.
    if (name.empty() || name.size() >= 64) return fail("has invalid length (1..=63)");
    auto allowed_first = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!allowed_first(name[0])) return fail("must start with [a-z0-9]");
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (allowed_first(c) || c == '-') continue;
        // Show the whole character: a lead byte and its continuation bytes.
        size_t len = 1;
        // Continuation bytes are taken only after a lead byte, up to four bytes in all. In "café"
        // the fault is at i = 3: C3 is followed by A9, so len becomes 2 and the message shows "é"
        // instead of half a character. A stray continuation byte is shown alone.
        while (i + len < name.size() && (static_cast<unsigned char>(name[i + len]) & 0xC0) == 0x80 &&
               static_cast<unsigned char>(c) >= 0xC0 && len < 4) {
            ++len;
        }
        return fail("contains invalid char '" + std::string(name.substr(i, len)) +
                    "' (allowed: [a-z0-9-])");
    }
    return std::string(name);
}

std::string redact_uri(std::string_view uri) { return url::redact(uri); }

Result<CloudTarget, StoreUriError> parse_cloud_uri(std::string_view uri,
                                                   const cloud::EnvLookup& env) {
    // The caller guarantees one of the three cloud schemes, so two characters tell them apart, and
    // the final else branches below can assume az.
    std::string_view scheme = uri.substr(0, 2);
    auto parsed = url::parse(uri);
    if (!parsed.ok()) return err(invalid(uri, std::move(parsed).error()));
    // u and the path view below refer into parsed, which must stay alive and unmoved until the
    // host and path have been copied.
    const url::Url& u = parsed.value();
    if (!u.host || u.host->empty()) {
        return err(invalid(uri, scheme == "az" ? "az:// requires a storage account"
                                               : std::string(scheme) + ":// requires a bucket name"));
    }
    std::string_view path = u.path;
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::string container;
    std::string prefix;
    if (scheme == "az") {
        if (path.empty()) {
            return err(invalid(
                uri, "az:// requires a container: `az://<account>/<container>?ns=<ns>`"));
        }
        size_t slash = path.find('/');
        container = std::string(path.substr(0, slash));
        std::string_view after =
            slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        prefix = after.empty() ? "tenants" : strip_slashes(after);
    } else {
        prefix = path.empty() ? "tenants" : strip_slashes(path);
    }
    auto settings = QuerySettings::parse(u.query.value_or(""));
    if (!settings.ns) return err(missing_ns(uri));
    CloudTarget target;
    // A namespace that is present but malformed fails here as BadNamespace, unlike an absent one,
    // which is a missing parameter.
    target.namespace_name = KORVEL_TRY(checked_namespace(*settings.ns));
    target.prefix = std::move(prefix);
    // The environment first, then the URI's values in a fixed order.
    if (scheme == "s3") {
        // Assignments after from_env override it, so the order matters. The bucket always comes
        // from the URI, while region and endpoint keep the environment's values unless the query
        // names them.
        auto c = cloud::S3Config::from_env(env);
        c.bucket = *u.host;
        if (auto v = settings.get("region")) c.region = *v;
        if (auto v = settings.get("endpoint")) c.endpoint = *v;
        settings.apply_flag("allow_http", c.allow_http);
        target.config = std::move(c);
    } else if (scheme == "gs") {
        auto c = cloud::GcsConfig::from_env(env);
        c.bucket = *u.host;
        if (auto v = settings.get("service_account")) c.service_account_path = *v;
        target.config = std::move(c);
    } else {
        auto c = cloud::AzureConfig::from_env(env);
        c.account = *u.host;
        c.container = std::move(container);
        if (auto v = settings.get("endpoint")) c.endpoint = *v;
        settings.apply_flag("allow_http", c.allow_http);
        settings.apply_flag("use_emulator", c.use_emulator);
        target.config = std::move(c);
    }
    return target;
}

Result<OpenedStore, StoreUriError> open_store(std::string_view uri) {
    if (uri.size() > 9 && starts_with(uri, "memory://")) return open_memory(uri);
    if (uri == "memory://") {
        return err(invalid(uri, "memory:// requires a namespace (e.g. memory://acme)"));
    }
    if (starts_with(uri, "file://")) return open_file(uri);
    if (starts_with(uri, "s3://") || starts_with(uri, "gs://") || starts_with(uri, "az://")) {
        return open_cloud(uri);
    }
    return err(uri_error(Kind::UnsupportedScheme, uri));
}

}  // namespace store_uri
}  // namespace korvel
