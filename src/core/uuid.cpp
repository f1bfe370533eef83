#include "core/uuid.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

#include "core/hex.h"

namespace korvel::uuid {
namespace {

constexpr uint64_t kCounterBits = 42;
constexpr uint64_t kCounterLimit = uint64_t{1} << kCounterBits;
constexpr size_t kGroupLengths[5] = {8, 4, 4, 4, 12};


// Length of the UTF-8 sequence that starts at s[i], clipped to the text.
size_t utf8_len_at(std::string_view s, size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    return std::min(n, s.size() - i);
}

// The position counts bytes of the whole text from 1, the form users are shown.
std::string invalid_character(std::string_view text, size_t pos) {
    return "invalid character: found `" + std::string(text.substr(pos, utf8_len_at(text, pos))) +
           "` at " + std::to_string(pos + 1);
}

// Why `body` (found at `offset` of `text`) is not a UUID: the first character that can never
// appear, else the shape of its groups.
std::string describe_fault(std::string_view text, std::string_view body, size_t offset) {
    for (size_t i = 0; i < body.size(); ++i) {
        if (body[i] != '-' && hex::digit_value(body[i]) < 0) return invalid_character(text, offset + i);
    }
    if (body.find('-') == std::string_view::npos) {
        return "invalid length: expected length 32 for simple format, found " +
               std::to_string(body.size());
    }
    size_t groups = 1;
    for (char c : body) groups += c == '-';
    if (groups != 5) {
        return "invalid group count: expected 5, found " + std::to_string(groups);
    }
    size_t group = 0, start = 0;
    for (size_t i = 0; i <= body.size(); ++i) {
        if (i < body.size() && body[i] != '-') continue;
        size_t len = i - start;
        if (len != kGroupLengths[group]) {
            return "invalid group length in group " + std::to_string(group) + ": expected " +
                   std::to_string(kGroupLengths[group]) + ", found " + std::to_string(len);
        }
        ++group;
        start = i + 1;
    }
    // Unreachable for a well-formed 8-4-4-4-12 body, which parses; kept as a safe answer.
    return "invalid length: expected length 32 for simple format, found " +
           std::to_string(body.size());
}

// Reads 32 hex digits from `body`, skipping hyphens at the given positions (if any).
bool read_digits(std::string_view body, bool hyphenated, Bytes& out) {
    size_t nibble = 0;
    for (size_t i = 0; i < body.size(); ++i) {
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (body[i] != '-') return false;
            continue;
        }
        const int v = hex::digit_value(body[i]);
        if (v < 0) return false;
        if (nibble % 2 == 0) {
            out[nibble / 2] = static_cast<uint8_t>(v << 4);
        } else {
            out[nibble / 2] |= static_cast<uint8_t>(v);
        }
        ++nibble;
    }
    return nibble == 32;
}

uint64_t system_clock_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace

std::string to_string(const Bytes& id) {
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        hex::append_byte(out, id[i]);
    }
    return out;
}

Result<Bytes, std::string> parse(std::string_view text) {
    std::string_view body = text;
    size_t offset = 0;
    bool hyphenated = text.size() == 36;
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        body = text.substr(1, 36);
        offset = 1;
        hyphenated = true;
    } else if (text.size() == 45 && text.starts_with("urn:uuid:")) {
        body = text.substr(9);
        offset = 9;
        hyphenated = true;
    }
    Bytes out{};
    if ((hyphenated || text.size() == 32) && read_digits(body, hyphenated, out)) return out;
    return err(describe_fault(text, body, offset));
}

void fill_random(void* out, size_t len) {
    auto* p = static_cast<unsigned char*>(out);
    while (len > 0) {
        ssize_t n = getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    if (len > 0) {
        // getrandom is missing (very old kernels): the same OS source through its device file.
        // (std::random_device may pick a CPU instruction instead, so it is only the last resort.)
        int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        while (fd >= 0 && len > 0) {
            ssize_t n = ::read(fd, p, len);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            p += n;
            len -= static_cast<size_t>(n);
        }
        if (fd >= 0) ::close(fd);
    }
    if (len > 0) {
        std::random_device rd;
        for (; len > 0; --len) *p++ = static_cast<unsigned char>(rd());
    }
}

V7Generator::V7Generator(Clock clock, Random random)
    : clock_(std::move(clock)), random_(std::move(random)) {}

Bytes V7Generator::next() {
    unsigned char rnd[10];
    random_(rnd, sizeof rnd);
    auto fresh_counter = [&] {
        uint64_t c = 0;
        for (int i = 0; i < 6; ++i) c = (c << 8) | rnd[4 + i];
        return c & ((uint64_t{1} << 41) - 1);
    };
    uint64_t ms, counter;
    {
        std::lock_guard lock(mu_);
        uint64_t now = clock_() & ((uint64_t{1} << 48) - 1);
        if (now > last_ms_) {
            last_ms_ = now;
            counter_ = fresh_counter();
        } else if (++counter_ >= kCounterLimit) {
            // Borrow the next millisecond rather than wrap and go backwards.
            ++last_ms_;
            counter_ = fresh_counter();
        }
        ms = last_ms_;
        counter = counter_;
    }
    Bytes b{};
    for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(ms >> (40 - 8 * i));
    b[6] = static_cast<uint8_t>(0x70 | ((counter >> 38) & 0x0F));
    b[7] = static_cast<uint8_t>(counter >> 30);
    b[8] = static_cast<uint8_t>(0x80 | ((counter >> 24) & 0x3F));
    b[9] = static_cast<uint8_t>(counter >> 16);
    b[10] = static_cast<uint8_t>(counter >> 8);
    b[11] = static_cast<uint8_t>(counter);
    std::memcpy(&b[12], rnd, 4);
    return b;
}

void V7Generator::set_state_for_test(uint64_t last_ms, uint64_t counter) {
    std::lock_guard lock(mu_);
    last_ms_ = last_ms;
    counter_ = counter;
}

namespace {

// The OS source read a few kilobytes at a time: one system call per identifier was a large part
// of a bulk CREATE. A forked child must not hand out the bytes its parent also holds, so a fork
// empties the pool.
class RandomPool {
public:
    RandomPool() { pthread_atfork(nullptr, nullptr, [] { forked().store(true, std::memory_order_relaxed); }); }

    void fill(void* out, size_t len) {
        std::lock_guard lock(mu_);
        if (forked().exchange(false, std::memory_order_relaxed)) used_ = sizeof bytes_;
        auto* p = static_cast<unsigned char*>(out);
        while (len > 0) {
            if (used_ == sizeof bytes_) {
                fill_random(bytes_, sizeof bytes_);
                used_ = 0;
            }
            const size_t n = std::min(len, sizeof bytes_ - used_);
            std::memcpy(p, bytes_ + used_, n);
            // Bytes handed out are not kept.
            std::memset(bytes_ + used_, 0, n);
            used_ += n;
            p += n;
            len -= n;
        }
    }

private:
    static std::atomic<bool>& forked() {
        static std::atomic<bool> flag{false};
        return flag;
    }
    std::mutex mu_;
    unsigned char bytes_[4096];
    size_t used_ = sizeof bytes_;
};

}  // namespace

V7Generator& process_generator() {
    static RandomPool pool;
    static V7Generator gen(system_clock_ms, [](void* out, size_t len) { pool.fill(out, len); });
    return gen;
}

}  // namespace korvel::uuid
