// Knobs of the cloud stores that are not part of their configuration: the HTTP client's
// limits and the listing page size (tests shrink it to exercise pagination).
#pragma once

#include <cstddef>

#include "storage/store/cloud/http.h"

namespace korvel::cloud {

struct CloudTuning {
    HttpOptions http;
    size_t list_page_size = 1000;
};

}  // namespace korvel::cloud
