#include "markdown/vault_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <algorithm>
#include <system_error>
#include <utility>

#include "core/query_deadline.h"
#include "core/utf8.h"
#include "markdown/note_limits.h"
#include "markdown/text_scan.h"

namespace korvel::markdown {
namespace fs = std::filesystem;
namespace {

// A name as text: bytes that are not UTF-8 become U+FFFD.
std::string name_text(const std::string& raw) { return replace_invalid_utf8(raw); }

bool note_extension(const std::string& name) {
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name == "..") return false;
    std::string_view ext = std::string_view(name).substr(dot + 1);
    return ext == "md" || ext == "markdown";
}

bool skipped_dir(const std::string& name) {
    return (!name.empty() && name[0] == '.') || name == "_templates";
}

// True when `p` (canonical) is `root` or lies below it, component by component.
bool inside(const fs::path& p, const fs::path& root) {
    auto r = root.begin(), q = p.begin();
    for (; r != root.end(); ++r, ++q) {
        if (q == p.end() || *q != *r) return false;
    }
    return true;
}

// Reads a regular file whole. The open does not block (a FIFO swapped in after the check
// opens at once) and the kind is checked on the open descriptor, so what is read is what was
// checked; `p` is never a link (an entry that is none, or a link's canonical target), so a
// link swapped in after the check is refused. Nothing when the path is not a regular file.
Result<std::optional<std::string>, std::error_code> read_regular(const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return err(std::error_code(errno, std::generic_category()));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return err(std::error_code(errno, std::generic_category()));
    if (!S_ISREG(st.st_mode)) return std::optional<std::string>();
    // Also while reading: the file may have grown since.
    const auto too_large = std::make_error_code(std::errc::file_too_large);
    if (static_cast<uint64_t>(st.st_size) > kMaxNoteBytes) return err(too_large);
    std::string data;
    data.reserve(static_cast<size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(std::error_code(errno, std::generic_category()));
        }
        if (n == 0) break;
        if (data.size() + static_cast<size_t>(n) > kMaxNoteBytes) return err(too_large);
        data.append(buf, static_cast<size_t>(n));
    }
    return std::optional<std::string>(std::move(data));
}

struct DirKey {
    dev_t dev;
    ino_t ino;
    bool operator==(const DirKey&) const = default;
};

std::optional<DirKey> dir_key(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return DirKey{st.st_dev, st.st_ino};
}

// One directory being listed.
struct Frame {
    fs::directory_iterator it;
    fs::path dir;
    std::optional<DirKey> key;
};

// The components of a path without the empty one a trailing separator leaves.
std::vector<fs::path> components(const fs::path& p) {
    std::vector<fs::path> out;
    for (const auto& c : p) {
        if (!c.empty()) out.push_back(c);
    }
    return out;
}

std::string relative_text(const fs::path& full, const std::vector<fs::path>& root_parts) {
    std::vector<fs::path> parts = components(full);
    fs::path rel;
    if (parts.size() < root_parts.size() ||
        !std::equal(root_parts.begin(), root_parts.end(), parts.begin())) {
        rel = full;  // root not a prefix: cannot happen for paths built from it
    } else {
        for (size_t i = root_parts.size(); i < parts.size(); ++i) rel /= parts[i];
    }
    std::string text = name_text(rel.generic_string());
    for (char& c : text) {
        if (c == '\\') c = '/';
    }
    return text;
}

}  // namespace

Result<void, WalkError> walk_vault_dir(const fs::path& dir, const fs::path& root,
                                       std::vector<VaultFile>& files) {
    std::error_code ec;
    // Links are followed only to targets below this; canonical once, for the whole walk.
    const fs::path canonical_root = fs::canonical(root, ec);
    if (ec) return err(WalkError{ec.message(), {}});
    const std::vector<fs::path> root_parts = components(root);

    // An explicit stack: the depth is bounded by the directories on the current path, each
    // entered at most once along it.
    std::vector<Frame> stack;
    auto enter = [&](const fs::path& d) -> Result<void, WalkError> {
        std::error_code lec;
        fs::directory_iterator it(d, lec);
        if (lec && stack.empty()) return err(WalkError{lec.message(), {}});
        if (lec) return err(WalkError{"listing " + d.string(), lec.message()});
        stack.push_back(Frame{std::move(it), d, dir_key(d)});
        return {};
    };
    if (auto r = enter(dir); !r) return r;

    uint64_t entries = 0;
    while (!stack.empty()) {
        // A large vault takes a while to read: a cancelled load stops here.
        if ((++entries & 255u) == 0) {
            auto checked = query_deadline::check();
            if (!checked) return err(WalkError{checked.error().message(), {}});
        }
        Frame& top = stack.back();
        if (top.it == fs::directory_iterator()) {
            stack.pop_back();
            continue;
        }
        const fs::directory_entry entry = *top.it;
        std::error_code iec;
        top.it.increment(iec);
        if (iec) return err(WalkError{"listing " + top.dir.string(), iec.message()});

        const fs::path full = top.dir / entry.path().filename();
        const std::string name = name_text(entry.path().filename().string());

        std::error_code sec;
        const fs::file_status link_status = fs::symlink_status(full, sec);
        fs::path target = full;
        if (!sec && fs::is_symlink(link_status)) {
            // A link is followed only when what it resolves to lies inside the vault.
            std::error_code cec;
            target = fs::canonical(full, cec);
            if (cec || !inside(target, canonical_root)) continue;
        }
        std::error_code tec;
        const fs::file_status st = fs::status(full, tec);
        if (!tec && fs::is_directory(st)) {
            if (skipped_dir(name)) continue;
            auto key = dir_key(full);
            bool on_path = false;
            for (const Frame& f : stack) on_path = on_path || (key && f.key == key);
            if (on_path) continue;  // a link back up the path: entering it would loop
            if (auto r = enter(full); !r) return r;
            continue;
        }
        if (!note_extension(name)) continue;
        if (!tec && !fs::is_regular_file(st)) continue;  // FIFOs, devices, sockets
        auto content = read_regular(target);
        if (!content && content.error() == std::errc::file_too_large) {
            return err(WalkError{"note " + full.string() + " is larger than " +
                                     std::to_string(kMaxNoteBytes >> 20) +
                                     " MiB, the most a note may hold",
                                 {}, true});
        }
        if (!content) return err(WalkError{"reading " + full.string(), content.error().message()});
        if (!*content) continue;
        if (!utf8::is_valid(**content)) {
            return err(WalkError{"reading " + full.string(), "stream did not contain valid UTF-8"});
        }
        files.push_back(VaultFile{relative_text(full, root_parts), std::move(**content)});
    }
    return {};
}

}  // namespace korvel::markdown
