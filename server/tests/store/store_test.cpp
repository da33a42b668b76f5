// The account store, the same cases against SQLite (a temporary file) and against a real
// PostgreSQL started for the test: accounts, sessions and their limits, the change counter that
// servers follow, migrations, writers at once, the one-time import, and the session cache of a
// server in front of it, with the database lost and back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "pg_cluster.h"
#include "store/migrations.h"
#include "store/open_store.h"
#include "store/postgres_connection.h"
#include "store/session_cache.h"
#include "store/sqlite_connection.h"

namespace kx {
namespace {

using test::PgCluster;

UserRecord user(const std::string& name, const std::string& display = "",
                const std::string& hash = "$argon2id$v=19$stand-in") {
    return {name, display.empty() ? name : display, hash, 0, std::nullopt};
}

std::string digest(int n) { return SessionCache::digest_hex("token-" + std::to_string(n)); }

class StoreTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (postgres()) {
            PgCluster* cluster = PgCluster::get();
            if (cluster == nullptr)
                GTEST_SKIP() << "PostgreSQL cases skipped: " << PgCluster::why();
            database_ = cluster->url();
            PostgresConnection admin(database_);  // each case starts from an empty database
            admin.run("DROP SCHEMA public CASCADE", {});
            admin.run("CREATE SCHEMA public", {});
        } else {
            char dir[] = "/tmp/kx-store-XXXXXX";
            ASSERT_NE(::mkdtemp(dir), nullptr);
            dir_ = dir;
            database_ = dir_ + "/kestrix.db";
        }
    }
    void TearDown() override {
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    bool postgres() const { return GetParam() == "postgres"; }
    std::unique_ptr<SqlConnection> connection() const {
        if (postgres()) return std::make_unique<PostgresConnection>(database_);
        return std::make_unique<SqliteConnection>(database_);
    }

    std::string dir_;
    std::string database_;
};

TEST_P(StoreTest, AccountsAreAddedListedRenamedAndRemovedWithoutTouchingOthers) {
    const auto store = open_store(database_);
    const std::int64_t changes = store->changes();
    AddResult first = store->add_users({user("carol", "Carol ★"), user("alice", "Alice")});
    EXPECT_EQ(first.added, (std::vector<std::string>{"carol", "alice"}));
    const AddResult again = store->add_users({user("alice", "Other", "$other"), user("bob")});
    EXPECT_EQ(again.added, std::vector<std::string>{"bob"});
    EXPECT_EQ(again.existing, std::vector<std::string>{"alice"});
    EXPECT_EQ(store->changes(), changes) << "adding ends nothing";

    const auto users = store->users();
    ASSERT_EQ(users.size(), 3u);
    EXPECT_EQ(users[0].name, "alice");
    EXPECT_EQ(users[0].display_name, "Alice") << "an existing name is left as it was";
    EXPECT_EQ(users[0].password_hash, "$argon2id$v=19$stand-in");
    EXPECT_GT(users[0].created, 1'600'000'000);
    EXPECT_FALSE(users[0].last_sign_in);
    EXPECT_EQ(users[2].display_name, "Carol ★");
    EXPECT_EQ(store->user_count(), 3u);

    EXPECT_TRUE(store->set_display_name("bob", "Robert"));
    EXPECT_EQ(store->find_user("bob")->display_name, "Robert");
    EXPECT_GT(store->changes(), changes) << "a new display name reaches the servers' caches";
    EXPECT_FALSE(store->set_display_name("nobody", "X"));
    EXPECT_FALSE(store->set_password("nobody", "$x"));
    EXPECT_FALSE(store->remove_user("nobody"));
    EXPECT_TRUE(store->remove_user("bob"));
    EXPECT_FALSE(store->find_user("bob"));
    EXPECT_EQ(store->user_count(), 2u);
    // Names are bound, never spliced into the statement.
    EXPECT_EQ(store->add_users({user("x'); DROP TABLE users; --")}).added.size(), 1u);
    EXPECT_EQ(store->user_count(), 3u);
}

TEST_P(StoreTest, SessionsEndBySigningOutRemovalOrNewPasswordAndOutliveAReopen) {
    {
        const auto store = open_store(database_);
        store->add_users({user("alice", "Alice"), user("bob"), user("carol")});
        for (int i = 0; i < 6; ++i)
            store->add_session(digest(i), i < 2 ? "alice" : i < 4 ? "bob" : "carol");
        EXPECT_TRUE(store->find_user("alice")->last_sign_in);
    }
    const auto store = open_store(database_);  // a restart
    const auto owner = store->session(digest(0));
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->user, "alice");
    EXPECT_EQ(owner->display_name, "Alice");
    EXPECT_FALSE(store->session(SessionCache::digest_hex("never issued")));

    std::int64_t changes = store->changes();
    const auto first = store->end_session(digest(0));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->user, "alice");
    EXPECT_FALSE(first->last);
    EXPECT_FALSE(store->end_session(digest(0))) << "once only";
    const auto second = store->end_session(digest(1));
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->last);
    EXPECT_FALSE(store->has_session("alice"));
    EXPECT_GT(store->changes(), changes);

    changes = store->changes();
    EXPECT_TRUE(store->set_password("bob", "$new"));
    EXPECT_FALSE(store->session(digest(2)));
    EXPECT_FALSE(store->session(digest(3)));
    EXPECT_EQ(store->find_user("bob")->password_hash, "$new");
    EXPECT_GT(store->changes(), changes);

    changes = store->changes();
    EXPECT_TRUE(store->remove_user("carol"));
    EXPECT_FALSE(store->session(digest(4)));
    EXPECT_FALSE(store->has_session("carol"));
    EXPECT_GT(store->changes(), changes);
}

