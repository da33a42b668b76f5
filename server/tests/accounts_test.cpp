/*
 * Tests the accounts file and its import into a store, the rules for names, and the CSV list of
 * users. The fixture gives each of its tests a fresh temporary directory and a path one level
 * below it that does not exist yet, so a test creates the parent when it wants a file. Those tests
 * also compare the file's bytes afterwards, to show that reading leaves it alone. The name and CSV
 * tests work on strings only.
 */
#include "core/accounts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/user_csv.h"
#include "store/accounts_import.h"
#include "store/open_store.h"

namespace kx {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class AccountsFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An array rather than a pointer to a literal, because mkdtemp() writes the chosen name
        // over the X's.
        char tmpl[] = "/tmp/kx-accounts-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        file_ = dir_ / "sub" / "accounts.json";
    }
    void TearDown() override { fs::remove_all(dir_); }

    static const std::string& alice_hash() {
        // Argon2id is slow on purpose, so the hash is computed at first use and shared by the
        // later ones.
        static const std::string h = hash_password("pw of alice");
        return h;
    }

    fs::path dir_;
    fs::path file_;
};

TEST_F(AccountsFileTest, ImportedOnceWithPasswordsKeptAndTheFileLeftUntouched) {
    fs::create_directories(file_.parent_path());
    // The file names both users, but bob is put in the store below under another display name. The
    // import should therefore add alice and report bob as existing, with the store's version kept.
    const std::string text =
        R"({"version":1,"users":{"alice":{"display_name":"Alice <b>","password_hash":")" +
        alice_hash() + R"("},"bob":{"display_name":"Bøb ★","password_hash":")" +
        hash_password("bob's") + R"("}}})";
    { std::ofstream(file_, std::ios::binary) << text; }
    const auto store = open_memory_store();
    store->add_users({{"bob", "Bob already here", alice_hash(), 0, std::nullopt}});

    const auto imported = import_accounts_file(*store, file_);
    ASSERT_TRUE(imported);
    EXPECT_EQ(imported->added, std::vector<std::string>{"alice"});
    EXPECT_EQ(imported->existing, std::vector<std::string>{"bob"});
    const auto alice = store->find_user("alice");
    ASSERT_TRUE(alice);
    EXPECT_EQ(alice->display_name, "Alice <b>");
    EXPECT_TRUE(verify_password(&alice->password_hash, "pw of alice"));
    EXPECT_FALSE(verify_password(&alice->password_hash, "pw of bob"));
    EXPECT_FALSE(verify_password(nullptr, "pw of alice")) << "the unknown-name stand-in";
    EXPECT_EQ(store->find_user("bob")->display_name, "Bob already here");

    // Once only: a user removed after the import does not come back from the file, and the
    // backup may even go bad without stopping anything.
    store->remove_user("alice");
    // The empty result comes from the source being recorded as imported, not from the users being
    // there: alice has just been removed and must stay so.
    EXPECT_FALSE(import_accounts_file(*store, file_));
    EXPECT_FALSE(store->find_user("alice"));
    EXPECT_EQ(read_all(file_), text);
    { std::ofstream(file_, std::ios::binary) << "{"; }
    // The file now holds broken JSON, and an exception would fail the test. This passes only if
    // the earlier import is noticed before the content can cause an error.
    EXPECT_FALSE(import_accounts_file(*store, file_));
    EXPECT_FALSE(import_accounts_file(*store, dir_ / "none.json")) << "no file, nothing to do";
}

