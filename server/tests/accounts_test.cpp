#include "core/accounts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kx {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class AccountsFile : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kx-accounts-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        file_ = dir_ / "sub" / "accounts.json";
    }
    void TearDown() override { fs::remove_all(dir_); }

    static const std::string& alice_hash() {
        static const std::string h = hash_password("pw of alice");
        return h;
    }

    fs::path dir_;
    fs::path file_;
};

TEST_F(AccountsFile, RoundTripKeepsNamesAndPasswordsButNeverThePasswordItself) {
    AccountStore store;
    store.put({"alice", "Alice <b>&amp; \"Co\"", alice_hash()});
    store.put({"bob", "Bøb ★", hash_password("bob's")});
    store.save(file_);

    const std::string text = read_all(file_);
    EXPECT_EQ(text.find("pw of alice"), std::string::npos);
    EXPECT_NE(text.find("$argon2id$"), std::string::npos);

    const AccountStore back = AccountStore::load(file_);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back.find("alice")->display_name, "Alice <b>&amp; \"Co\"");
    EXPECT_EQ(back.find("bob")->display_name, "Bøb ★");
    EXPECT_TRUE(back.verify("alice", "pw of alice"));
    EXPECT_FALSE(back.verify("alice", "pw of alicE"));
    EXPECT_FALSE(back.verify("alice", ""));
    EXPECT_TRUE(back.verify("bob", "bob's"));
    EXPECT_FALSE(back.verify("carol", "pw of alice"));
}

TEST_F(AccountsFile, SaveReplacesTheFileAtomicallyWithOwnerOnlyMode) {
    AccountStore one;
    one.put({"alice", "Alice", alice_hash()});
    one.save(file_);
    const std::string before = read_all(file_);

    // A reader that opened the old file keeps reading it whole while the new one replaces it.
    std::ifstream reader(file_, std::ios::binary);
    struct stat old_stat {};
    ASSERT_EQ(::stat(file_.c_str(), &old_stat), 0);

    AccountStore two = AccountStore::load(file_);
    two.put({"bob", "Bob", alice_hash()});
    two.save(file_);

    struct stat new_stat {};
    ASSERT_EQ(::stat(file_.c_str(), &new_stat), 0);
    EXPECT_NE(old_stat.st_ino, new_stat.st_ino) << "replaced by rename, not rewritten in place";
    EXPECT_EQ(new_stat.st_mode & 0777, 0600u);
    std::ostringstream old_text;
    old_text << reader.rdbuf();
    EXPECT_EQ(old_text.str(), before);
    EXPECT_EQ(AccountStore::load(file_).size(), 2u);

    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(file_.parent_path())) ++entries;
    EXPECT_EQ(entries, 1u) << "no temporary file left behind";
}

TEST_F(AccountsFile, MissingAndCorruptFilesAreRefusedAndLeftUntouched) {
    try {
        AccountStore::load(file_);
        FAIL() << "missing file accepted";
    } catch (const AccountsError& e) {
        EXPECT_EQ(e.kind, AccountsError::Kind::Missing);
    }

    fs::create_directories(file_.parent_path());
    const auto with_user = [](const std::string& entry) {
        return R"({"version":1,"users":{"alice":)" + entry + "}}";
    };
    const auto with_fields = [&](const std::string& display, const std::string& hash) {
        return with_user(R"({"display_name":)" + display + R"(,"password_hash":)" + hash + "}");
    };
    const std::string hash = R"("$argon2id$v=19$x")";
    const std::string cases[] = {
        "{\"version\":1,\"users\":{\"alice\":",  // cut short
        "",
        "\xff\xfe{}",
        // the document
        "[]",
        "\"accounts\"",
        "1",
        "null",
        // version
        R"({"users":{}})",
        R"({"version":"1","users":{}})",
        R"({"version":1.0,"users":{}})",
        R"({"version":true,"users":{}})",
        R"({"version":null,"users":{}})",
        R"({"version":[1],"users":{}})",
        R"({"version":7,"users":{}})",
        R"({"version":-1,"users":{}})",
        R"({"version":18446744073709551615,"users":{}})",
        // users
        R"({"version":1})",
        R"({"version":1,"users":[]})",
        R"({"version":1,"users":"alice"})",
        R"({"version":1,"users":null})",
        R"({"version":1,"users":1})",
        R"({"version":1,"users":{"a b":{"display_name":"A","password_hash":"$argon2id$"}}})",
        R"({"version":1,"users":{"":{"display_name":"A","password_hash":"$argon2id$"}}})",
        // one user's entry
        with_user("null"),
        with_user("\"A\""),
        with_user("[]"),
        with_user("7"),
        with_user("{}"),
        // display_name
        with_user(R"({"password_hash":"$argon2id$v=19$x"})"),
        with_fields("null", hash),
        with_fields("5", hash),
        with_fields("[\"A\"]", hash),
        with_fields("{}", hash),
        with_fields("\"\"", hash),
        with_fields("\"tab\\there\"", hash),
        // password_hash
        with_user(R"({"display_name":"A"})"),
        with_fields("\"A\"", "null"),
        with_fields("\"A\"", "5"),
        with_fields("\"A\"", "[]"),
        with_fields("\"A\"", "{}"),
        with_fields("\"A\"", "\"plain\""),
        with_fields("\"A\"", "\"$argon2id$" + std::string(200, 'x') + "\""),
    };
    // The well-formed neighbour of the rows above is accepted.
    { std::ofstream(file_, std::ios::binary) << with_fields("\"A\"", hash); }
    EXPECT_EQ(AccountStore::load(file_).size(), 1u);
    for (const std::string& text : cases) {
        { std::ofstream(file_, std::ios::binary) << text; }
        try {
            AccountStore::load(file_);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const AccountsError& e) {
            EXPECT_EQ(e.kind, AccountsError::Kind::Corrupt) << text;
            EXPECT_NE(std::string(e.what()).find(file_.string()), std::string::npos);
        }
        EXPECT_EQ(read_all(file_), text);
    }
}

TEST(AccountNames, UserAndDisplayNameRules) {
    EXPECT_TRUE(valid_user_name("alice.b-2_x"));
    EXPECT_FALSE(valid_user_name(""));
    EXPECT_FALSE(valid_user_name("al ice"));
    EXPECT_FALSE(valid_user_name("al/ice"));
    EXPECT_FALSE(valid_user_name(std::string(65, 'a')));

    EXPECT_TRUE(valid_display_name("<script>alert(1)</script>"));
    EXPECT_TRUE(valid_display_name("Zoë · team 42 — 🐝"));
    EXPECT_FALSE(valid_display_name(""));
    EXPECT_FALSE(valid_display_name("tab\there"));
    EXPECT_FALSE(valid_display_name("bad \xC3("));
    EXPECT_FALSE(valid_display_name(std::string(65, 'x')));
}

}  // namespace
}  // namespace kx
