/*
 * Runs SQL over one libpq connection, preparing each distinct SQL text once per connection and
 * executing it by name. run decides whether to connect, try again or give up; attempt makes a
 * single try and drops the connection when the error means it is lost. A null conn_ thus tells the
 * next run to connect again, unless in_transaction_ is set: a new session would not contain the
 * transaction's earlier statements. Nothing here locks, so calls on one object must not overlap.
 */
#include "store/postgres_connection.h"

#include <libpq-fe.h>

#include <memory>
#include <thread>

#include "store/store.h"

namespace kx {
namespace {

constexpr auto kRetryPause = std::chrono::seconds(1);

// libpq ends its messages with a newline, which would otherwise land in the middle of a log line
// or error text.
std::string trimmed(const char* text) {
    std::string s = text != nullptr ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// SQLSTATE classes that mean the server or the path to it is gone, not a bad statement.
bool connection_lost(const PGresult* result, const PGconn* conn) {
    if (PQstatus(conn) != CONNECTION_OK) return true;
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    const std::string s = state != nullptr ? state : "";
    // The 57P codes are compared in full because class 57 also holds 57014, a canceled query,
    // after which the connection still works.
    return s.starts_with("08") || s == "57P01" || s == "57P02" || s == "57P03";
}

}  // namespace

std::string PostgresConnection::shown_address(const std::string& address) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(address.c_str(), &error);
    // libpq's message may quote the text it could not parse, password included: not shown.
    PQfreemem(error);
    if (options == nullptr) return "postgresql://(an address that cannot be read)";
    std::string user, host, port, dbname;
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        const std::string key = o->keyword;
        // An option the address does not set has a null value; it becomes empty here and is left
        // out of the result below.
        const std::string value = o->val != nullptr ? o->val : "";
        if (key == "user") user = value;
        if (key == "host") host = value;
        if (key == "port") port = value;
        if (key == "dbname") dbname = value;
    }
    PQconninfoFree(options);
    std::string out = "postgresql://";
    if (!user.empty()) out += user + "@";
    // An IPv6 host needs brackets to keep its colons apart from the port's: ::1 with port 5432 is
    // shown as [::1]:5432.
    out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (!port.empty()) out += ":" + port;
    if (!dbname.empty()) out += "/" + dbname;
    return out;
}

// address_ is declared before shown_ and so is initialized first; shown_ has to read the member,
// as the parameter has been moved from by then.
PostgresConnection::PostgresConnection(std::string address)
    : address_(std::move(address)), shown_(shown_address(address_)) {
    connect();
}

PostgresConnection::~PostgresConnection() { drop(); }

// Prepared statements live in the server's session, so their names are forgotten together with the
// connection. Calling this without a connection does no harm.
void PostgresConnection::drop() {
    if (conn_ != nullptr) PQfinish(conn_);
    conn_ = nullptr;
    statements_.clear();
}

void PostgresConnection::connect() {
    drop();
    // Set before the attempt, so that a failed one also starts the pause that run checks.
    last_attempt_ = std::chrono::steady_clock::now();
    // Defaults first: the address's own settings override them. Keepalives and a TCP timeout
    // notice a path that went silent within seconds rather than minutes.
    const char* keys[] = {"connect_timeout",
                          "keepalives_idle",
                          "keepalives_interval",
                          "keepalives_count",
                          "tcp_user_timeout",
                          "application_name",
                          "dbname",
                          nullptr};
    // Matched to the keys by position, both lists ending in a null. A silent idle path is given up
    // after about 5 + 3 * 2 = 11 seconds; data sent but not acknowledged, after 10000 ms.
    const char* values[] = {"3",    "5", "2", "3", "10000", "kestrix-server", address_.c_str(),
                            nullptr};
    conn_ = PQconnectdbParams(keys, values, /*expand_dbname=*/1);
    if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) {
        // The message belongs to the connection, so it is copied before drop frees it.
        const std::string why = conn_ != nullptr ? trimmed(PQerrorMessage(conn_)) : "out of memory";
        drop();
        throw StoreError(StoreError::Kind::Unavailable,
                         "cannot reach the database at " + shown_ + ": " + why);
    }
    // Messages from the server (notices) would go to standard error unasked.
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
}

