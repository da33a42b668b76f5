// SQLite: one database file in WAL mode, so readers never wait for the one writer, and a
// writer waits up to busy_timeout for another (a CLI run, another server on the same file).
#pragma once

#include <filesystem>
#include <string>
#include <unordered_map>

#include "store/sql_connection.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kx {

class SqliteConnection final : public SqlConnection {
public:
    // Creates the file (mode 0600, owned as file_owner.h says) and its directory when missing.
    // ":memory:" opens a private database that lives as long as the object. Throws StoreError.
    explicit SqliteConnection(const std::filesystem::path& file);
    ~SqliteConnection() override;
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    Dialect dialect() const override { return Dialect::Sqlite; }
    std::vector<SqlRow> run(std::string_view sql, const std::vector<SqlValue>& params) override;
    void begin() override;
    void commit() override;
    void rollback() noexcept override;

private:
    sqlite3_stmt* prepare(std::string_view sql);
    void exec(const char* sql);
    [[noreturn]] void fail(const std::string& what) const;

    std::string file_;
    sqlite3* db_ = nullptr;
    std::unordered_map<std::string, sqlite3_stmt*> statements_;
};

}  // namespace kx
