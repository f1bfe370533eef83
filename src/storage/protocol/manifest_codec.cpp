#include "storage/protocol/manifest_codec.h"

namespace korvel::manifest_codec {

std::string encode_pointer(const ManifestPointer& pointer) { return pointer.to_json(); }

StorageResult<ManifestPointer> decode_pointer(std::string_view bytes) {
    auto parsed = ManifestPointer::from_json(bytes);
    if (!parsed.ok()) return err(StorageError(std::move(parsed).error()));
    return std::move(parsed).value();
}

StorageResult<std::string> encode_manifest(const Manifest& manifest) {
    auto text = manifest.to_json();
    if (!text.ok()) return err(StorageError(std::move(text).error()));
    return std::move(text).value();
}

StorageResult<Manifest> decode_manifest(std::string_view bytes) {
    auto parsed = Manifest::from_json(bytes);
    if (!parsed.ok()) return err(StorageError(std::move(parsed).error()));
    return std::move(parsed).value();
}

}  // namespace korvel::manifest_codec
