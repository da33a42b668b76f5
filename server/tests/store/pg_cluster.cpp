#include "pg_cluster.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>

namespace kx::test {
namespace {

std::string failure;

// Runs the helper; its standard output, and whether it succeeded (77: not installed).
int helper(const std::string& command, const std::string& dir, std::string& out) {
    const std::string line = std::string(KX_PG_CLUSTER) + " " + command + " " + dir;
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr) return -1;
    std::array<char, 256> buffer{};
    out.clear();
    while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) out += buffer.data();
    while (!out.empty() && out.back() == '\n') out.pop_back();
    const int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

PgCluster* PgCluster::get() {
    static std::unique_ptr<PgCluster> cluster = [] {
        std::unique_ptr<PgCluster> c(new PgCluster);
        c->dir_ = "/tmp/kx-pg-test-" + std::to_string(::getpid());
        const int status = helper("start", c->dir_, c->url_);
        if (status == 0) return c;
        failure = status == 77 ? "PostgreSQL is not installed (scripts/setup.sh installs it)"
                               : "the test PostgreSQL did not start";
        helper("remove", c->dir_, c->url_);
        return std::unique_ptr<PgCluster>();
    }();
    return cluster.get();
}

const std::string& PgCluster::why() { return failure; }

void PgCluster::stop() {
    std::string out;
    helper("stop", dir_, out);
}

void PgCluster::start() {
    std::string out;
    helper("start", dir_, out);
}

PgCluster::~PgCluster() {
    std::string out;
    helper("remove", dir_, out);
}

}  // namespace kx::test
