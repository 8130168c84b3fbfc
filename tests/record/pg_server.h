// A PostgreSQL server of the test process's own: started on first use by pg_cluster.sh (a
// throwaway cluster on a Unix socket in a temporary folder) and stopped when the process ends.
// Every test takes a fresh database on it.
//
// When the server cannot be started the PostgreSQL tests skip, saying why; under CI (CI set in
// the environment) they fail instead, since the test command installs the server there.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "record/sql_connection.h"

namespace tamsel::test {

class PgServer {
  public:
    static PgServer& Get() {
        static PgServer server;
        return server;
    }
    ~PgServer() {
        std::string ignored;
        if (started_) Script("stop", ignored);
    }
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    // The connection string of a fresh database; empty (with the reason in error) on failure.
    std::string NewDatabase(std::string& error) {
        if (!failure_.empty()) {
            error = failure_;
            return {};
        }
        static std::atomic<int> count{0};
        const std::string name = "t" + std::to_string(::getpid()) + "_" + std::to_string(++count);
        const std::unique_ptr<record::SqlConnection> admin =
            record::OpenPostgres(admin_, "test", error);
        record::SqlResult result;
        if (!admin || !admin->Run("CREATE DATABASE " + name, {}, result, error)) return {};
        return "host=" + folder_ + " user=postgres dbname=" + name;
    }

    // Stops the server as a crash or a shutdown would, keeping its databases; Resume starts it
    // again. false with the reason in error.
    bool Halt(std::string& error) { return Script("halt", error) == 0; }
    bool Resume(std::string& error) { return Script("resume", error) == 0; }
    // Stops the server's processes where they are, so that it no longer answers; Thaw lets them
    // go on.
    bool Freeze(std::string& error) { return Script("freeze", error) == 0; }
    bool Thaw(std::string& error) { return Script("thaw", error) == 0; }

  private:
    PgServer() : state_("/tmp/tamsel-pg-state-" + std::to_string(::getpid())) {
        std::string why;
        if (Script("start", why) != 0) {
            failure_ = "the PostgreSQL server cannot be started: " + why;
            Script("stop", why);
            return;
        }
        started_ = true;
        std::ifstream in(state_);
        std::getline(in, folder_);
        admin_ = "host=" + folder_ + " user=postgres dbname=postgres";
    }

    // Runs pg_cluster.sh; its exit status, with what it said on standard error in `said`.
    int Script(const std::string& command, std::string& said) const {
        const std::string errors = state_ + ".err";
        // The cluster goes with this process also when a crash or a time-out ends it.
        const std::string line = "bash '" TAMSEL_PG_CLUSTER "' " + command + " '" + state_ + "' " +
                                 std::to_string(::getpid()) + " >/dev/null 2>'" + errors + "'";
        const int status = std::system(line.c_str());
        std::ifstream in(errors);
        said.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        ::unlink(errors.c_str());
        return status;
    }

    std::string state_;
    std::string folder_;
    std::string admin_;
    std::string failure_;
    bool started_ = false;
};

// A fresh database for the test, or a skip (a failure under CI) when there is no server. For
// GoogleTest tests.
#define TAMSEL_PG_DATABASE(connection)                                      \
    do {                                                                    \
        std::string pgError_;                                               \
        connection = ::tamsel::test::PgServer::Get().NewDatabase(pgError_); \
        if (connection.empty()) {                                           \
            if (std::getenv("CI")) {                                        \
                FAIL() << pgError_;                                         \
            }                                                               \
            GTEST_SKIP() << pgError_;                                       \
        }                                                                   \
    } while (false)

}  // namespace tamsel::test
