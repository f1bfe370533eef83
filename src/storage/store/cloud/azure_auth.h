// Azure Blob request authorization: Shared Key (HMAC-SHA256 over the canonical request) or a
// shared access signature appended to the query.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/store/cloud/secret.h"
#include "storage/store/cloud/sigv4.h"

namespace korvel::cloud {

struct AzureSharedKeyRequest {
    std::string method;
    std::string path;  // URL path as sent (percent-encoded), e.g. "/container/dir/blob"
    std::vector<std::pair<std::string, std::string>> query;  // raw names and values
    HeaderList headers;
    uint64_t content_length = 0;
};

// The string that Shared Key signs (service version 2015-02-21 and later: a zero length is an
// empty line).
std::string azure_string_to_sign(const AzureSharedKeyRequest& req, std::string_view account);

// "SharedKey account:signature", or nothing when the key is not valid base64.
std::optional<std::string> azure_shared_key_authorization(const AzureSharedKeyRequest& req,
                                                          std::string_view account,
                                                          const Secret& base64_key);

}  // namespace korvel::cloud
