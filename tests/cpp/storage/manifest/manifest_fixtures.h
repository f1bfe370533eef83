// Helpers and a manifest that fills every record and variant, shared by the manifest tests.
#pragma once

#include <string>
#include <string_view>

#include "storage/manifest/manifest.h"

namespace korvel::manifest_test {

template <class T>
std::string write(const T& v) {
    std::string out;
    json::Writer w(out);
    v.serialize(w);
    return out;
}

template <class T>
Result<T, JsonError> read(std::string_view text) {
    json::Reader r(text);
    auto v = T::deserialize(r);
    if (!v) return err(std::move(v).error());
    if (auto end = r.finish(); !end) return err(std::move(end).error());
    return std::move(v).value();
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
