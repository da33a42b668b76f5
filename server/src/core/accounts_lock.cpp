#include "core/accounts_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/accounts.h"
#include "core/file_owner.h"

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
    // It belongs to whoever the accounts file belongs to, so that the service's own user can
    // still take it after a run as root.
    if (!give_to(fd_, owner_to_keep(accounts))) {
        const int err = errno;
        ::close(fd_);
        throw AccountsError(AccountsError::Kind::Io,
                            "cannot give " + path.string() +
                                " to the accounts file's owner: " + std::strerror(err));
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
