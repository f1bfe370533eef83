/*
 * Converts manifest pointers and bodies to and from JSON by delegating to the record types, and
 * turns their parse or encode errors into StorageError so that protocol code handles a single
 * error type.
 */
#include "storage/protocol/manifest_codec.h"

namespace korvel::manifest_codec {

std::string encode_pointer(const ManifestPointer& pointer) { return pointer.to_json(); }

StorageResult<ManifestPointer> decode_pointer(std::string_view bytes) {
    auto parsed = ManifestPointer::from_json(bytes);
    if (!parsed.ok()) return err(StorageError(std::move(parsed).error()));
    return std::move(parsed).value();
}

namespace {

// Shared by both encode_manifest overloads, which differ only in how the text is produced.
StorageResult<std::string> storage_result(Result<std::string, JsonError> text) {
    if (!text.ok()) return err(StorageError(std::move(text).error()));
    return std::move(text).value();
}

}  // namespace

StorageResult<std::string> encode_manifest(const Manifest& manifest) {
    return storage_result(manifest.to_json());
}

StorageResult<std::string> encode_manifest(const Manifest& manifest, WalListText& list_text,
                                           SstListText* ssts_text) {
    // The segment list's text is required here, while a null `ssts_text` means no kept table list
    // text is supplied.
    return storage_result(manifest.to_json(list_text, ssts_text));
}

StorageResult<Manifest> decode_manifest(std::string_view bytes) {
    auto parsed = Manifest::from_json(bytes);
    if (!parsed.ok()) return err(StorageError(std::move(parsed).error()));
    return std::move(parsed).value();
}

}  // namespace korvel::manifest_codec
