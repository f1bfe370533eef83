#include "storage/store/local_fs_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <unordered_map>
#include <utility>

#include "core/hex.h"
#include "core/text.h"
#include "core/runtime/fetch_pool.h"
#include "core/runtime/runtime.h"
#include "core/runtime/side_work.h"
#include "storage/store/listing.h"
#include "storage/store/read_buffer.h"
#include "storage/store/store_errors.h"

namespace korvel {
namespace {

constexpr std::string_view kStoreName = "LocalFileSystem";
constexpr uint64_t kCopyChunk = 1 << 20;

ObjectStoreError os_failure(const std::string& what, int err) {
    return store_errors::generic(kStoreName, what + ": " + fs::os_error_text(err));
}

bool is_missing(int err) { return err == ENOENT || err == ENOTDIR; }

ObjectStoreError missing_object(const std::string& key, const std::string& file, int err) {
    return store_errors::not_found(key, "Failed to find file " + file + ": " +
                                            fs::os_error_text(err));
}

int64_t mtime_micros(const struct stat& st) {
    int64_t us = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000;
    return us < 0 ? 0 : us;
}

ObjectMeta meta_of(const std::string& key, const struct stat& st) {
    uint64_t size = static_cast<uint64_t>(st.st_size);
    int64_t mtime = mtime_micros(st);
    return ObjectMeta{key, size, local_e_tag(st.st_ino, mtime, size), std::nullopt, mtime};
}

// Opens the object's file for reading; a directory counts as a missing object.
StoreResult<std::pair<fs::UniqueFd, struct stat>> open_object(const std::string& key,
                                                              const std::string& file) {
    fs::UniqueFd fd(fs::open_retry(file, O_RDONLY));
    if (!fd.valid()) {
        int e = errno;
        if (is_missing(e)) return err(missing_object(key, file, e));
        return err(os_failure("Unable to open file " + file, e));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return err(os_failure("Unable to stat " + file, errno));
    if (!S_ISREG(st.st_mode)) return err(missing_object(key, file, EISDIR));
    return std::make_pair(std::move(fd), st);
}

// Renames without replacing an existing target; EEXIST when the target exists.
int rename_noreplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    int e = errno;
    if (e != EINVAL && e != ENOSYS) return e;
    // File systems without RENAME_NOREPLACE: link(2) is an atomic create as well.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

// Gives the open file `fd` the name `to` (it must have none there yet); 0 or an errno.
int link_fd(int fd, const std::string& to) {
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    return errno;
}

}  // namespace

std::string local_e_tag(uint64_t inode, int64_t mtime_micros, uint64_t size) {
    const uint64_t mtime = mtime_micros < 0 ? 0 : static_cast<uint64_t>(mtime_micros);
    return hex::minimal(inode) + "-" + hex::minimal(mtime) + "-" + hex::minimal(size);
}

// Maps alive in the process (fs::live_maps) beyond which shared reads copy instead, so that
// views the range cache keeps never take up the process's allowance of maps.
constexpr uint64_t kMaxLiveMaps = 4096;

// One generation of an object, open for ranged reads, with the metadata of its open.
struct LocalFileSystem::OpenObject {
    OpenObject(fs::UniqueFd f, ObjectMeta m) : fd(std::move(f)), meta(std::move(m)) {}

    // Whether a read with these options is pinned to this generation: only such reads keep it.
    bool pinned_by(const GetOptions& options) const { return options.if_match && meta.e_tag == *options.if_match; }

    // The whole file mapped, made on the first shared read; empty when it cannot be mapped.
    // Shared reads of a kept generation are views into it: no system call, copy or fresh heap
    // page per read, and a page the range cache keeps is the OS page cache's own. A published
    // object is never written in place (puts link or rename in a new file), so the map always
    // shows the generation it was made for.
    const SharedBytes& mapped() const {
        std::call_once(map_once, [this] {
            // An empty file or a failed map leaves it empty.
            if (fs::live_maps() < kMaxLiveMaps) (void)fs::map_file(fd.get(), meta.size, map);
        });
        return map;
    }

    fs::UniqueFd fd;
    ObjectMeta meta;
    mutable std::once_flag map_once;
    mutable SharedBytes map;
};

// Descriptors of the generations most recently read under an ETag, so that the pages a reader
// misses in the range cache cost one pread each, not an open, stat, read and close. A kept
// descriptor serves only reads pinned to the ETag it was opened with, so a replaced file is
// never read through a stale one (the pinned generation's bytes are what a cached page would
// have returned). Removing or renaming a key through this store drops its descriptor; a file
// deleted elsewhere keeps its space until its descriptor is evicted.
struct LocalFileSystem::ReadHandles {
    static constexpr size_t kCapacity = 64;
    struct Slot {
        std::shared_ptr<const OpenObject> object;
        uint64_t used = 0;
    };
    std::mutex mu;
    std::unordered_map<std::string, Slot> slots;
    uint64_t clock = 0;

