// Errors of the tier cache facility (the RAM tier with an optional disk tier). A failed load
// carries the loader's own failure so that callers can tell it apart from the facility's.
#pragma once

#include <memory>
#include <string>

namespace korvel::tier {

// The facility's name, as it appears in messages of its users.
inline constexpr const char* kName = "tiercache";

enum class ErrorKind {
    Load,      // the loader of a get-or-fetch failed; `load` holds its failure
    NoResult,  // a shared load ended without handing out a result
    Disk,      // the disk tier failed
    External,  // a failure that came from outside the facility
};

template <class LoadError>
struct Error {
    ErrorKind kind = ErrorKind::Disk;
    std::string message;
    std::shared_ptr<const LoadError> load;

    std::string display() const {
        switch (kind) {
            case ErrorKind::Load: return "load failed: " + (load ? load->display() : message);
            case ErrorKind::NoResult: return "shared load ended without a result";
            case ErrorKind::Disk: return "disk tier: " + message;
            case ErrorKind::External: return message;
        }
        return message;
    }
};

}  // namespace korvel::tier
