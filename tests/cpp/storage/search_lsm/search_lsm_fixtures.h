// The shared search-store manifest fixture (kept beside the benchmarks' reach in testing/).
#pragma once

#include "search_lsm_manifest.h"
