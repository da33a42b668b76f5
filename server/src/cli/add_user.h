// `kestrix-server add-user`: reads a password and stores the account.
#pragma once

#include "cli/options.h"

namespace kx {

// Returns the process exit status; messages go to standard error.
int run_add_user(const AddUserOptions& options);

}  // namespace kx
