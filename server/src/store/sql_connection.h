// One connection to a SQL database, as the store uses it: prepared statements with bound
// parameters only, written once with PostgreSQL's $1, $2 ... placeholders. Not thread-safe: the
// store serialises its calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kx {

using SqlValue = std::variant<std::monostate, std::int64_t, std::string>;  // NULL, integer, text
using SqlRow = std::vector<std::optional<std::string>>;                    // NULL, or as text

class SqlConnection {
public:
    enum class Dialect { Sqlite, Postgres };

    virtual ~SqlConnection() = default;
    virtual Dialect dialect() const = 0;
    // Runs one statement; throws StoreError. Statements are prepared once and kept.
    virtual std::vector<SqlRow> run(std::string_view sql, const std::vector<SqlValue>& params) = 0;
    // A transaction that writes: in SQLite it takes the write lock at once (BEGIN IMMEDIATE), so
    // two writers wait in turn (busy_timeout) rather than fail half-way.
    virtual void begin() = 0;
    virtual void commit() = 0;
    virtual void rollback() noexcept = 0;
};

}  // namespace kx