std::vector<SqlRow> PostgresConnection::attempt(std::string_view sql,
                                                const std::vector<SqlValue>& params) {
    const std::string key(sql);
    auto it = statements_.find(key);
    if (it == statements_.end()) {
        // The map only grows until drop empties it, so its size gives an unused name: kx0, then
        // kx1. A failed prepare adds no entry, and its name is used for the next statement.
        const std::string name = "kx" + std::to_string(statements_.size());
        std::unique_ptr<PGresult, decltype(&PQclear)> prepared(
            PQprepare(conn_, name.c_str(), key.c_str(), 0, nullptr), &PQclear);
        if (PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) {
            if (connection_lost(prepared.get(), conn_)) {
                drop();
                throw StoreError(StoreError::Kind::Unavailable, "lost the database at " + shown_);
            }
            throw StoreError(StoreError::Kind::Failed,
                             "cannot prepare a statement in " + shown_ + ": " +
                                 trimmed(PQresultErrorMessage(prepared.get())));
        }
        it = statements_.emplace(key, name).first;
    }
    // Sized up front so the strings never move: values points into them until the statement has
    // run.
    std::vector<std::string> texts(params.size());
    // An entry that neither branch below fills stays null, which libpq sends as SQL NULL.
    std::vector<const char*> values(params.size(), nullptr);
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (const auto* n = std::get_if<std::int64_t>(&params[i])) {
            texts[i] = std::to_string(*n);
            values[i] = texts[i].c_str();
        } else if (const auto* s = std::get_if<std::string>(&params[i])) {
            // Points into the caller's params, which outlive the call, so no copy is needed.
            values[i] = s->c_str();
        }
    }
    std::unique_ptr<PGresult, decltype(&PQclear)> result(
        PQexecPrepared(conn_, it->second.c_str(), static_cast<int>(params.size()), values.data(),
                       nullptr, nullptr, 0),
        &PQclear);
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        if (connection_lost(result.get(), conn_)) {
            drop();
            throw StoreError(StoreError::Kind::Unavailable, "lost the database at " + shown_);
        }
        throw StoreError(StoreError::Kind::Failed, "a statement failed in " + shown_ + ": " +
                                                       trimmed(PQresultErrorMessage(result.get())));
    }
    std::vector<SqlRow> rows;
    const int n = PQntuples(result.get());
    const int columns = PQnfields(result.get());
    rows.reserve(static_cast<std::size_t>(n));
    for (int r = 0; r < n; ++r) {
        SqlRow row;
        for (int c = 0; c < columns; ++c) {
            // PQgetvalue returns an empty string for NULL as well, so only this test keeps the two
            // apart.
            if (PQgetisnull(result.get(), r, c)) {
                row.emplace_back();
            } else {
                row.emplace_back(
                    std::string(PQgetvalue(result.get(), r, c),
                                static_cast<std::size_t>(PQgetlength(result.get(), r, c))));
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<SqlRow> PostgresConnection::run(std::string_view sql,
                                            const std::vector<SqlValue>& params) {
    if (conn_ == nullptr) {
        if (in_transaction_)
            throw StoreError(StoreError::Kind::Unavailable, "lost the database at " + shown_);
        // Fails at once instead of making each caller wait for a connection attempt of its own.
        if (std::chrono::steady_clock::now() - last_attempt_ < kRetryPause) {
            throw StoreError(StoreError::Kind::Unavailable,
                             "the database at " + shown_ + " cannot be reached");
        }
        connect();
    }
    try {
        return attempt(sql, params);
    } catch (const StoreError& e) {
        // A connection that broke while idle (the database restarted) is made again once, at
        // once; within a transaction the whole transaction has to be tried again instead.
        if (e.kind != StoreError::Kind::Unavailable || in_transaction_) throw;
        // attempt has already dropped the broken connection and its statement names, so the second
        // try prepares the statement anew. If that fails too, the error goes to the caller.
        connect();
        return attempt(sql, params);
    }
}

void PostgresConnection::begin() {
    run("BEGIN", {});
    // Set only once BEGIN has succeeded, so BEGIN itself may still reconnect after an idle loss.
    in_transaction_ = true;
}

void PostgresConnection::commit() {
    in_transaction_ = false;
    run("COMMIT", {});
}

void PostgresConnection::rollback() noexcept {
    if (!in_transaction_) return;
    // Cleared even when the connection is gone, or run would refuse to reconnect from then on.
    in_transaction_ = false;
    // The server discards an open transaction when its session ends, so nothing is left to undo.
    if (conn_ == nullptr) return;
    // Sent directly rather than through run, which can throw, and this function must not.
    PGresult* r = PQexec(conn_, "ROLLBACK");
    PQclear(r);
}

}  // namespace kx
