/*
 * Supplies what the cloud stores share: reading and writing dates, strict number parsing, tidying
 * of listings, error texts, checks on keys and parts, and ranged reads. The date parsers cut
 * fields out at fixed columns and pass them to one conversion into microseconds since 1970.
 * read_range knows no service of its own; it works through the head, fetch and failure callbacks
 * of its caller. The random generator is the only state kept between calls, and a mutex guards it.
 */
#include "storage/store/cloud/common.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <ctime>
#include <mutex>
#include <random>

#include "storage/store/cloud/encoding.h"
#include "storage/store/listing.h"
#include "storage/store/store_errors.h"

namespace korvel::cloud {
namespace {

// The order matches tm_wday, where Sunday is 0, and the months below match tm_mon, where January
// is 0.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::tm utc_now() {
    std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    // gmtime_r fills the caller's own struct, whereas gmtime shares one static buffer between
    // threads.
    gmtime_r(&t, &tm);
    return tm;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so a leap day falls at the end and January and February belong
    // to the year before. For 1970-01-01 this gives y 1969, era 4, yoe 369, doy 306 and doe
    // 135080; 4 * 146097 + 135080 - 719468 is 0.
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    unsigned yoe = unsigned(y - era * 400);
    unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468;
}

bool number(std::string_view s, int& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The whole view has to be consumed: 08 gives 8, while 8: is refused even though it starts
    // with a digit.
    return ec == std::errc() && p == s.data() + s.size();
}

int64_t micros_of(int y, int mo, int d, int h, int mi, int s, int64_t frac_us) {
    // Fields out of range give 0, the same value as the epoch itself. Second 60 is let through for
    // leap seconds and lands on the first second of the next minute.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return 0;
    int64_t days = days_from_civil(y, unsigned(mo), unsigned(d));
    return ((days * 24 + h) * 60 + mi) * 60 * 1000000 + int64_t(s) * 1000000 + frac_us;
}

}  // namespace

std::string http_date_now() {
    std::tm tm = utc_now();
    char buf[128];
    // The names come from the tables and not from strftime, because HTTP dates use English names
    // whatever the locale is.
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
                  tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return buf;
}

