// The Store over one SQL connection, the same statements for SQLite and PostgreSQL. Calls are
// serialised on the one connection; each write that touches more than one row is one
// transaction, so writers at once (servers, CLI runs) lose nothing.
#pragma once

#include <memory>
#include <mutex>

#include "store/sql_connection.h"
#include "store/store.h"

namespace kx {

class SqlStore final : public Store {
public:
    // Applies the migrations; throws StoreError.
    SqlStore(std::unique_ptr<SqlConnection> db, std::string where);

    std::string where() const override { return where_; }
    std::optional<UserRecord> find_user(std::string_view name) override;
    std::vector<UserRecord> users() override;
    std::size_t user_count() override;
    AddResult add_users(const std::vector<UserRecord>& users) override;
    std::optional<AddResult> import_once(const std::string& source,
                                         const std::vector<UserRecord>& users) override;
    bool imported(const std::string& source) override;
    bool remove_user(std::string_view name) override;
    bool set_display_name(std::string_view name, std::string_view display_name) override;
    bool set_password(std::string_view name, std::string_view password_hash) override;
    void add_session(const std::string& digest, const std::string& user) override;
    std::optional<SessionOwner> session(const std::string& digest) override;
    std::optional<SessionEnd> end_session(const std::string& digest) override;
    bool has_session(std::string_view user) override;
    std::int64_t changes() override;

private:
    template <typename F>
    auto transaction(F&& body);                                    // under mutex_
    AddResult insert_users(const std::vector<UserRecord>& users);  // in a transaction
    void count_change();                                           // in a transaction

    std::mutex mutex_;
    std::unique_ptr<SqlConnection> db_;
    std::string where_;
};

}  // namespace kx
