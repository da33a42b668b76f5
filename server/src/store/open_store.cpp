/*
 * Picks the SQL backend from the form of the address and wraps its connection in the same
 * SqlStore, so callers deal with one Store type.
 */
#include "store/open_store.h"

#include "store/postgres_connection.h"
#include "store/sql_store.h"
#include "store/sqlite_connection.h"

namespace kx {

bool is_postgres_address(const std::string& database) {
    return database.starts_with("postgresql://") || database.starts_with("postgres://");
}

std::unique_ptr<Store> open_store(const std::string& database) {
    if (is_postgres_address(database)) {
        // The store is given the address without its password; only the connection receives the
        // full one.
        const std::string shown = PostgresConnection::shown_address(database);
        return std::make_unique<SqlStore>(std::make_unique<PostgresConnection>(database), shown);
    }
    return std::make_unique<SqlStore>(std::make_unique<SqliteConnection>(database), database);
}

std::unique_ptr<Store> open_memory_store() {
    return std::make_unique<SqlStore>(std::make_unique<SqliteConnection>(":memory:"), ":memory:");
}

std::string default_database_for(const std::filesystem::path& accounts) {
    const auto dir =
        accounts.has_parent_path() ? accounts.parent_path() : std::filesystem::path(".");
    // With data/accounts.json this gives data/kestrix.db, with a bare accounts.json ./kestrix.db.
    return (dir / "kestrix.db").string();
}

}  // namespace kx
