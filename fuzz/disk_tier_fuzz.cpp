// The disk tier's recovery: the input becomes its block file (the tombstone log empty), the
// engine opens it as a restarted process does and serves what it recovered. Every entry it
// serves must read back whole; damage is skipped, never trusted.
#include <stdlib.h>

#include <fstream>
#include <string>

#include "fuzz_check.h"
#include "storage/cache/tier/disk_engine.h"

namespace {

// The settings the corpus program writes its seeds with: 8 blocks of 16 KiB.
korvel::tier::DiskSettings settings(const std::string& dir) {
    korvel::tier::DiskSettings s;
    s.directory = dir;
    s.block_bytes = 16384;
    s.capacity_bytes = 8 * 16384;
    s.write_buffer_bytes = 8192;
    s.recovery_threads = 1;
    return s;
}

const std::string& directory() {
    static const std::string dir = [] {
        char pattern[] = "/tmp/korvel-disk-tier-fuzz-XXXXXX";
        const char* made = mkdtemp(pattern);
        korvel::fuzz::require(made != nullptr, "temporary directory");
        return std::string(made);
    }();
    return dir;
}

void write_file(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace korvel;
    const std::string& dir = directory();
    write_file(dir + "/" + tier::DiskEngine::kDataFile, fuzz::as_text(data, size));
    write_file(dir + "/" + tier::DiskEngine::kTombstoneFile, "");
    auto engine = tier::DiskEngine::open(settings(dir));
    if (!engine.ok()) return 0;
    for (int i = 0; i < 12; ++i) {
        auto value = (*engine)->get("key" + std::to_string(i));
        if (value) fuzz::require(value->size() == 300 + static_cast<size_t>(i), "disk tier served a damaged entry");
    }
    (void)(*engine)->stats();
    return 0;
}