TEST_P(StoreTest, BeyondTheCapTheOldestSessionEnds) {
    const auto store = open_store(database_);
    store->add_users({user("bob")});
    const int n = Store::kMaxSessionsPerUser + 1;
    const std::int64_t changes = store->changes();
    for (int i = 0; i < n; ++i) store->add_session(digest(i), "bob");
    EXPECT_FALSE(store->session(digest(0)));
    for (int i = 1; i < n; ++i) EXPECT_TRUE(store->session(digest(i))) << i;
    EXPECT_GT(store->changes(), changes) << "the ended session must reach the caches too";
}

TEST_P(StoreTest, MigrationsApplyOnceAndANewerDatabaseIsRefused) {
    open_store(database_);
    open_store(database_);  // nothing left to apply
    auto db = connection();
    const auto versions = db->run("SELECT version FROM schema_version", {});
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(versions[0][0], std::to_string(migrations().back().version));
    db->run("INSERT INTO schema_version (version) VALUES ($1)", {std::int64_t{999}});
    try {
        open_store(database_);
        FAIL() << "a database from a newer version was opened";
    } catch (const StoreError& e) {
        EXPECT_NE(std::string(e.what()).find("update kestrix-server"), std::string::npos)
            << e.what();
    }
}

TEST_P(StoreTest, WritersAtOnceLoseNothing) {
    open_store(database_)->add_users({user("shared")});
    constexpr int kWriters = 4, kEach = 15;
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            try {
                const auto store = open_store(database_);  // a connection of its own
                for (int i = 0; i < kEach; ++i) {
                    const int n = w * kEach + i;
                    store->add_users({user("u" + std::to_string(n))});
                    store->add_session(digest(n), "shared");
                    if (i % 3 == 0) store->set_display_name("shared", "S" + std::to_string(n));
                }
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
                ++failures;
            }
        });
    }
    for (auto& t : writers) t.join();
    ASSERT_EQ(failures, 0);
    const auto store = open_store(database_);
    EXPECT_EQ(store->user_count(), static_cast<std::size_t>(kWriters * kEach + 1));
    // 60 sessions of one user from four writers: under the cap, so every one is kept.
    for (int n = 0; n < kWriters * kEach; ++n) EXPECT_TRUE(store->session(digest(n))) << n;
}

TEST_P(StoreTest, AnImportHappensOncePerSourceAndKeepsExistingNames) {
    const auto store = open_store(database_);
    store->add_users({user("alice", "Alice in the store")});
    EXPECT_FALSE(store->imported("host:/a.json"));
    const auto first = store->import_once("host:/a.json", {user("alice", "A"), user("bob", "B")});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->added, std::vector<std::string>{"bob"});
    EXPECT_EQ(first->existing, std::vector<std::string>{"alice"});
    EXPECT_TRUE(store->imported("host:/a.json"));
    EXPECT_FALSE(store->import_once("host:/a.json", {user("carol")}));
    EXPECT_FALSE(store->find_user("carol"));
    EXPECT_TRUE(store->import_once("other:/a.json", {user("carol")}));
    EXPECT_EQ(store->find_user("alice")->display_name, "Alice in the store");
}