    std::shared_ptr<const OpenObject> find(const std::string& key, const std::string& e_tag) {
        std::lock_guard lock(mu);
        auto it = slots.find(key);
        if (it == slots.end() || it->second.object->meta.e_tag != e_tag) return nullptr;
        it->second.used = ++clock;
        return it->second.object;
    }
    void keep(const std::string& key, std::shared_ptr<const OpenObject> object) {
        std::shared_ptr<const OpenObject> evicted, replaced;  // closed once the lock is released
        std::lock_guard lock(mu);
        if (slots.size() >= kCapacity && slots.find(key) == slots.end()) {
            auto oldest = std::min_element(slots.begin(), slots.end(),
                                           [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
            evicted = std::move(oldest->second.object);
            slots.erase(oldest);
        }
        Slot& slot = slots[key];
        replaced = std::exchange(slot.object, std::move(object));
        slot.used = ++clock;
    }
    void drop(const std::string& key) {
        std::shared_ptr<const OpenObject> dropped;
        std::lock_guard lock(mu);
        if (auto it = slots.find(key); it != slots.end()) {
            dropped = std::move(it->second.object);
            slots.erase(it);
        }
    }
};

// Files without a name (O_TMPFILE), made ahead a few per directory the store writes into, so
// that a put writes into an inode that already exists instead of creating one on its caller's
// thread: on a busy disk creating an inode costs the better part of a millisecond, paid by every
// object a commit writes. A task on the caller's runtime makes them after a take, refilling the
// directories that lack files, and ends when none does (it holds no worker while idle). Having
// no name, they never show in a directory and vanish once their descriptor closes (on eviction,
// on destruction, or when the process dies); they belong to the process that made them: a child
// forked with the store never takes them.
class LocalFileSystem::ReadyFiles {
public:
    static constexpr size_t kPerDir = 3;
    static constexpr size_t kMaxDirs = 8;

    ReadyFiles() : state_(std::make_shared<State>()) {}
    ~ReadyFiles() {
        if (::getpid() != state_->pid) {
            // A forked child: the parent's refill task may have held the lock at the fork, and
            // the files are the parent's. Leave both alone; the child's copies close at its exit.
            new std::shared_ptr<State>(std::move(state_));
            return;
        }
        std::map<std::string, Dir> unused;  // closed once the lock is released
        {
            std::unique_lock lock(state_->mu);
            state_->stop = true;
            // A file being made now is closed by its task before it lets go: none outlives the
            // store.
            state_->idle.wait(lock, [&] { return state_->making == 0; });
            unused.swap(state_->dirs);
        }
    }
    ReadyFiles(const ReadyFiles&) = delete;
    ReadyFiles& operator=(const ReadyFiles&) = delete;

    // A ready file in `dir`, or an invalid descriptor when there is none (the caller makes its
    // own file then). Either way the directory is refilled in the background.
    fs::UniqueFd take(const std::string& dir) {
        if (::getpid() != state_->pid) return {};
        State& st = *state_;
        fs::UniqueFd out;
        std::deque<fs::UniqueFd> evicted;  // closed once the lock is released
        bool start = false;
        {
            std::lock_guard lock(st.mu);
            if (st.stop) return {};
            auto it = st.dirs.find(dir);
            if (it == st.dirs.end()) {
                if (st.dirs.size() >= kMaxDirs) {
                    auto oldest = std::min_element(st.dirs.begin(), st.dirs.end(), [](const auto& a, const auto& b) {
                        return a.second.used < b.second.used;
                    });
                    evicted.swap(oldest->second.files);
                    st.dirs.erase(oldest);
                }
                it = st.dirs.emplace(dir, Dir{}).first;
            }
            Dir& d = it->second;
            if (d.refused) return {};
            d.used = ++st.clock;
            d.failed = false;
            if (!d.files.empty()) {
                out = std::move(d.files.front());
                d.files.pop_front();
            }
            // A task the runtime dropped unstarted (it shut down) ended without clearing the flag.
            start = !st.refilling || st.refiller.done();
            if (start) st.refilling = true;
        }
        // Outside the lock: without a free worker the task runs right here.
        if (start) {
            TaskHandle task =
                blocking_runtime().spawn([state = state_](const CancelToken& token) { refill(*state, token); });
            std::lock_guard lock(st.mu);
            st.refiller = std::move(task);
        }
        return out;
    }

    size_t ready(const std::string& dir) const {
        std::lock_guard lock(state_->mu);
        auto it = state_->dirs.find(dir);
        return it == state_->dirs.end() ? 0 : it->second.files.size();
    }

    // Files made in `dir` cannot be linked in there: stop making them.
    void refuse(const std::string& dir) {
        std::deque<fs::UniqueFd> unused;
        std::lock_guard lock(state_->mu);
        if (auto it = state_->dirs.find(dir); it != state_->dirs.end()) {
            it->second.refused = true;
            unused.swap(it->second.files);
        }
    }

private:
    struct Dir {
        std::deque<fs::UniqueFd> files;
        uint64_t used = 0;
        bool refused = false;  // no files without a name there: for good
        bool failed = false;   // the last attempt failed: wait for the next take
    };
    struct State {
        const pid_t pid = ::getpid();
        std::mutex mu;
        std::condition_variable idle;  // `making` went to zero
        std::map<std::string, Dir> dirs;
        uint64_t clock = 0;
        bool refilling = false;  // a refill task is queued or running
        TaskHandle refiller;     // the last one started
        size_t making = 0;       // files being made, unlocked
        bool stop = false;
    };

    // The refill task: fills the most recently used directory that lacks files until none does,
    // the store stops or the runtime does. It holds the state, so it may outlive the store by the
    // one file it is making.
    static void refill(State& st, const CancelToken& token) {
        std::unique_lock lock(st.mu);
        while (!st.stop && !token.cancelled()) {
            std::string dir;
            uint64_t latest = 0;
            for (const auto& [name, d] : st.dirs) {
                if (!d.refused && !d.failed && d.files.size() < kPerDir && d.used >= latest) {
                    dir = name;
                    latest = d.used;
                }
            }
            if (dir.empty()) break;
            const uint64_t asked = st.dirs[dir].used;
            ++st.making;
            lock.unlock();
            fs::UniqueFd made(fs::open_retry(dir, O_TMPFILE | O_RDWR, 0644));
            const int e = made.valid() ? 0 : errno;
            lock.lock();
            --st.making;
            auto it = st.dirs.find(dir);
            if (st.stop || it == st.dirs.end()) {
                made.reset();
                st.idle.notify_all();
                continue;
            }
            if (made.valid()) {
                it->second.files.push_back(std::move(made));
            } else if (e == EOPNOTSUPP || e == EISDIR || e == EINVAL) {
                it->second.refused = true;  // a file system or kernel without O_TMPFILE
            } else if (it->second.used == asked) {
                // A directory not made yet, say: try again after the next take (one taken
                // meanwhile may have made it).
                it->second.failed = true;
            }
        }
        st.refilling = false;
    }

    std::shared_ptr<State> state_;
};

// A file's flush beside the caller's flush of its directory, so a put whose file got its name
// after its bytes were flushed pays for one flush round, not two. The file's flush is offered to
// a worker of the caller's runtime; a caller whose file no worker has picked up once its own
// flush is done flushes it itself. A forked child flushes both on its own thread.
class LocalFileSystem::FlushHelpers {
public:
    // fsyncs `fd` and the directory `dir` at once; the first errno, or 0.
    int file_and_dir(int fd, const std::string& dir) {
        if (::getpid() != pid_) {
            const int dir_err = fs::fsync_dir(dir);
            const int file_err = fs::fsync_fd(fd);
            return dir_err ? dir_err : file_err;
        }
        int file_err = 0;
        SideWork file([&] { file_err = fs::fsync_fd(fd); });
        const int dir_err = fs::fsync_dir(dir);
        file.join();
        return dir_err ? dir_err : file_err;
    }

private:
    const pid_t pid_ = ::getpid();
};

size_t LocalFileSystem::ready_files(const std::string& dir) const { return ready_->ready(dir); }

LocalFileSystem::LocalFileSystem(std::string root, bool flush_entries)
    : root_(std::move(root)),
      flush_entries_(flush_entries),
      handles_(std::make_unique<ReadHandles>()),
      ready_(std::make_unique<ReadyFiles>()),
      flushes_(std::make_unique<FlushHelpers>()) {}

LocalFileSystem::~LocalFileSystem() = default;

struct LocalFileSystem::Staged {
    fs::UniqueFd fd;
    std::string path;  // empty for a file without a name
    bool durable = false;     // a put's file whose bytes were flushed
    bool named_late = false;  // first linked after that flush
    // Removes the staging file unless it was published.
    ~Staged() {
        if (!path.empty()) ::unlink(path.c_str());
    }
    Staged(fs::UniqueFd f, std::string p) : fd(std::move(f)), path(std::move(p)) {}
    Staged(Staged&& o) noexcept
        : fd(std::move(o.fd)), path(std::exchange(o.path, {})), durable(o.durable), named_late(o.named_late) {}
    Staged& operator=(Staged&&) = delete;
};

StoreResult<void> LocalFileSystem::check_key(const std::string& key) const {
    auto reason = store_errors::invalid_key_reason(key);
    if (!reason && key.find('#') != std::string::npos) {
        reason = "'#' is reserved for staging files of the local store";
    }
    if (reason) return err(store_errors::generic(kStoreName, "invalid key " + key + ": " + *reason));
    return {};
}

std::string LocalFileSystem::debug() const {
    return "LocalFileSystem { root: " + debug_quoted(root_) + " }";
}

std::string LocalFileSystem::staging_name(const std::string& target) {
    // A child forked without exec inherits this generator's state, so the pid keeps sibling
    // processes apart; stage() still retries should a leftover file of a dead one collide.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return target + "#" + hex::minimal(static_cast<uint64_t>(::getpid())) + hex::minimal(rng()) +
           "-" + hex::minimal(counter_.fetch_add(1));
}

StoreResult<void> LocalFileSystem::make_parents(const std::string& key) {
    // Create each missing directory and flush its parent, so the new entries are durable.
    size_t slash = key.find('/');
    while (slash != std::string::npos) {
        std::string dir = root_ + "/" + key.substr(0, slash);
        if (::mkdir(dir.c_str(), 0755) == 0) {
            if (int e = fs::fsync_dir(fs::parent_of(dir)))
                return err(os_failure("Unable to sync directory of " + dir, e));
        } else if (errno != EEXIST) {
            return err(os_failure("Unable to create dir " + dir, errno));
        }
        slash = key.find('/', slash + 1);
    }
    return {};
}

StoreResult<LocalFileSystem::Staged> LocalFileSystem::stage(const std::string& key,
                                                            std::string_view payload, bool flush) {
    std::string target = file_path(key);
    // The directories are made only once the open finds one missing (usually they exist, and
    // a commit would pay a mkdir per level per object). A concurrent delete may prune the
    // directory we just made; make it again then.
    for (int attempt = 0;; ++attempt) {
        if (attempt > 0) KORVEL_TRY(make_parents(key));
        std::string name = staging_name(target);
        fs::UniqueFd fd(fs::open_retry(name, O_WRONLY | O_CREAT | O_EXCL, 0644));
        if (!fd.valid()) {
            int e = errno;
            if ((e == ENOENT || e == EEXIST) && attempt < 8) continue;
            return err(os_failure("Unable to open file " + name, e));
        }
        Staged staged(std::move(fd), name);
        if (int e = fs::write_all(staged.fd.get(), payload))
            return err(os_failure("Unable to write file " + name, e));
        // Flushed before it is renamed into place, so a crash never leaves a torn object.
        if (int e = flush ? fs::fsync_fd(staged.fd.get()) : 0)
            return err(os_failure("Unable to sync file " + name, e));
        staged.durable = flush;
        return staged;
    }
}

StoreResult<LocalFileSystem::Staged> LocalFileSystem::stage_put(const std::string& key, std::string_view payload,
                                                                bool flush) {
    const std::string target = file_path(key);
    fs::UniqueFd ready = ready_->take(fs::parent_of(target));
    if (!ready.valid()) return stage(key, payload, flush);
    Staged staged(std::move(ready), {});
    if (int e = fs::write_all(staged.fd.get(), payload))
        return err(os_failure("Unable to write file " + target, e));
    // The file was made a while ago: an empty object is as new as its put.
    if (payload.empty() && ::futimens(staged.fd.get(), nullptr) != 0)
        return err(os_failure("Unable to touch file " + target, errno));
    if (int e = flush ? fs::fsync_fd(staged.fd.get()) : 0)
        return err(os_failure("Unable to sync file " + target, e));
    staged.durable = flush;
    return staged;
}

StoreResult<PutResult> LocalFileSystem::publish(Staged staged, const std::string& key,
                                                bool create_only) {
    struct stat st {};
    if (::fstat(staged.fd.get(), &st) != 0)
        return err(os_failure("Unable to stat " + staged.path, errno));
    std::string target = file_path(key);
    if (staged.path.empty()) {
        // A file without a name. A create-only put links it in under the key, which fails
        // when the key exists; a replacing one links it under a staging name to rename.
        const std::string dir = fs::parent_of(target);
        staged.named_late = true;
        if (create_only) {
            int e = link_fd(staged.fd.get(), target);
            // A delete of the directory's last object pruned it.
            if (e == ENOENT && ::access(dir.c_str(), F_OK) != 0 && make_parents(key).ok())
                e = link_fd(staged.fd.get(), target);
            if (e == 0) {
                KORVEL_TRY(flush_named(staged, target));
                return PutResult{meta_of(key, st).e_tag, std::nullopt};
            }
            if (e == EEXIST) return err(store_errors::already_exists(key, fs::os_error_text(e)));
        }
        std::optional<Staged> named = link_staged(key, staged.fd.get());
        if (named) {
            named->durable = staged.durable;
            named->named_late = true;
        } else {
            // Linking is refused here: copy the bytes into a named file, as once every put did.
            ready_->refuse(dir);
            named.emplace(KORVEL_TRY(copy_staged(key, staged.fd.get(), static_cast<uint64_t>(st.st_size),
                                                 staged.durable)));
        }
        return publish(std::move(*named), key, create_only);
    }
    if (create_only) {
        if (int e = rename_noreplace(staged.path, target)) {
            if (e == EEXIST) return err(store_errors::already_exists(key, fs::os_error_text(e)));
            return err(os_failure("Unable to rename file " + staged.path, e));
        }
    } else if (::rename(staged.path.c_str(), target.c_str()) != 0) {
        return err(os_failure("Unable to rename file " + staged.path, errno));
    }
    staged.path.clear();
    KORVEL_TRY(flush_named(staged, target));
    // rename keeps the inode and the modification time, so the staged file's tag is the object's.
    return PutResult{meta_of(key, st).e_tag, std::nullopt};
}

StoreResult<void> LocalFileSystem::flush_named(const Staged& staged, const std::string& target) {
    if (!staged.durable) return {};
    // A file first linked after its bytes were flushed: the link count its name gave it must
    // reach the disk as well, or a flushed entry would name a file the disk holds as free.
    const int fd = staged.named_late ? staged.fd.get() : -1;
    int e = 0;
    if (flush_entries_) {
        const std::string dir = fs::parent_of(target);
        e = fd >= 0 ? flushes_->file_and_dir(fd, dir) : fs::fsync_dir(dir);
    } else if (fd >= 0) {
        e = fs::fsync_fd(fd);
    }
    if (e) return err(os_failure("Unable to sync " + target, e));
    return {};
}

StoreResult<GetResult> LocalFileSystem::get(const std::string& path) {
    KORVEL_TRY(check_key(path));
    std::string file = file_path(path);
    auto [fd, st] = KORVEL_TRY(open_object(path, file));
    GetResult out{meta_of(path, st), {}};
    if (int e = fs::pread_full(fd.get(), 0, static_cast<uint64_t>(st.st_size), out.bytes))
        return err(os_failure("Unable to read file " + file, e));
    return out;
}

// The open object a ranged read goes to (a kept one when the ETag asked for matches) and the
// range it can answer, or the error get_opts reports.
StoreResult<std::pair<std::shared_ptr<const LocalFileSystem::OpenObject>, ByteRange>> LocalFileSystem::open_range(
    const std::string& path, const GetOptions& options) {
    std::shared_ptr<const OpenObject> object;
    if (options.if_match) object = handles_->find(path, *options.if_match);  // kept keys were checked
    if (!object) {
        KORVEL_TRY(check_key(path));
        auto [fd, st] = KORVEL_TRY(open_object(path, file_path(path)));
        auto opened = std::make_shared<const OpenObject>(std::move(fd), meta_of(path, st));
        if (opened->pinned_by(options)) handles_->keep(path, opened);
        object = std::move(opened);
    }
    const ByteRange range = options.range;
    const uint64_t size = object->meta.size;
    if (range.start > range.end || range.start > size) {
        return err(store_errors::generic(
            kStoreName, "Range " + std::to_string(range.start) + ".." + std::to_string(range.end) +
                            " is not satisfiable for " + path + " of " + std::to_string(size) +
                            " bytes"));
    }
    return std::make_pair(std::move(object), ByteRange{range.start, std::min(range.end, size)});
}

StoreResult<RangedGet> LocalFileSystem::get_opts(const std::string& path, const GetOptions& options) {
    auto [object, range] = KORVEL_TRY(open_range(path, options));
    RangedGet out;
    out.meta = object->meta;
    out.range = range;
    if (int e = fs::pread_full(object->fd.get(), range.start, range.end - range.start, out.bytes))
        return err(os_failure("Unable to read file " + file_path(path), e));
    return out;
}

StoreResult<SharedRangedGet> LocalFileSystem::get_opts_shared(const std::string& path, const GetOptions& options) {
    auto [object, range] = KORVEL_TRY(open_range(path, options));
    const uint64_t len = range.end - range.start;
    std::shared_ptr<const ObjectMeta> meta(object, &object->meta);
    // Only a generation kept under its ETag is mapped: it is read again and again, and a view
    // into its map keeps no descriptor open.
    if (object->pinned_by(options)) {
        if (const SharedBytes& map = object->mapped(); !map.empty())
            return SharedRangedGet{std::move(meta), range, map.slice(range.start, len)};
    }
    // One block for the buffer and its count, recycled, and no zero fill: pread writes it all.
    auto buffer = read_buffer::take(len);
    uint64_t got = 0;
    if (int e = fs::pread_full(object->fd.get(), range.start, len, buffer.get(), got))
        return err(os_failure("Unable to read file " + file_path(path), e));
    const std::string_view view(buffer.get(), got);
    return SharedRangedGet{std::move(meta), range, SharedBytes::adopt(std::move(buffer), view)};
}

StoreResult<LocalObjectFile> LocalFileSystem::open_object_file(const std::string& path) {
    KORVEL_TRY(check_key(path));
    auto [fd, st] = KORVEL_TRY(open_object(path, file_path(path)));
    return LocalObjectFile{meta_of(path, st), std::move(fd)};
}

StoreResult<std::string> LocalFileSystem::get_range(const std::string& path, ByteRange range) {
    auto got = KORVEL_TRY(get_opts(path, GetOptions{range, std::nullopt, std::nullopt}));
    return std::move(got.bytes);
}

StoreResult<ObjectMeta> LocalFileSystem::head(const std::string& path) {
    KORVEL_TRY(check_key(path));
    std::string file = file_path(path);
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        int e = errno;
        if (is_missing(e)) return err(missing_object(path, file, e));
        return err(os_failure("Unable to stat " + file, e));
    }
    if (!S_ISREG(st.st_mode)) return err(missing_object(path, file, EISDIR));
    return meta_of(path, st);
}

StoreResult<PutResult> LocalFileSystem::put(const std::string& path, std::string_view payload,
                                            const PutMode& mode) {
    KORVEL_TRY(check_key(path));
    if (mode.kind == PutMode::Kind::Update) {
        // Compare-and-swap needs a lock this plain store does not keep.
        return err(store_errors::not_implemented("update puts on " + display()));
    }
    auto staged = KORVEL_TRY(stage_put(path, payload, mode.durable));
    return publish(std::move(staged), path, mode.kind == PutMode::Kind::Create);
}

std::optional<LocalFileSystem::Staged> LocalFileSystem::link_staged(const std::string& key, int fd) {
    const std::string target = file_path(key);
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string name = staging_name(target);
        const int linked = link_fd(fd, name);
        if (linked == 0) {
            fs::UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
            if (!own.valid()) {
                ::unlink(name.c_str());
                return std::nullopt;
            }
            return Staged(std::move(own), std::move(name));
        }
        // ENOENT is both a missing directory and a file that may not be linked (an anonymous
        // file made exclusive, or one already unlinked): only the first is worth a retry.
        if (linked != ENOENT || attempt > 0) return std::nullopt;
        struct stat st {};
        if (::stat(fs::parent_of(target).c_str(), &st) == 0 || !make_parents(key)) return std::nullopt;
    }
    return std::nullopt;
}

namespace {

// The permissions open(2) gives a new object file (0644 less the process's umask), read without
// changing the umask, which other threads may be relying on. Owner-only when it cannot be read.
mode_t new_file_mode() {
    fs::UniqueFd status(fs::open_retry("/proc/self/status", O_RDONLY));
    std::string text;
    if (!status.valid() || fs::pread_full(status.get(), 0, 4096, text) != 0) return 0600;
    const size_t at = text.find("\nUmask:");
    if (at == std::string::npos) return 0600;
    const mode_t mask = static_cast<mode_t>(std::strtoul(text.c_str() + at + 7, nullptr, 8));
    return 0644 & ~mask;
}

}  // namespace

StoreResult<LocalFileSystem::Staged> LocalFileSystem::stage_file(const std::string& key, int fd, uint64_t len,
                                                                 bool flush) {
    if (auto linked = link_staged(key, fd)) {
        // The linked file is the caller's spool file: cut off what lies past the object and give
        // it the permissions of any other object's file.
        struct stat st {};
        if (::fstat(linked->fd.get(), &st) != 0)
            return err(os_failure("Unable to stat " + linked->path, errno));
        if (static_cast<uint64_t>(st.st_size) != len && ::ftruncate(linked->fd.get(), static_cast<off_t>(len)) != 0)
            return err(os_failure("Unable to truncate file " + linked->path, errno));
        if (::fchmod(linked->fd.get(), new_file_mode()) != 0) return err(os_failure("Unable to chmod " + linked->path, errno));
        if (int e = flush ? fs::fsync_fd(linked->fd.get()) : 0)
            return err(os_failure("Unable to sync file " + linked->path, e));
        linked->durable = flush;
        return std::move(*linked);
    }
    return copy_staged(key, fd, len, flush);
}

StoreResult<LocalFileSystem::Staged> LocalFileSystem::copy_staged(const std::string& key, int fd, uint64_t len,
                                                                  bool flush) {
    auto staged = KORVEL_TRY(stage(key, {}, false));
    if (int e = fs::copy_range(fd, 0, staged.fd.get(), 0, len))
        return err(os_failure("Unable to write file " + staged.path, e));
    if (int e = flush ? fs::fsync_fd(staged.fd.get()) : 0)
        return err(os_failure("Unable to sync file " + staged.path, e));
    staged.durable = flush;
    return staged;
}

StoreResult<PutResult> LocalFileSystem::put_file(const std::string& path, int fd, uint64_t len,
                                                 const PutMode& mode) {
    KORVEL_TRY(check_key(path));
    if (mode.kind == PutMode::Kind::Update) return err(store_errors::not_implemented("update puts on " + display()));
    KORVEL_TRY(check_put_file(*this, path, fd, len));
    auto staged = KORVEL_TRY(stage_file(path, fd, len, mode.durable));
    return publish(std::move(staged), path, mode.kind == PutMode::Kind::Create);
}

class LocalPreparedCreate : public PreparedCreate {
public:
    LocalPreparedCreate(std::shared_ptr<LocalFileSystem> store, LocalFileSystem::Staged staged,
                        std::string key)
        : store_(std::move(store)), staged_(std::move(staged)), key_(std::move(key)) {}
    StoreResult<PutResult> publish() override {
        return store_->publish(std::move(staged_), key_, true);
    }

private:
    std::shared_ptr<LocalFileSystem> store_;
    LocalFileSystem::Staged staged_;
    std::string key_;
};

StoreResult<std::unique_ptr<PreparedCreate>> LocalFileSystem::prepare_create(
    const std::string& path, std::string_view payload) {
    KORVEL_TRY(check_key(path));
    auto staged = KORVEL_TRY(stage_put(path, payload, true));
    return std::unique_ptr<PreparedCreate>(
        std::make_unique<LocalPreparedCreate>(shared_from_this(), std::move(staged), path));
}

StoreResult<void> LocalFileSystem::remove(const std::string& path) {
    KORVEL_TRY(check_key(path));
    handles_->drop(path);
    std::string file = file_path(path);
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return err(missing_object(path, file, EISDIR));
    if (::unlink(file.c_str()) != 0) {
        int e = errno;
        if (is_missing(e)) return err(missing_object(path, file, e));
        return err(os_failure("Unable to delete file " + file, e));
    }
    // Prune directories left empty, so listings of this store match those of the cloud
    // stores; rmdir fails harmlessly on the first non-empty one.
    std::string dir = fs::parent_of(file);
    while (dir.size() > root_.size() && ::rmdir(dir.c_str()) == 0) dir = fs::parent_of(dir);
    return {};
}

StoreResult<void> LocalFileSystem::copy(const std::string& from, const std::string& to,
                                        CopyMode mode) {
    KORVEL_TRY(check_key(from));
    KORVEL_TRY(check_key(to));
    auto [src, st] = KORVEL_TRY(open_object(from, file_path(from)));
    auto staged = KORVEL_TRY(stage(to, {}, false));  // flushed once the copy is written
    std::string chunk;
    for (uint64_t at = 0;; at += chunk.size()) {
        if (int e = fs::pread_full(src.get(), at, kCopyChunk, chunk))
            return err(os_failure("Unable to read file " + file_path(from), e));
        if (chunk.empty()) break;
        if (int e = fs::write_all(staged.fd.get(), chunk))
            return err(os_failure("Unable to write file " + staged.path, e));
    }
    if (int e = fs::fsync_fd(staged.fd.get()))
        return err(os_failure("Unable to sync file " + staged.path, e));
    KORVEL_TRY(publish(std::move(staged), to, mode == CopyMode::Create));
    return {};
}

StoreResult<void> LocalFileSystem::rename(const std::string& from, const std::string& to,
                                          CopyMode mode) {
    KORVEL_TRY(check_key(from));
    KORVEL_TRY(check_key(to));
    KORVEL_TRY(head(from));
    KORVEL_TRY(make_parents(to));
    handles_->drop(from);
    std::string src = file_path(from), dst = file_path(to);
    int e = 0;
    if (mode == CopyMode::Create) {
        e = rename_noreplace(src, dst);
    } else if (::rename(src.c_str(), dst.c_str()) != 0) {
        e = errno;
    }
    if (e == EEXIST) return err(store_errors::already_exists(to, fs::os_error_text(e)));
    if (is_missing(e)) return err(missing_object(from, src, e));
    if (e) return err(os_failure("Unable to rename file " + src, e));
    return {};
}

namespace {

// Gathers every regular file below a directory. With `meta` each file is stat'ed for its
// metadata; without it only names are kept and the entry type readdir reports decides, so a
// listing of a large folder costs no call per entry (a file system that leaves the type unknown
// is asked per entry, as with `meta`).
struct WalkSink {
    bool meta = true;
    std::vector<ObjectMeta>* objects = nullptr;
    std::vector<std::string>* keys = nullptr;
};

StoreResult<void> walk(const std::string& dir, const std::string& key_prefix,
                       const WalkSink& sink) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        int e = errno;
        if (is_missing(e)) return {};
        return err(os_failure("Unable to read dir " + dir, e));
    }
    std::vector<std::pair<std::string, unsigned char>> names;
    errno = 0;
    while (struct dirent* ent = ::readdir(d)) {
        std::string name = ent->d_name;
        if (name == "." || name == ".." || name.find('#') != std::string::npos) continue;
        names.emplace_back(std::move(name), ent->d_type);
    }
    int read_err = errno;
    ::closedir(d);
    if (read_err) return err(os_failure("Unable to read dir " + dir, read_err));
    for (const auto& [name, type] : names) {
        std::string path = dir + "/" + name;
        std::string key = key_prefix.empty() ? name : key_prefix + "/" + name;
        if (!sink.meta && type != DT_UNKNOWN) {
            if (type == DT_DIR) {
                KORVEL_TRY(walk(path, key, sink));
            } else if (type == DT_REG) {
                sink.keys->push_back(std::move(key));
            }
            continue;
        }
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (is_missing(errno)) continue;  // removed while we walked
            return err(os_failure("Unable to stat " + path, errno));
        }
        if (S_ISDIR(st.st_mode)) {
            KORVEL_TRY(walk(path, key, sink));
        } else if (S_ISREG(st.st_mode)) {
            if (sink.meta) {
                sink.objects->push_back(meta_of(key, st));
            } else {
                sink.keys->push_back(std::move(key));
            }
        }
    }
    return {};
}

}  // namespace

