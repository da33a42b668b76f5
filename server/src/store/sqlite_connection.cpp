#include "store/sqlite_connection.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/accounts.h"
#include "core/file_owner.h"
#include "store/store.h"

namespace kx {
namespace {

constexpr int kBusyTimeoutMs = 10'000;

// $1, $2 ... become ?1, ?2 ..., SQLite's numbered parameters.
std::string sqlite_placeholders(std::string_view sql) {
    std::string out(sql);
    // Comparing i + 1 keeps the look ahead inside the string and also copes with an empty one.
    // Only the sign is replaced, so $12 becomes ?12. The SQL is not parsed: a $ before a digit
    // inside a quoted literal would change too.
    for (std::size_t i = 0; i + 1 < out.size(); ++i) {
        if (out[i] == '$' && out[i + 1] >= '0' && out[i + 1] <= '9') out[i] = '?';
    }
    return out;
}

// A new database file is created here, not by SQLite, so that it gets mode 0600 and, when root
// creates it, the owner of its directory (SQLite gives its -wal and -shm files the database
// file's owner and mode).
void create_database_file(const std::filesystem::path& file) {
    create_accounts_directory(file);
    const auto owner = owner_to_keep(file);
    // O_EXCL settles the race with another process that creates the file after the caller's check:
    // EEXIST then means the file is there, and it is used as it is.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return;
        throw StoreError(StoreError::Kind::Failed,
                         "cannot create " + file.string() + ": " + std::strerror(errno));
    }
    const bool given = give_to(fd, owner);
    // Kept at once, because close() may overwrite errno before the message is built.
    const int err = errno;
    ::close(fd);
    if (!given) {
        throw StoreError(
            StoreError::Kind::Failed,
            "cannot give " + file.string() + " to its directory's owner: " + std::strerror(err));
    }
}

}  // namespace

SqliteConnection::SqliteConnection(const std::filesystem::path& file) : file_(file.string()) {
    const bool memory = file_ == ":memory:";
    if (!memory) {
        std::error_code ec;
        // An error from exists() counts as a missing file, so the steps that follow meet the
        // problem and report it.
        if (!std::filesystem::exists(file, ec)) {
            try {
                create_database_file(file);
            } catch (const AccountsError& e) {
                throw StoreError(StoreError::Kind::Failed, e.what());
            }
        }
    }
    // Without SQLITE_OPEN_CREATE, SQLite fails on a missing file instead of making one with its
    // own mode.
    const int rc =
        sqlite3_open_v2(file_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open can still leave a handle. It holds the error text, so the text is copied
        // before the handle is closed; closing a null one does nothing.
        const std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        db_ = nullptr;
        throw StoreError(StoreError::Kind::Failed, "cannot open " + file_ + ": " + why);
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    try {
        if (!memory) exec("PRAGMA journal_mode=WAL");
        // In WAL mode NORMAL loses no committed data on a crash of the process, only possibly
        // the last transactions on a power loss.
        exec("PRAGMA synchronous=NORMAL");
        exec("PRAGMA foreign_keys=ON");
    } catch (...) {
        // The destructor does not run when a constructor throws, so the handle is closed here.
        sqlite3_close(db_);
        throw;
    }
}

SqliteConnection::~SqliteConnection() {
    // Statements go first: sqlite3_close() refuses to close a handle that still has some.
    for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
    sqlite3_close(db_);
}

void SqliteConnection::fail(const std::string& what) const {
    const int code = sqlite3_errcode(db_);
    const auto kind = StoreError::Kind::Failed;
    // Extended codes keep the primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
    // 0xFF is 5, SQLITE_BUSY.
    if ((code & 0xFF) == SQLITE_BUSY || (code & 0xFF) == SQLITE_LOCKED) {
        throw StoreError(kind, file_ + " stayed busy (another writer) for " +
                                   std::to_string(kBusyTimeoutMs / 1000) + " s");
    }
    throw StoreError(kind, what + " in " + file_ + ": " + sqlite3_errmsg(db_));
}

void SqliteConnection::exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string why = error != nullptr ? error : "unknown error";
        sqlite3_free(error);
        throw StoreError(StoreError::Kind::Failed,
                         std::string(sql) + " failed in " + file_ + ": " + why);
    }
}

sqlite3_stmt* SqliteConnection::prepare(std::string_view sql) {
    // Keyed by the text as the caller wrote it, so a hit also skips the placeholder rewriting. A
    // statement that fails to compile is not stored.
    const std::string key(sql);
    if (const auto it = statements_.find(key); it != statements_.end()) return it->second;
    const std::string text = sqlite_placeholders(sql);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, text.c_str(), static_cast<int>(text.size()),
                           SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
        fail("cannot prepare a statement");
    }
    statements_.emplace(key, stmt);
    return stmt;
}

std::vector<SqlRow> SqliteConnection::run(std::string_view sql,
                                          const std::vector<SqlValue>& params) {
    sqlite3_stmt* stmt = prepare(sql);
    // Statements are reused, so each run must end with a reset, on a throw as well as on a return.
    // One left half-way could keep its lock on the database, and old bindings would carry over
    // into the next run.
    struct Reset {
        sqlite3_stmt* s;
        ~Reset() {
            sqlite3_reset(s);
            sqlite3_clear_bindings(s);
        }
    } reset{stmt};
    for (std::size_t i = 0; i < params.size(); ++i) {
        const int index = static_cast<int>(i + 1);
        int rc = SQLITE_OK;
        if (const auto* n = std::get_if<std::int64_t>(&params[i])) {
            rc = sqlite3_bind_int64(stmt, index, *n);
        } else if (const auto* s = std::get_if<std::string>(&params[i])) {
            // SQLITE_TRANSIENT makes SQLite take its own copy, so the text need not outlive this
            // call.
            rc = sqlite3_bind_text(stmt, index, s->data(), static_cast<int>(s->size()),
                                   SQLITE_TRANSIENT);
        } else {
            rc = sqlite3_bind_null(stmt, index);
        }
        if (rc != SQLITE_OK) fail("cannot bind a parameter");
    }
    std::vector<SqlRow> rows;
    for (;;) {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) fail("a statement failed");
        SqlRow row;
        const int columns = sqlite3_column_count(stmt);
        for (int c = 0; c < columns; ++c) {
            // The type is asked before sqlite3_column_text(), which may convert the value. An
            // integer 42 comes back as "42". The byte count is read after the conversion, so it is
            // the length of that text.
            if (sqlite3_column_type(stmt, c) == SQLITE_NULL) {
                row.emplace_back();
            } else {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
                row.emplace_back(
                    std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, c))));
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

void SqliteConnection::begin() { run("BEGIN IMMEDIATE", {}); }
void SqliteConnection::commit() { run("COMMIT", {}); }
void SqliteConnection::rollback() noexcept {
    // SQLite ends the transaction by itself on some errors, and a ROLLBACK would then fail;
    // autocommit is 0 only while one is open. sqlite3_exec() is called directly because run() can
    // throw, which would end the program in a noexcept method.
    if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace kx
