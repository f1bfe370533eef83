// The memtable snapshot decoder on arbitrary bodies, and its binding decoder on arbitrary bytes.
#include "fuzz_check.h"
#include "storage/memtable/memtable_snapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace korvel;
    const std::string_view bytes = fuzz::as_text(data, size);
    auto snapshot = MemtableSnapshot::decode(bytes);
    if (snapshot.ok()) {
        for (const auto& e : snapshot->entries) {
            fuzz::require(e.record == nullptr || e.record->size() <= size, "entry larger than body");
        }
    }
    (void)MemtableSnapshot::decode_binding(bytes);
    return 0;
}