TEST_F(AccountsFileTest, MissingAndCorruptFilesAreRefusedAndLeftUntouched) {
    try {
        // SetUp() does not create the file or its directory, so this path is missing. The kind
        // matters: Missing here, Corrupt for the rows below.
        AccountsFile::load(file_);
        FAIL() << "missing file accepted";
    } catch (const AccountsError& e) {
        EXPECT_EQ(e.kind, AccountsError::Kind::Missing);
    }

    fs::create_directories(file_.parent_path());
    const auto with_user = [](const std::string& entry) {
        return R"({"version":1,"users":{"alice":)" + entry + "}}";
    };
    // Both values are raw JSON, quotes included: "\"A\"" gives a string and "5" a number. That
    // lets a row put a wrong type into one field and leave the other valid.
    const auto with_fields = [&](const std::string& display, const std::string& hash) {
        return with_user(R"({"display_name":)" + display + R"(,"password_hash":)" + hash + "}");
    };
    const std::string hash = R"("$argon2id$v=19$x")";
    // Each row should break one rule while the rest stays valid, going from the whole document
    // inwards to single fields. Near misses are included: 1.0 and true are not the integer 1, and
    // 18446744073709551615 is the largest unsigned 64-bit value, beyond a signed one. The last row
    // has the right prefix but is 210 characters long.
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
    // Shows that the helpers produce an acceptable file, so the rows built with them are refused
    // for the field they change and not for their layout.
    EXPECT_EQ(AccountsFile::load(file_).users().size(), 1u);
    for (const std::string& text : cases) {
        { std::ofstream(file_, std::ios::binary) << text; }
        try {
            AccountsFile::load(file_);
            // ADD_FAILURE records the failure and goes on, so one accepted row does not hide the
            // rows after it.
            ADD_FAILURE() << "accepted: " << text;
        } catch (const AccountsError& e) {
            EXPECT_EQ(e.kind, AccountsError::Kind::Corrupt) << text;
            // The message has to contain the path, so that whoever reads it knows which file to
            // repair.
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

    // Markup characters are allowed in a display name, as are spaces, accents and emoji; the user
    // names above allow far less.
    EXPECT_TRUE(valid_display_name("<script>alert(1)</script>"));
    EXPECT_TRUE(valid_display_name("Zoë · team 42 — 🐝"));
    EXPECT_FALSE(valid_display_name(""));
    EXPECT_FALSE(valid_display_name("tab\there"));
    // 0xC3 opens a two-byte UTF-8 character, but "(" cannot be its second byte, so the text is not
    // valid UTF-8.
    EXPECT_FALSE(valid_display_name("bad \xC3("));
    EXPECT_FALSE(valid_display_name(std::string(65, 'x')));
}

TEST(UserCsv, GoodListsAndTheFirstBadLineNamed) {
    // One input with the variations a good list may have: a byte order mark, a header, CRLF and LF
    // endings, a blank line, a quoted comma with doubled quotes, a missing second column and no
    // final newline. Six lines give four users, as the header and the blank line give none.
    const auto users = parse_user_csv(
        "\xEF\xBB\xBFName,Display name\r\n"
        "alice,Alice\r\n"
        "\n"
        "bob,\"Bob, \"\"the\"\" builder\"\n"
        "carol\n"
        "dave,Dåve ★");
    ASSERT_EQ(users.size(), 4u);
    EXPECT_EQ(users[0].name, "alice");
    EXPECT_EQ(users[1].display_name, "Bob, \"the\" builder");
    EXPECT_EQ(users[2].display_name, "carol") << "no display name: the name";
    EXPECT_EQ(users[3].display_name, "Dåve ★");
    EXPECT_EQ(parse_user_csv("name,display name\n").size(), 0u);

    // Lines count from 1 and blank ones are included, so the last row fails on 3. An unclosed
    // quote is reported where it opens, and a repeated name at its second use. "bob," has an empty
    // display name and is refused, although "carol" without a comma is accepted above.
    const std::pair<const char*, int> bad[] = {
        {"alice,Alice\nbob,Bob,extra\n", 2},
        {"alice,Alice\n\"bob,Bob\n", 2},
        {"alice,\"Al\"ice\n", 1},
        {"ali ce,Alice\n", 1},
        {"alice,Alice\n,Nobody\n", 2},
        {"alice,Alice\nbob,\n", 2},
        {"alice,Alice\nbob,tab\there\n", 2},
        {"alice,Alice\nbob,Bob\nalice,Again\n", 3},
        {"alice,Alice\n\nbob,\"x\"y\n", 3},
    };
    for (const auto& [text, line] : bad) {
        try {
            parse_user_csv(text);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const CsvError& e) {
            EXPECT_EQ(e.line, line) << text << ": " << e.what();
        }
    }
}

}  // namespace
}  // namespace kx