StoreResult<std::vector<ObjectMeta>> LocalFileSystem::list(const std::string& prefix) {
    std::string norm(listing::normalize_prefix(prefix));
    if (!norm.empty()) KORVEL_TRY(check_key(norm));
    std::vector<ObjectMeta> out;
    KORVEL_TRY(walk(norm.empty() ? root_ : file_path(norm), norm, WalkSink{true, &out, nullptr}));
    std::sort(out.begin(), out.end(),
              [](const ObjectMeta& a, const ObjectMeta& b) { return a.location < b.location; });
    return out;
}

StoreResult<std::vector<std::string>> LocalFileSystem::list_keys(const std::string& prefix) {
    std::string norm(listing::normalize_prefix(prefix));
    if (!norm.empty()) KORVEL_TRY(check_key(norm));
    std::vector<std::string> out;
    KORVEL_TRY(walk(norm.empty() ? root_ : file_path(norm), norm, WalkSink{false, nullptr, &out}));
    std::sort(out.begin(), out.end());
    return out;
}

StoreResult<ListResult> LocalFileSystem::list_with_delimiter(const std::string& prefix) {
    return listing::one_level(KORVEL_TRY(list(prefix)), prefix);
}

// Multipart callers send parts of one size, the last one possibly shorter. The first part fixes
// that size S and every part no longer than S is written straight into one staging file beside
// the target, at index * S: when the parts fill it without a gap, complete publishes that file as
// it is and no byte is written twice. A longer part is staged as a file "{target}#{id}.{index}"
// of its own; then (or when a short part was not the last) complete joins the parts in order into
// a new staging file.
class LocalUpload : public MultipartUpload {
public:
    LocalUpload(std::shared_ptr<LocalFileSystem> store, std::string key, std::string base)
        : store_(std::move(store)), key_(std::move(key)), base_(std::move(base)) {}
    ~LocalUpload() override {
        // An upload nobody completed or aborted leaves no staged parts behind.
        std::lock_guard lock(mu_);
        drop_parts();
    }

