// The CPU-heavy steps of a prepare phase (the access-bundle rebuild and the node merge) run
// through run_cpu_task: a step that throws ends the pass with an error that says so, instead of
// leaving the pass's thread with an exception no caller expects.
#pragma once

#include <cxxabi.h>

#include <exception>
#include <string>

#include "core/error.h"

namespace korvel::compact {

// The step's own result, or StorageError::Invariant "compaction CPU task panicked: {}" holding
// what it threw ("unknown failure" for a throw that is no std::exception).
template <class Step>
auto run_cpu_task(Step&& step) -> decltype(step()) {
    try {
        return step();
    } catch (abi::__forced_unwind&) {
        throw;  // the thread itself is being ended: the unwind must go on
    } catch (const std::exception& e) {
        return err(StorageError::invariant(std::string("compaction CPU task panicked: ") + e.what()));
    } catch (...) {
        return err(StorageError::invariant("compaction CPU task panicked: unknown failure"));
    }
}

}  // namespace korvel::compact
