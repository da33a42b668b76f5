// The accounts file of earlier versions, taken into the store once: every user keeps their
// password hash, a name the store already has is left alone, and the file itself is only read,
// never changed, so it stays as a backup.
#pragma once

#include <filesystem>
#include <optional>

#include "store/store.h"

namespace kx {

// Nothing when there is no file, or this file (by host and path) was imported before. Throws
// AccountsError for a file that cannot be read or parsed (nothing is imported then), and
// StoreError.
std::optional<AddResult> import_accounts_file(Store& store, const std::filesystem::path& file);

}  // namespace kx
