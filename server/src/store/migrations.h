// The store's schema, as numbered steps. A database records the last step applied in
// schema_version; opening it applies the steps after that one, each in the transaction that
// also records it. Steps are only ever appended: a released step is never edited.
#pragma once

#include <vector>

#include "store/sql_connection.h"

namespace kx {

struct Migration {
    int version;
    std::vector<const char*> sqlite;
    std::vector<const char*> postgres;
};

const std::vector<Migration>& migrations();

// Brings the database to the latest version; throws StoreError, also for a database newer than
// this program.
void migrate(SqlConnection& db);

}  // namespace kx
