// Opening a namespace's store from its URI: "memory://<ns>", "file://<dir>?ns=<ns>",
// "s3://<bucket>[/<prefix>]?ns=<ns>", "gs://<bucket>[/<prefix>]?ns=<ns>" and
// "az://<account>/<container>[/<prefix>]?ns=<ns>". Opening is synchronous and makes no network
// call; "file://" creates its directories.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <variant>

#include "core/error.h"
#include "storage/store/cloud_config.h"
#include "storage/store/object_store.h"

namespace korvel {

struct OpenedStore {
    StoreHandle store;
    std::string prefix;          // key prefix of the namespace; may be empty
    std::string namespace_name;  // validated
};

// The failure of store_uri::open_store. Every URI it holds has credentials redacted.
struct StoreUriError {
    enum class Kind { UnsupportedScheme, InvalidUri, MissingParameter, BadNamespace, BackendOpen };
    Kind kind = Kind::InvalidUri;
    std::string uri;             // all but BadNamespace
    std::string reason;          // InvalidUri, BadNamespace
    std::string parameter;       // MissingParameter: always "ns"
    std::string namespace_name;  // BadNamespace
    ObjectStoreError source;     // BackendOpen

    // The display text users see.
    std::string message() const;
    std::string debug() const;
    // True for failures of the URI itself (a ValueError to Python); false when the back end
    // could not be built (a RuntimeError).
    bool is_value_error() const { return kind != Kind::BackendOpen; }
};

namespace store_uri {

// Parses the URI, builds the back end and validates the namespace.
Result<OpenedStore, StoreUriError> open_store(std::string_view uri);

// The name unchanged when it is a valid namespace (1..63 bytes of [a-z0-9-], starting with
// [a-z0-9]), else CoreError::InvalidId naming the first fault.
CoreResult<std::string> validate_namespace(std::string_view name);

// What a cloud URI configures: the back end's settings (environment first, then the URI's
// keys), the key prefix and the namespace. open_store builds the store from it.
struct CloudTarget {
    std::variant<cloud::S3Config, cloud::GcsConfig, cloud::AzureConfig> config;
    std::string prefix;
    std::string namespace_name;
};
// `uri` begins with "s3://", "gs://" or "az://".
Result<CloudTarget, StoreUriError> parse_cloud_uri(std::string_view uri,
                                                   const cloud::EnvLookup& env);

// The URI with its user information and every secret-looking query value (signatures,
// tokens, keys, passwords, credentials) replaced by "REDACTED".
std::string redact_uri(std::string_view uri);

}  // namespace store_uri
}  // namespace korvel
