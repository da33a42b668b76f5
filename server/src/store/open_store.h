// Opens the store named by --database: a postgresql:// (or postgres://) URL, else the path of
// a SQLite file.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "store/store.h"

namespace kx {

bool is_postgres_address(const std::string& database);

// Connects (or opens the file) and applies the migrations. Throws StoreError; its message names
// the database, a URL without its password.
std::unique_ptr<Store> open_store(const std::string& database);

// SQLite in memory, private to the object (tests, benchmarks).
std::unique_ptr<Store> open_memory_store();

// The default --database: kestrix.db in the directory of the accounts file.
std::string default_database_for(const std::filesystem::path& accounts);

}  // namespace kx
