// A throw-away PostgreSQL server for tests and benchmarks: Debian's server
// binaries (initdb, pg_ctl) run on a free loopback port with the data in a
// temporary folder, removed again at the end. initdb refuses to run as root,
// so as root the server runs as the "postgres" system user (or a dedicated
// "tavik-pgtest" user created for it).
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace tavik::coorddb::testing {

class PostgresServer {
 public:
  // Starts a server; the error says why it can't (a reason to skip).
  static Result<std::unique_ptr<PostgresServer>> Start();
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  int Port() const { return port_; }
  // The libpq connection string of database `db`.
  std::string ConnInfo(const std::string& db = "postgres") const;
  // Creates a fresh database and returns its connection string.
  Result<std::string> CreateDatabase(const std::string& name) const;

 private:
  PostgresServer() = default;
  std::string dir_, bin_, user_;
  int port_ = 0;
  bool running_ = false;
};

}  // namespace tavik::coorddb::testing