    StoreResult<void> put_part(uint64_t part_idx, std::string_view bytes) override {
        std::shared_ptr<LocalFileSystem::Staged> direct;
        uint64_t offset = 0;
        {
            std::lock_guard lock(mu_);
            if (ended_) return err(ended());
            if (parts_.count(part_idx)) {
                return err(store_errors::generic(kStoreName, "part " + std::to_string(part_idx) +
                                                                 " of " + key_ + " sent twice"));
            }
            if (stride_ == 0) stride_ = bytes.size();
            Part part;
            part.size = bytes.size();
            if (bytes.size() <= stride_ && part_idx <= UINT64_MAX / std::max<uint64_t>(stride_, 1) - 1) {
                if (!joined_) {
                    auto staged = KORVEL_TRY(store_->stage(key_, {}));
                    joined_ = std::make_shared<LocalFileSystem::Staged>(std::move(staged));
                }
                direct = joined_;
                part.offset = offset = part_idx * stride_;
            } else {
                part.file = part_file(part_idx);
            }
            parts_.emplace(part_idx, part);
        }
        // Writers of different parts touch disjoint ranges of the shared file.
        auto written = direct ? write_shared(*direct, offset, bytes) : write_own(part_idx, bytes);
        if (!written) {
            // A part that did not land is not counted: complete reports it missing.
            std::lock_guard lock(mu_);
            parts_.erase(part_idx);
            if (!direct) ::unlink(part_file(part_idx).c_str());
        }
        return written;
    }

