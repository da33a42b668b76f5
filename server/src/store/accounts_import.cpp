#include "store/accounts_import.h"

#include <unistd.h>

#include "core/accounts.h"

namespace kx {
namespace {

// Servers sharing one database each import their own file: the source names the machine too.
std::string source_of(const std::filesystem::path& file) {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(file, ec);
    return std::string(host) + ":" + (ec ? file : absolute).lexically_normal().string();
}

}  // namespace

std::optional<AddResult> import_accounts_file(Store& store, const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return std::nullopt;
    const std::string source = source_of(file);
    // Once imported, the file is a backup that nothing reads again, whatever becomes of it.
    if (store.imported(source)) return std::nullopt;
    const AccountsFile accounts = AccountsFile::load(file);
    std::vector<UserRecord> users;
    for (const auto& [name, a] : accounts.users()) {
        users.push_back({a.name, a.display_name, a.password_hash, 0, std::nullopt});
    }
    return store.import_once(source, users);
}

}  // namespace kx
