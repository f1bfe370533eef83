// The WAL frame decoder on arbitrary bodies; what it accepts must encode and decode again to the
// same records.
#include <memory>
#include <string>

#include "fuzz_check.h"
#include "storage/wal/wal_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace korvel;
    auto body = std::make_shared<const std::string>(fuzz::as_text(data, size));
    auto records = WalFrame::decode(7, body);
    if (!records.ok()) return 0;
    auto again = WalFrame::decode(7, WalFrame::encode(*records));
    fuzz::require(again.ok() && again->size() == records->size(), "wal frame record count");
    for (size_t i = 0; i < records->size(); ++i) {
        fuzz::require((*again)[i].lsn == (*records)[i].lsn, "wal frame lsn");
        fuzz::require((*again)[i].payload == (*records)[i].payload, "wal frame payload");
    }
    return 0;
}
