#include "core/accounts_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/accounts.h"

namespace kx {

std::filesystem::path AccountsLock::lock_path(const std::filesystem::path& accounts) {
    std::filesystem::path p = accounts;
    p += ".lock";
    return p;
}

AccountsLock::AccountsLock(const std::filesystem::path& accounts) {
    create_accounts_directory(accounts);
    const auto path = lock_path(accounts);
    // The lock file is never removed: removing it would let a waiter lock a file that a newer
    // writer no longer sees.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        throw AccountsError(AccountsError::Kind::Io,
                            "cannot open " + path.string() + ": " + std::strerror(errno));
    }
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(fd_);
        throw AccountsError(AccountsError::Kind::Io,
                            "cannot lock " + path.string() + ": " + std::strerror(err));
    }
}

AccountsLock::~AccountsLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace kx
