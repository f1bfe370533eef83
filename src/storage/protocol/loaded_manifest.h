// The manifest a writer or reader works from: the resolved pointer, the body it names and the
// body's table index. Copies share the index.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "storage/manifest/manifest.h"
#include "storage/protocol/sst_index.h"

namespace korvel {

struct LoadedManifest {
    ManifestPointer pointer;
    Manifest manifest;
    // What the store reported for the object the pointer text came from; carried, not read.
    std::optional<std::string> pointer_e_tag;
    std::optional<std::string> pointer_object_version;
    std::shared_ptr<const ManifestSstIndex> sst_index;
};

namespace manifest {

// Bundles the four inputs with a freshly built table index of `manifest.ssts`.
LoadedManifest build_sst_level_index(ManifestPointer pointer,
                                     std::optional<std::string> pointer_e_tag,
                                     std::optional<std::string> pointer_object_version,
                                     Manifest manifest);

}  // namespace manifest
}  // namespace korvel
