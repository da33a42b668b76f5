// Who a file written by add-user belongs to. Run as root (sudo without `-u`), add-user must not
// hand the service's accounts file, or its lock, to root: the service could no longer read it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace kx {

struct FileOwner {
    uid_t uid = 0;
    gid_t gid = 0;
};

// The owner that a file written at `file` keeps: the present file's owner, else (a new file) the
// owner of the directory it goes in. Nothing when neither can be read.
std::optional<FileOwner> owner_to_keep(const std::filesystem::path& file);

// Gives the open file `fd` to `owner` when it belongs to someone else. Only root can give a file
// away; for anyone else the file stays theirs, as it always was. Returns false (errno set) when
// root's change fails.
bool give_to(int fd, const std::optional<FileOwner>& owner);

}  // namespace kx
