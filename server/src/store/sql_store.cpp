/*
 * Carries out the account and session operations as SQL on a single connection. The public methods
 * that run SQL hold mutex_ from start to end, and the private helpers expect it to be held
 * already. Writes go through transaction(), which commits when its body returns and rolls back
 * when it throws. Where a write ends sessions or renames a user, count_change() runs in the same
 * transaction, so another server sees the new counter together with the change itself.
 */
#include "store/sql_store.h"

#include <chrono>

#include "store/migrations.h"

namespace kx {
namespace {

std::int64_t unix_seconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// NULL reads as 0. Where the difference matters the caller tests for NULL first, as user_from()
// does for last_sign_in, so that "has not signed in" stays an empty optional.
std::int64_t number(const std::optional<std::string>& text) { return text ? std::stoll(*text) : 0; }

UserRecord user_from(const SqlRow& row) {
    UserRecord u{row[0].value_or(""), row[1].value_or(""), row[2].value_or(""), number(row[3]),
                 std::nullopt};
    if (row[4]) u.last_sign_in = number(row[4]);
    return u;
}

// user_from() reads these by position, 0 to 4, so a change of order here needs the same change
// there.
constexpr const char* kUserColumns = "name, display_name, password_hash, created, last_sign_in";

}  // namespace

SqlStore::SqlStore(std::unique_ptr<SqlConnection> db, std::string where)
    : db_(std::move(db)), where_(std::move(where)) {
    // Runs without the lock, since no other thread can have the object before its constructor
    // ends.
    migrate(*db_);
}

// The return type is deduced from the body, so this definition has to stand above the methods that
// call it. It must not be nested: the body uses helpers such as insert_users(), not other public
// methods, which would also lock mutex_ a second time.
template <typename F>
auto SqlStore::transaction(F&& body) {
    // Outside the try block: when begin() itself fails, there is no transaction to roll back.
    db_->begin();
    try {
        // A void result cannot be held in a variable while the commit runs, so the two kinds of
        // body need separate branches. In both, a commit that throws reaches the rollback and the
        // caller gets no result.
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            db_->commit();
        } else {
            auto out = body();
            db_->commit();
            return out;
        }
    } catch (...) {
        db_->rollback();
        throw;
    }
}

void SqlStore::count_change() {
    // The database does the addition, so two servers counting at the same time both have their
    // step counted.
    db_->run("UPDATE counters SET value = value + 1 WHERE name = 'changes'", {});
}

std::optional<UserRecord> SqlStore::find_user(std::string_view name) {
    std::lock_guard lock(mutex_);
    const auto rows = db_->run(
        std::string("SELECT ") + kUserColumns + " FROM users WHERE name = $1", {std::string(name)});
    if (rows.empty()) return std::nullopt;
    return user_from(rows[0]);
}

std::vector<UserRecord> SqlStore::users() {
    std::lock_guard lock(mutex_);
    std::vector<UserRecord> out;
    for (const SqlRow& row :
         db_->run(std::string("SELECT ") + kUserColumns + " FROM users ORDER BY name", {})) {
        out.push_back(user_from(row));
    }
    return out;
}

std::size_t SqlStore::user_count() {
    std::lock_guard lock(mutex_);
    const auto rows = db_->run("SELECT count(*) FROM users", {});
    return static_cast<std::size_t>(number(rows.at(0).at(0)));
}

// RETURNING gives a row only for a name that was really inserted, and that sorts the names into
// added and existing. A name listed twice is added the first time and reported as existing the
// second, with the first record kept. A created time of 0 is replaced by the current time, taken
// once for the whole list.
AddResult SqlStore::insert_users(const std::vector<UserRecord>& users) {
    AddResult out;
    const std::int64_t now = unix_seconds();
    for (const UserRecord& u : users) {
        const auto rows = db_->run(
            "INSERT INTO users (name, display_name, password_hash, created) VALUES ($1, $2, $3, "
            "$4) ON CONFLICT (name) DO NOTHING RETURNING name",
            {u.name, u.display_name, u.password_hash, u.created != 0 ? u.created : now});
        (rows.empty() ? out.existing : out.added).push_back(u.name);
    }
    return out;
}

AddResult SqlStore::add_users(const std::vector<UserRecord>& users) {
    std::lock_guard lock(mutex_);
    return transaction([&] { return insert_users(users); });
}

std::optional<AddResult> SqlStore::import_once(const std::string& source,
                                               const std::vector<UserRecord>& users) {
    std::lock_guard lock(mutex_);
    return transaction([&]() -> std::optional<AddResult> {
        // Inserting the source claims it: of two servers importing the same one, the second gets
        // no row and returns nothing. The claim shares the transaction with the users, so when
        // adding them fails it is rolled back too and the import can be tried again.
        const auto claimed = db_->run(
            "INSERT INTO imports (source, imported) VALUES ($1, $2) ON CONFLICT (source) DO "
            "NOTHING RETURNING source",
            {source, unix_seconds()});
        if (claimed.empty()) return std::nullopt;
        return insert_users(users);
    });
}