// Two servers in front of one store: what one does, the other sees after its refresh.
TEST_P(StoreTest, CachesOfTwoServersFollowEachOther) {
    const auto store_a = open_store(database_);
    const auto store_b = open_store(database_);
    store_a->add_users({user("alice", "Alice"), user("bob", "Bob")});
    SessionCache a(*store_a), b(*store_b);
    EXPECT_TRUE(b.refresh().empty());

    const std::string alice = a.issue({"alice", "Alice"});
    const std::string alice2 = a.issue({"alice", "Alice"});
    const std::string bob = b.issue({"bob", "Bob"});
    EXPECT_EQ(alice.size(), 64u);
    EXPECT_EQ(b.find(alice).found, SessionCache::Found::Yes) << "signed in on the other server";
    EXPECT_EQ(b.find("0123").found, SessionCache::Found::No);
    EXPECT_TRUE(b.signed_in("alice"));

    store_b->set_display_name("alice", "Alice B.");
    EXPECT_TRUE(a.refresh().empty());
    EXPECT_EQ(a.display_name("alice"), "Alice B.");

    b.end(alice);  // signs out on B: A drops that session, alice still holds another
    EXPECT_TRUE(a.refresh().empty());
    EXPECT_EQ(a.find(alice).found, SessionCache::Found::No);
    EXPECT_EQ(a.find(alice2).found, SessionCache::Found::Yes);
    EXPECT_EQ(b.find(alice2).found, SessionCache::Found::Yes);

    store_b->remove_user("alice");  // the CLI, say
    EXPECT_EQ(a.refresh(), std::vector<std::string>{"alice"});
    EXPECT_EQ(b.refresh(), std::vector<std::string>{"alice"});
    EXPECT_FALSE(a.signed_in("alice"));
    EXPECT_EQ(a.find(alice2).found, SessionCache::Found::No);
    EXPECT_EQ(a.find(bob).found, SessionCache::Found::Yes);
    EXPECT_TRUE(a.refresh().empty()) << "reported once";
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

TEST(PostgresStore, LostDatabaseKeepsCachedSessionsAndReconnectsByItself) {
    PgCluster* cluster = PgCluster::get();
    if (cluster == nullptr) GTEST_SKIP() << PgCluster::why();
    const auto store = open_store(cluster->url());
    store->add_users({user("lost-alice"), user("lost-bob")});
    SessionCache cache(*store), other(*store);
    const std::string cached = cache.issue({"lost-alice", "lost-alice"});
    const std::string uncached = other.issue({"lost-bob", "lost-bob"});
    cache.refresh();

    cluster->stop();
    EXPECT_EQ(cache.find(cached).found, SessionCache::Found::Yes) << "signed in: carries on";
    EXPECT_EQ(cache.find(uncached).found, SessionCache::Found::StoreUnavailable);
    EXPECT_THROW(cache.refresh(), StoreError);
    EXPECT_THROW(store->find_user("lost-alice"), StoreError);
    EXPECT_TRUE(cache.signed_in("lost-alice")) << "a failed refresh ends nobody";

    cluster->start();
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // past the retry pause
    EXPECT_TRUE(store->find_user("lost-alice"));
    EXPECT_EQ(cache.find(uncached).found, SessionCache::Found::Yes);
    EXPECT_TRUE(cache.refresh().empty());
}

TEST(PostgresStore, AnUnreachableDatabaseIsNamedWithoutItsPassword) {
    const std::pair<std::string, std::string> cases[] = {
        {"postgresql://kx:s3cr3t-pw@127.0.0.1:1/kestrix", "postgresql://kx@127.0.0.1:1/kestrix"},
        {"postgres://kx:s3cr3t-pw@[::1]:1/kestrix?connect_timeout=2",
         "postgresql://kx@[::1]:1/kestrix"},
        {"postgresql://kx@localhost:1/kestrix?password=s3cr3t-pw",
         "postgresql://kx@localhost:1/kestrix"},
    };
    for (const auto& [url, shown] : cases) {
        EXPECT_EQ(PostgresConnection::shown_address(url), shown);
        try {
            open_store(url);
            ADD_FAILURE() << shown << " was reached";
        } catch (const StoreError& e) {
            const std::string message = e.what();
            EXPECT_EQ(e.kind, StoreError::Kind::Unavailable);
            EXPECT_NE(message.find(shown), std::string::npos) << message;
            EXPECT_EQ(message.find("s3cr3t"), std::string::npos) << message;
        }
    }
    EXPECT_EQ(
        PostgresConnection::shown_address("postgresql://kx:s3cr3t@host:5432:x/db").find("s3cr3t"),
        std::string::npos);
}

}  // namespace
}  // namespace kx
