// Serialises the writers of one accounts file: an exclusive lock (flock) on "FILE.lock" beside
// it, held while the object lives. A writer reads the file again once it holds the lock, so two
// runs of add-user at once both keep their user. Readers need no lock: the file is only ever
// replaced whole, by a rename.
#pragma once

#include <filesystem>

namespace kx {

class AccountsLock {
public:
    // Waits for the lock; creates the directory and the lock file when missing. Throws
    // AccountsError (Io).
    explicit AccountsLock(const std::filesystem::path& accounts);
    ~AccountsLock();
    AccountsLock(const AccountsLock&) = delete;
    AccountsLock& operator=(const AccountsLock&) = delete;

    static std::filesystem::path lock_path(const std::filesystem::path& accounts);

private:
    int fd_ = -1;
};

}  // namespace kx