    StoreResult<PutResult> complete(CompleteMode mode) override {
        std::lock_guard lock(mu_);
        if (ended_) return err(ended());
        uint64_t expect = 0;
        bool in_place = true;
        uint64_t total = 0;
        for (const auto& [idx, part] : parts_) {
            if (idx != expect++) {
                return err(store_errors::generic(kStoreName, "multipart upload of " + key_ +
                                                                 " is missing part " +
                                                                 std::to_string(expect - 1)));
            }
            // In place: every part in the shared file, all but the last exactly S long.
            if (!part.file.empty() || (idx + 1 < parts_.size() && part.size != stride_)) in_place = false;
            total += part.size;
        }
        if (in_place && joined_) {
            LocalFileSystem::Staged& staged = *joined_;
            // The file ends where the last part does, unless nothing was written past an empty one.
            if (::ftruncate(staged.fd.get(), static_cast<off_t>(total)) != 0)
                return err(os_failure("Unable to truncate file " + staged.path, errno));
            if (int e = fs::fsync_fd(staged.fd.get()))
                return err(os_failure("Unable to sync file " + staged.path, e));
            // A refused create-only publish drops the file; the upload is over either way.
            ended_ = true;
            auto result = store_->publish(std::move(staged), key_, mode == CompleteMode::Create);
            drop_parts();
            return result;
        }
        auto staged = KORVEL_TRY(store_->stage(key_, {}));
        // The shared file was opened for writing only.
        fs::UniqueFd shared;
        if (joined_) {
            shared = fs::UniqueFd(fs::open_retry(joined_->path, O_RDONLY));
            if (!shared.valid()) return err(os_failure("Unable to open file " + joined_->path, errno));
        }
        std::string chunk;
        for (const auto& [idx, part] : parts_) {
            fs::UniqueFd own;
            int from = shared.get();
            std::string from_path = joined_ ? joined_->path : std::string();
            uint64_t start = part.offset;
            if (!part.file.empty()) {
                own = fs::UniqueFd(fs::open_retry(part.file, O_RDONLY));
                if (!own.valid()) return err(os_failure("Unable to open file " + part.file, errno));
                from = own.get();
                from_path = part.file;
                start = 0;
            }
            for (uint64_t done = 0; done < part.size; done += chunk.size()) {
                if (int e = fs::pread_full(from, start + done, std::min(kCopyChunk, part.size - done), chunk))
                    return err(os_failure("Unable to read file " + from_path, e));
                if (chunk.empty()) return err(os_failure("Unable to read file " + from_path, EIO));
                if (int e = fs::write_all(staged.fd.get(), chunk))
                    return err(os_failure("Unable to write file " + staged.path, e));
            }
        }
        if (int e = fs::fsync_fd(staged.fd.get()))
            return err(os_failure("Unable to sync file " + staged.path, e));
        // A refused create-only publish drops the joined file; the parts stay for abort.
        auto result =
            KORVEL_TRY(store_->publish(std::move(staged), key_, mode == CompleteMode::Create));
        ended_ = true;
        drop_parts();
        return result;
    }