std::string amz_date_now() {
    std::tm tm = utc_now();
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

int64_t parse_http_date_micros(std::string_view t) {
    // "Mon, 14 Dec 2026 08:00:00 GMT"
    if (t.size() != 29 || t.substr(25) != " GMT") return 0;
    int d, y, h, mi, s;
    // The format has fixed columns: day at 5, month name at 8, year at 12 and the time from 17.
    // The weekday is not checked.
    if (!number(t.substr(5, 2), d) || !number(t.substr(12, 4), y) || !number(t.substr(17, 2), h) ||
        !number(t.substr(20, 2), mi) || !number(t.substr(23, 2), s)) {
        return 0;
    }
    int mo = 0;
    for (int i = 0; i < 12; ++i) {
        // An unknown month name leaves mo at 0, which micros_of turns into the result 0.
        if (t.substr(8, 3) == kMonths[i]) mo = i + 1;
    }
    return micros_of(y, mo, d, h, mi, s, 0);
}

int64_t parse_rfc3339_micros(std::string_view t) {
    // "2026-12-14T08:36:31[.fraction](Z|+hh:mm)"
    if (t.size() < 20 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') ||
        t[13] != ':' || t[16] != ':') {
        return 0;
    }
    int y, mo, d, h, mi, s;
    if (!number(t.substr(0, 4), y) || !number(t.substr(5, 2), mo) || !number(t.substr(8, 2), d) ||
        !number(t.substr(11, 2), h) || !number(t.substr(14, 2), mi) ||
        !number(t.substr(17, 2), s)) {
        return 0;
    }
    size_t at = 19;
    int64_t frac = 0;
    if (at < t.size() && t[at] == '.') {
        int64_t scale = 100000;
        for (++at; at < t.size() && t[at] >= '0' && t[at] <= '9'; ++at) {
            // The first digit is worth 100000 microseconds, so .5 adds 500000. After six digits
            // the scale is 0 and further digits add nothing: .1234567 gives 123456.
            frac += (t[at] - '0') * scale;
            scale /= 10;
        }
    }
    int64_t offset_s = 0;
    std::string_view zone = t.substr(at);
    if (zone == "Z" || zone == "z") {
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        int oh, om;
        if (!number(zone.substr(1, 2), oh) || !number(zone.substr(4, 2), om)) return 0;
        // Local time is ahead of UTC for a positive offset, so the offset is subtracted at the
        // end: 08:36:31+02:00 gives 7200 seconds and becomes 06:36:31 UTC.
        offset_s = (oh * 3600 + om * 60) * (zone[0] == '+' ? 1 : -1);
    } else {
        return 0;
    }
    return micros_of(y, mo, d, h, mi, s, frac) - offset_s * 1000000;
}

std::optional<uint64_t> parse_u64(std::string_view text) {
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Empty text, a sign, trailing characters such as in 12x, and values beyond 64 bits all give
    // nothing.
    if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return v;
}

std::string url_without_query(std::string_view url) {
    // The query may hold an access signature, so it is cut off before a URL goes into an error
    // text. Without a question mark the whole URL is kept.
    return std::string(url.substr(0, url.find('?')));
}

std::string random_hex(size_t n_bytes) {
    static std::mutex mu;
    static std::mt19937_64 rng{std::random_device{}()};
    std::string bytes(n_bytes, '\0');
    // The generator is shared by all callers and changes with each draw, so it must not be used
    // without the lock.
    std::lock_guard lock(mu);
    for (auto& b : bytes) b = char(rng() & 0xFF);
    return hex_lower(bytes);
}

std::string listing_prefix(std::string_view prefix) {
    std::string_view p = listing::normalize_prefix(prefix);
    // The closing slash limits a listing to whole path segments: logs/ matches logs/a but not
    // logs2/a. An empty prefix stays empty and lists everything.
    return p.empty() ? std::string() : std::string(p) + "/";
}

std::string trim_trailing_slash(std::string_view p) {
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    return std::string(p);
}

void finish_listing(ListResult& listing) {
    auto& objs = listing.objects;
    // Sorting must come first, because std::unique drops only neighbouring duplicates. Objects are
    // compared by location alone.
    std::sort(objs.begin(), objs.end(),
              [](const ObjectMeta& a, const ObjectMeta& b) { return a.location < b.location; });
    objs.erase(std::unique(objs.begin(), objs.end(),
                           [](const ObjectMeta& a, const ObjectMeta& b) {
                               return a.location == b.location;
                           }),
               objs.end());
    auto& dirs = listing.common_prefixes;
    std::sort(dirs.begin(), dirs.end());
    dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
}

std::string describe_status(std::string_view method, std::string_view url, const HttpResponse& r,
                            std::string_view code, std::string_view message) {
    std::string out = "Error performing " + std::string(method) + " " + url_without_query(url) +
                      ": server returned status " + std::to_string(r.status);
    // With status 503, code ServerBusy, no message and 3 attempts the text ends in "server
    // returned status 503 (ServerBusy) after 3 attempts".
    if (!code.empty()) out += " (" + std::string(code) + ")";
    if (!message.empty()) out += ": " + std::string(message);
    if (r.attempts > 1) out += " after " + std::to_string(r.attempts) + " attempts";
    return out;
}

std::string describe_transport(std::string_view method, std::string_view url, const HttpError& e) {
    std::string out = "Error performing " + std::string(method) + " " + url_without_query(url) +
                      ": " + e.message;
    if (e.attempts > 1) out += " after " + std::to_string(e.attempts) + " attempts";
    return out;
}

namespace {

ObjectStoreError range_error(std::string_view store, const std::string& path, ByteRange range,
                             uint64_t size) {
    return store_errors::generic(store, "range " + std::to_string(range.start) + ".." +
                                            std::to_string(range.end) + " of " + path +
                                            " starts beyond its size " + std::to_string(size));
}

}  // namespace

StoreResult<std::string> read_range(
    std::string_view store, const std::string& path, ByteRange range,
    const std::function<StoreResult<ObjectMeta>()>& head,
    const std::function<StoreResult<HttpResponse>(const std::string& range_header)>& fetch,
    const std::function<ObjectStoreError(const HttpResponse&)>& failure) {
    if (range.start > range.end) {
        return err(store_errors::generic(store, "range start " + std::to_string(range.start) +
                                                    " is after its end " +
                                                    std::to_string(range.end)));
    }
    // An HTTP range names its last byte, so it cannot express an empty one. The head call still
    // reports a missing object and a start beyond its end.
    if (range.start == range.end) {
        ObjectMeta m = KORVEL_TRY(head());
        if (range.start > m.size) return err(range_error(store, path, range, m.size));
        return std::string();
    }
    // The end is exclusive here and inclusive in the header: 10..20 is sent as bytes=10-19. The
    // cases above guarantee that end is at least 1, so the subtraction cannot wrap.
    HttpResponse r = KORVEL_TRY(
        fetch("bytes=" + std::to_string(range.start) + "-" + std::to_string(range.end - 1)));
    if (r.status == 416) {
        // The size is fetched only for the error text; if that fails too, the text shows 0.
        auto m = head();
        return err(range_error(store, path, range, m ? m->size : 0));
    }
    if (r.status == 206) {
        auto cr = r.header("content-range").value_or("");
        // The dash is part of the comparison, so a start of 10 does not match an answer that
        // begins at 100.
        if (cr.rfind("bytes " + std::to_string(range.start) + "-", 0) != 0) {
            return err(store_errors::generic(store, "range answer for " + path +
                                                        " starts elsewhere: " + cr));
        }
        // A shorter body is accepted, since the object may end before the range does.
        if (r.body.size() > range.end - range.start) {
            return err(store_errors::generic(store, "range answer for " + path + " is too long"));
        }
        return std::move(r.body);
    }
    if (r.status == 200) {  // the service ignored the range and sent everything
        // A start equal to the size gives an empty string, and substr cuts an end beyond the body.
        if (range.start > r.body.size()) return err(range_error(store, path, range, r.body.size()));
        return r.body.substr(range.start, range.end - range.start);
    }
    return err(failure(r));
}

std::optional<ObjectStoreError> part_index_error(std::string_view store, uint64_t idx,
                                                 uint64_t limit) {
    // The limit is exclusive: with 50000, index 49999 passes and 50000 is refused.
    if (idx < limit) return std::nullopt;
    return store_errors::generic(store, "part index " + std::to_string(idx) +
                                            " is above the limit of " + std::to_string(limit) +
                                            " parts");
}

std::optional<ObjectStoreError> missing_part(std::string_view store, const std::string& path,
                                             uint64_t count, const std::function<bool(uint64_t)>& has) {
    // Reports the lowest gap. A count of 0 passes without calling has.
    for (uint64_t i = 0; i < count; ++i) {
        if (!has(i)) {
            return store_errors::generic(store, "multipart upload of " + path +
                                                    " is missing part " + std::to_string(i));
        }
    }
    return std::nullopt;
}

std::optional<ObjectStoreError> check_key(std::string_view store, std::string_view path) {
    if (auto why = store_errors::invalid_key_reason(path)) {
        return store_errors::generic(store, "invalid key '" + std::string(path) + "': " + *why);
    }
    return std::nullopt;
}

}  // namespace korvel::cloud
