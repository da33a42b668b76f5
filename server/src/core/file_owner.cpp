/*
 * Works out which user and group a file should belong to and applies them to an open descriptor,
 * changing nothing unless the process runs as root.
 */
#include "core/file_owner.h"

#include <sys/stat.h>
#include <unistd.h>

namespace kx {

std::optional<FileOwner> owner_to_keep(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) return FileOwner{st.st_uid, st.st_gid};
    // A new file has no owner yet, so its directory decides.
    const auto dir = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    if (::stat(dir.c_str(), &st) == 0) return FileOwner{st.st_uid, st.st_gid};
    return std::nullopt;
}

bool give_to(int fd, const std::optional<FileOwner>& owner) {
    if (!owner || ::geteuid() != 0) return true;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    if (st.st_uid == owner->uid && st.st_gid == owner->gid) return true;
    return ::fchown(fd, owner->uid, owner->gid) == 0;
}

}  // namespace kx
