// PostgreSQL through libpq. A lost connection is made again by the next call, at most once a
// second, so that while the database is away calls fail at once (StoreError Unavailable)
// instead of each waiting for a connection attempt.
#pragma once

#include <chrono>
#include <string>
#include <unordered_map>

#include "store/sql_connection.h"

struct pg_conn;

namespace kx {

class PostgresConnection final : public SqlConnection {
public:
    // `address`: a postgresql:// URL. Connects at once; throws StoreError (Unavailable) naming
    // the address without its password.
    explicit PostgresConnection(std::string address);
    ~PostgresConnection() override;
    PostgresConnection(const PostgresConnection&) = delete;
    PostgresConnection& operator=(const PostgresConnection&) = delete;

    // The address as messages show it: user, host, port and database, never the password.
    static std::string shown_address(const std::string& address);

    Dialect dialect() const override { return Dialect::Postgres; }
    std::vector<SqlRow> run(std::string_view sql, const std::vector<SqlValue>& params) override;
    void begin() override;
    void commit() override;
    void rollback() noexcept override;

private:
    void connect();
    void drop();
    std::vector<SqlRow> attempt(std::string_view sql, const std::vector<SqlValue>& params);

    std::string address_;
    std::string shown_;
    pg_conn* conn_ = nullptr;
    std::unordered_map<std::string, std::string> statements_;  // SQL -> prepared name
    std::chrono::steady_clock::time_point last_attempt_{};
    bool in_transaction_ = false;
};

}  // namespace kx
