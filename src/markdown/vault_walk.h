// Finding the notes of a vault: a depth-first walk that reads every ".md" and ".markdown" file
// whole. Symbolic links are followed only to targets inside the vault, only regular files are
// read, and a directory already on the walk's path is not entered again, so a vault cannot
// pull outside files into the graph or make the walk run for ever. A note larger than
// kMaxNoteBytes fails the walk before it is read.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"

namespace korvel::markdown {

struct VaultFile {
    std::string path;     // relative to the root, '/' separators, extension included
    std::string content;  // the whole file, valid UTF-8, otherwise untouched
};

struct WalkError {
    // "reading {path}" or "listing {directory}" for a file or directory inside the vault; the
    // error text itself when the vault's own directory cannot be opened.
    std::string message;
    std::string cause;  // the I/O error behind "reading" and "listing", empty otherwise
    // A note over kMaxNoteBytes: `message` names it and its size.
    bool note_too_large = false;
};

// Appends the notes under `dir` to `files`, in listing order, sub-directories where they are
// listed. `root` is the vault root the relative paths start from. Directories whose name starts
// with '.' and "_templates" are skipped. On failure the records appended so far stay.
Result<void, WalkError> walk_vault_dir(const std::filesystem::path& dir,
                                       const std::filesystem::path& root,
                                       std::vector<VaultFile>& files);

}  // namespace korvel::markdown
