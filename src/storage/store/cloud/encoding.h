// Byte encodings and digests the cloud request signers need: hex, base64, percent-encoding,
// SHA-256, HMAC-SHA256, MD5 and RS256 signatures (all digests through OpenSSL).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel::cloud {

// ASCII letters folded to lower case (header names, hosts); other bytes unchanged.
std::string ascii_lower(std::string_view text);

// Lower-case hex of every byte.
std::string hex_lower(std::string_view bytes);

// RFC 4648 base64, standard alphabet with padding.
std::string base64_encode(std::string_view bytes);
// Decodes standard base64 with padding; nothing on any malformed input.
std::optional<std::string> base64_decode(std::string_view text);
// RFC 4648 base64url without padding (JSON Web Tokens).
std::string base64url_encode(std::string_view bytes);

// Percent-encodes every byte except the unreserved A-Z a-z 0-9 - . _ ~, and also '/'
// when `keep_slash` (object keys in URL paths). Upper-case hex digits.
std::string percent_encode(std::string_view text, bool keep_slash = false);
// Decodes %XX escapes (and '+' as space when `plus_is_space`); malformed escapes stay as-is.
std::string percent_decode(std::string_view text, bool plus_is_space = false);

// Digests: raw bytes, not hex.
std::string sha256(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);
std::string md5(std::string_view data);

// RS256 (RSASSA-PKCS1-v1_5 with SHA-256) signature of `data` with a PEM private key.
// Nothing when the key cannot be read or signing fails; the key text is never echoed.
std::optional<std::string> rs256_sign(std::string_view pem_private_key, std::string_view data);

}  // namespace korvel::cloud