    StoreResult<void> abort() override {
        std::lock_guard lock(mu_);
        ended_ = true;
        drop_parts();
        return {};
    }

    std::string debug() const override {
        return "LocalUpload { location: " + debug_quoted(key_) + ", staging: " +
               debug_quoted(base_) + " }";
    }

private:
    struct Part {
        uint64_t size = 0;
        uint64_t offset = 0;  // in the shared staging file, when `file` is empty
        std::string file;     // a file of its own
    };

    std::string part_file(uint64_t idx) const { return base_ + "." + std::to_string(idx); }
    static StoreResult<void> write_shared(LocalFileSystem::Staged& shared, uint64_t offset, std::string_view bytes) {
        if (int e = fs::pwrite_all(shared.fd.get(), offset, bytes))
            return err(os_failure("Unable to write file " + shared.path, e));
        return {};
    }
    StoreResult<void> write_own(uint64_t part_idx, std::string_view bytes) {
        std::string file = part_file(part_idx);
        fs::UniqueFd fd(fs::open_retry(file, O_WRONLY | O_CREAT | O_TRUNC, 0600));
        if (!fd.valid() && errno == ENOENT) {
            // A delete of a neighbour pruned the still-empty directory.
            KORVEL_TRY(store_->make_parents(key_));
            fd = fs::UniqueFd(fs::open_retry(file, O_WRONLY | O_CREAT | O_TRUNC, 0600));
        }
        if (!fd.valid()) return err(os_failure("Unable to open file " + file, errno));
        if (int e = fs::write_all(fd.get(), bytes))
            return err(os_failure("Unable to write file " + file, e));
        return {};
    }
    void drop_parts() {
        for (const auto& entry : parts_)
            if (!entry.second.file.empty()) ::unlink(entry.second.file.c_str());
        parts_.clear();
        joined_.reset();  // the last holder removes the staging file unless it was published
    }
    ObjectStoreError ended() const {
        return store_errors::generic(kStoreName, "multipart upload of " + key_ + " already ended");
    }

    std::shared_ptr<LocalFileSystem> store_;
    std::string key_;
    std::string base_;
    std::mutex mu_;
    std::map<uint64_t, Part> parts_;
    uint64_t stride_ = 0;  // S, fixed by the first part
    std::shared_ptr<LocalFileSystem::Staged> joined_;
    bool ended_ = false;
};

StoreResult<std::unique_ptr<MultipartUpload>> LocalFileSystem::put_multipart(
    const std::string& path) {
    KORVEL_TRY(check_key(path));
    KORVEL_TRY(make_parents(path));
    return std::unique_ptr<MultipartUpload>(
        std::make_unique<LocalUpload>(shared_from_this(), path, staging_name(file_path(path))));
}

}  // namespace korvel
