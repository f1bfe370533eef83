// The store URL parser, the form decoder and the redaction helpers on arbitrary text. A parsed
// URL serialised again must parse to the same parts.
#include <cstdio>
#include <string>

#include "fuzz_check.h"
#include "storage/store/url.h"

namespace {

std::string serialise(const korvel::url::Url& u) {
    std::string out = u.scheme + ":";
    if (u.host) {
        out += "//" + *u.host;
        if (u.port) out += ":" + std::to_string(*u.port);
    } else if (u.path.starts_with("//")) {
        out += "/.";  // else the path's first segment would read as a host
    }
    out += u.path;
    if (u.query) out += "?" + *u.query;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace korvel;
    const std::string_view text = fuzz::as_text(data, size);
    if (auto u = url::parse(text); u.ok()) {
        const std::string text_again = serialise(*u);
        auto again = url::parse(text_again);
        fuzz::require(again.ok(), "serialised URL does not parse");
        if (serialise(*again) != text_again) {
            std::fprintf(stderr, "first: %s\nagain: %s\n", fuzz::escaped(text_again).c_str(),
                         fuzz::escaped(serialise(*again)).c_str());
            fuzz::require(false, "serialised URL parses differently");
        }
    }
    (void)url::parse_form(text);
    (void)url::redact(text);
    (void)url::redact_userinfo_in_text(text);
    (void)url::utf8_lossy(text);
    return 0;
}
