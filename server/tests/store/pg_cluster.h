// A real PostgreSQL server for the store tests: tests/postgres/pg-cluster.sh starts one in a
// temporary directory for the whole test program and removes it at the end.
#pragma once

#include <optional>
#include <string>

namespace kx::test {

class PgCluster {
public:
    // The shared cluster, started on first use; nothing when PostgreSQL is not installed or did
    // not start (why() says which).
    static PgCluster* get();
    static const std::string& why();

    const std::string& url() const { return url_; }
    // Stops and starts the same cluster again (the database lost and back).
    void stop();
    void start();
    ~PgCluster();

private:
    PgCluster() = default;
    std::string dir_;
    std::string url_;
};

}  // namespace kx::test