bool SqlStore::imported(const std::string& source) {
    std::lock_guard lock(mutex_);
    return !db_->run("SELECT 1 FROM imports WHERE source = $1", {source}).empty();
}

bool SqlStore::remove_user(std::string_view name) {
    std::lock_guard lock(mutex_);
    return transaction([&] {
        // Sessions go before the user they name. For an unknown name the user's DELETE returns no
        // row and the counter stays where it is.
        db_->run("DELETE FROM sessions WHERE user_name = $1", {std::string(name)});
        const bool removed =
            !db_->run("DELETE FROM users WHERE name = $1 RETURNING name", {std::string(name)})
                 .empty();
        if (removed) count_change();
        return removed;
    });
}

bool SqlStore::set_display_name(std::string_view name, std::string_view display_name) {
    std::lock_guard lock(mutex_);
    return transaction([&] {
        const bool changed = !db_->run(
                                     "UPDATE users SET display_name = $2 WHERE name = $1 "
                                     "RETURNING name",
                                     {std::string(name), std::string(display_name)})
                                  .empty();
        if (changed) count_change();
        return changed;
    });
}

bool SqlStore::set_password(std::string_view name, std::string_view password_hash) {
    std::lock_guard lock(mutex_);
    return transaction([&] {
        const bool changed = !db_->run(
                                     "UPDATE users SET password_hash = $2 WHERE name = $1 "
                                     "RETURNING name",
                                     {std::string(name), std::string(password_hash)})
                                  .empty();
        if (!changed) return false;
        // In the same transaction as the new hash, so there is no moment when the new password
        // holds and sessions opened under the old one remain.
        db_->run("DELETE FROM sessions WHERE user_name = $1", {std::string(name)});
        count_change();
        return true;
    });
}

void SqlStore::add_session(const std::string& digest, const std::string& user) {
    std::lock_guard lock(mutex_);
    transaction([&] {
        // The created time has whole seconds only, so it cannot order two sign-ins within one
        // second; this serial can.
        const auto serial = db_->run(
            "UPDATE counters SET value = value + 1 WHERE name = 'sessions' RETURNING value", {});
        const std::int64_t now = unix_seconds();
        db_->run(
            "INSERT INTO sessions (digest, user_name, created, serial) VALUES ($1, $2, $3, $4)",
            {digest, user, now, number(serial.at(0).at(0))});
        db_->run("UPDATE users SET last_sign_in = $2 WHERE name = $1", {user, now});
        // Repeated sign-ins stay bounded: the oldest sessions beyond the limit end.
        const auto dropped = db_->run(
            "DELETE FROM sessions WHERE digest IN (SELECT digest FROM sessions WHERE user_name = "
            "$1 ORDER BY serial DESC LIMIT 1000000 OFFSET $2) RETURNING digest",
            {user, static_cast<std::int64_t>(kMaxSessionsPerUser)});
        if (!dropped.empty()) count_change();
    });
}

std::optional<SessionOwner> SqlStore::session(const std::string& digest) {
    std::lock_guard lock(mutex_);
    // The display name is read from users through the join, not kept with the session, so a cache
    // that asks again after a rename gets the new one.
    const auto rows = db_->run(
        "SELECT s.user_name, u.display_name FROM sessions s JOIN users u ON u.name = s.user_name "
        "WHERE s.digest = $1",
        {digest});
    if (rows.empty()) return std::nullopt;
    return SessionOwner{rows[0][0].value_or(""), rows[0][1].value_or("")};
}

std::optional<SessionEnd> SqlStore::end_session(const std::string& digest) {
    std::lock_guard lock(mutex_);
    return transaction([&]() -> std::optional<SessionEnd> {
        const auto rows =
            db_->run("DELETE FROM sessions WHERE digest = $1 RETURNING user_name", {digest});
        if (rows.empty()) return std::nullopt;
        SessionEnd end{rows[0][0].value_or(""), false};
        // Asked after the DELETE and inside the transaction, so the ended session is not counted.
        // Ending the same digest twice returns above, without a second step of the counter.
        end.last =
            db_->run("SELECT 1 FROM sessions WHERE user_name = $1 LIMIT 1", {end.user}).empty();
        count_change();
        return end;
    });
}

bool SqlStore::has_session(std::string_view user) {
    std::lock_guard lock(mutex_);
    return !db_->run("SELECT 1 FROM sessions WHERE user_name = $1 LIMIT 1", {std::string(user)})
                .empty();
}

std::int64_t SqlStore::changes() {
    std::lock_guard lock(mutex_);
    return number(db_->run("SELECT value FROM counters WHERE name = 'changes'", {}).at(0).at(0));
}

}  // namespace kx
