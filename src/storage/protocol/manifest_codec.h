// The manifest records' JSON as the protocol stores it, with failures as StorageError::Json.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "storage/manifest/manifest.h"

namespace korvel::manifest_codec {

std::string encode_pointer(const ManifestPointer& pointer);
StorageResult<ManifestPointer> decode_pointer(std::string_view bytes);
StorageResult<std::string> encode_manifest(const Manifest& manifest);
// The same text, reusing the segment list's text (and, when given, the table list's) a writer
// kept from its last body.
StorageResult<std::string> encode_manifest(const Manifest& manifest, WalListText& list_text,
                                           SstListText* ssts_text = nullptr);
StorageResult<Manifest> decode_manifest(std::string_view bytes);

}  // namespace korvel::manifest_codec
