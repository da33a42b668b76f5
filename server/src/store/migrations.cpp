/*
 * Holds the SQL that builds the store's tables, written out once per dialect, and applies the
 * steps a database still lacks. migrate reads the highest recorded version, runs the newer steps
 * in list order and records each one, all inside a single transaction. A failing statement
 * therefore leaves the database at the version it had before the call.
 */
#include "store/migrations.h"

#include "store/store.h"

namespace kx {

// Versions must rise along the list, and the list must not be empty: migrate runs the steps in
// this order and takes the last one's version as the latest.
const std::vector<Migration>& migrations() {
    // The two lists of a step describe the same tables. They differ in the integer type because
    // PostgreSQL's INTEGER has 32 bits, while SQLite's holds 64.
    static const std::vector<Migration> steps = {
        {1,
         {
             "CREATE TABLE users (name TEXT PRIMARY KEY, display_name TEXT NOT NULL, "
             "password_hash TEXT NOT NULL, created INTEGER NOT NULL, last_sign_in INTEGER)",
             "CREATE TABLE sessions (digest TEXT PRIMARY KEY, user_name TEXT NOT NULL "
             "REFERENCES users(name) ON DELETE CASCADE, created INTEGER NOT NULL, "
             "serial INTEGER NOT NULL)",
             "CREATE INDEX sessions_by_user ON sessions (user_name, serial)",
             "CREATE TABLE counters (name TEXT PRIMARY KEY, value INTEGER NOT NULL)",
             "INSERT INTO counters (name, value) VALUES ('changes', 0), ('sessions', 0)",
             "CREATE TABLE imports (source TEXT PRIMARY KEY, imported INTEGER NOT NULL)",
         },
         {
             "CREATE TABLE users (name TEXT PRIMARY KEY, display_name TEXT NOT NULL, "
             "password_hash TEXT NOT NULL, created BIGINT NOT NULL, last_sign_in BIGINT)",
             "CREATE TABLE sessions (digest TEXT PRIMARY KEY, user_name TEXT NOT NULL "
             "REFERENCES users(name) ON DELETE CASCADE, created BIGINT NOT NULL, "
             "serial BIGINT NOT NULL)",
             "CREATE INDEX sessions_by_user ON sessions (user_name, serial)",
             "CREATE TABLE counters (name TEXT PRIMARY KEY, value BIGINT NOT NULL)",
             "INSERT INTO counters (name, value) VALUES ('changes', 0), ('sessions', 0)",
             "CREATE TABLE imports (source TEXT PRIMARY KEY, imported BIGINT NOT NULL)",
         }},
    };
    return steps;
}

void migrate(SqlConnection& db) {
    const bool pg = db.dialect() == SqlConnection::Dialect::Postgres;
    db.begin();
    try {
        // Servers starting together migrate one after the other; SQLite's BEGIN IMMEDIATE
        // already holds the only write lock.
        if (pg) db.run("SELECT pg_advisory_xact_lock(7311002233)", {});
        db.run("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)", {});
        const auto rows = db.run("SELECT max(version) FROM schema_version", {});
        // max() over an empty table still returns one row, holding NULL, so a new database counts
        // as version 0 and gets step 1.
        const int current = rows.empty() || !rows[0][0] ? 0 : std::stoi(*rows[0][0]);
        const int latest = migrations().back().version;
        if (current > latest) {
            throw StoreError(StoreError::Kind::Failed,
                             "the database has schema version " + std::to_string(current) +
                                 ", newer than this kestrix-server knows (" +
                                 std::to_string(latest) + "): update kestrix-server");
        }
        for (const Migration& m : migrations()) {
            if (m.version <= current) continue;
            // Order matters within a step too: sessions refers to users, and the counters rows
            // need their table.
            for (const char* sql : pg ? m.postgres : m.sqlite) db.run(sql, {});
            db.run("INSERT INTO schema_version (version) VALUES ($1)",
                   {static_cast<std::int64_t>(m.version)});
        }
        db.commit();
    } catch (...) {
        db.rollback();
        throw;
    }
}

}  // namespace kx
