// A writer session as a compaction pass sees it: each step takes the client's writer mutex
// itself, so a pass may run on any thread while other work uses the session in between.
#pragma once

#include <mutex>

#include "storage/compact/compaction_driver.h"
#include "storage/ingest/writer_session.h"

namespace korvel {

class SessionCompaction final : public compact::CompactionSession {
public:
    // Both must outlive the pass; `writer_mutex` guards every use of `session`. A wait for the
    // writer mutex ends once `cancel` (or the calling thread's installed flag) fires, with the
    // error of a pass cancelled before its install.
    SessionCompaction(WriterSession& session, std::mutex& writer_mutex, const CancelToken* cancel = nullptr)
        : session_(session), mu_(writer_mutex), cancel_(cancel) {}

    StorageResult<compact::CompactionBasis> capture_basis() override;
    StorageResult<std::pair<uint64_t, uint64_t>> version_and_l0() override;
    StorageResult<std::pair<compact::InstallOutcome, uint64_t>> install(const Install& install) override;

private:
    WriterSession& session_;
    std::mutex& mu_;
    const CancelToken* cancel_;
};

}  // namespace korvel
