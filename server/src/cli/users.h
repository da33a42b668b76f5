// `kestrix-server users ...` and `add-user`: administration of the account store, acting on it
// directly, so that running servers see the change at once.
#pragma once

#include "cli/options.h"

namespace kx {

// Returns the process exit status: 0 done, 1 refused or failed (nothing changed), 2 bad input.
int run_users(const UsersOptions& options);

}  // namespace kx
