// Helpers and a manifest that fills every record and variant, shared by the manifest tests.
#pragma once

#include <string>
#include <string_view>

#include "storage/manifest/manifest.h"

namespace korvel::manifest_test {

template <class T>
std::string write(const T& v) {
    return manifest_json::write_document(v);
}

template <class T>
Result<T, JsonError> read(std::string_view text) {
    return manifest_json::read_document<T>(text);
}

// The message of a failed read, or "ok".
template <class T>
std::string read_error(std::string_view text) {
    auto v = read<T>(text);
    return v ? std::string("ok") : v.error().message;
}

// Reads `text` as T and gives its written form, or the error message.
template <class T>
std::string rewrite(std::string_view text) {
    auto v = read<T>(text);
    return v ? write(*v) : v.error().message;
}

uuid::Bytes id(uint8_t fill);
NodeId key(uint8_t fill);

// Every record kind, every tagged variant and both states of every optional value.
Manifest full_manifest();

}  // namespace korvel::manifest_test
