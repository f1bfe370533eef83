// One property column of an input edge table, read row by row for the edge merge: one decoded
// page (property pages) or one record batch (the older Arrow IPC streams) at a time, so the
// merge holds one page or batch per stream whatever the size of the table.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace korvel::compact {

class EdgePropertyStream {
public:
    // Opens the section `bytes` of codec `codec` for `edge_count` rows. The bytes must outlive
    // the stream. Checks the page directory, or reads the IPC stream's schema.
    static StorageResult<EdgePropertyStream> open(std::string name, std::string_view bytes, uint8_t codec,
                                                  uint64_t edge_count);
    EdgePropertyStream(EdgePropertyStream&&) noexcept;
    EdgePropertyStream& operator=(EdgePropertyStream&&) noexcept;
    ~EdgePropertyStream();

    // The next row: its text when `take` and it holds one, else none. The text stays valid
    // until the next call on this stream.
    StorageResult<std::optional<std::string_view>> next(bool take);
    // After the last edge of the table: the stream must hold no further row.
    StorageResult<void> check_end();

private:
    struct State;
    explicit EdgePropertyStream(std::unique_ptr<State> state);
    std::unique_ptr<State> s_;
};

}  // namespace korvel::compact
