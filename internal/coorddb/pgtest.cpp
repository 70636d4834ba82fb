/*
 * Sets up and tears down a private PostgreSQL server by running the command-line tools as child
 * processes. Start picks the binaries, makes the temporary folder, runs initdb and then pg_ctl,
 * filling the object's fields as it goes. A failing step returns early, and the destructor then
 * undoes as much as those fields record. Connection strings are built from the port found by
 * Start, and CreateDatabase talks to the server through libpq.
 */
#include "coorddb/pgtest.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/file.h"

extern char** environ;

namespace tavik::coorddb::testing {

namespace fs = std::filesystem;

namespace {

// Runs argv (no shell) with its output appended to `log`; its exit status.
int Run(const std::vector<std::string>& argv, const std::string& log) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // File actions run in order, so stderr can copy stdout only after stdout has been opened on the
  // log.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait; without the repeat the child would stay unreaped and its
  // status unknown.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string FindBin() {
  std::error_code ec;
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    if (fs::exists(e.path() / "bin" / "initdb") && fs::exists(e.path() / "bin" / "pg_ctl"))
      found.push_back(e.path() / "bin");
  }
  std::sort(found.begin(), found.end());
  return found.empty() ? std::string() : found.back().string();
}

// Binds to port 0, so the kernel picks a free one, and reads it back; 0 means that failed. The
// port is free again once the socket closes, so another process can take it first, which is why
// Start tries several.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

std::string Tail(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return {};
  std::string t = *text;
  if (t.size() > 600) t = t.substr(t.size() - 600);
  return t;
}

}  // namespace

Result<std::unique_ptr<PostgresServer>> PostgresServer::Start() {
  std::unique_ptr<PostgresServer> s(new PostgresServer());
  s->bin_ = FindBin();
  if (s->bin_.empty())
    return Fail("PostgreSQL server binaries not found under /usr/lib/postgresql (postgresql-15)");
  std::string tmpl = (fs::temp_directory_path() / "tavik-pg-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return Fail("cannot create a temporary folder");
  // Set before the next step can fail: each later error return destroys s, whose destructor
  // removes this folder.
  s->dir_ = tmpl;
  std::string log = s->dir_ + "/server.log";

  std::vector<std::string> as;  // prefix that runs a command as the server's user
  if (geteuid() == 0) {
    // initdb refuses root: hand the folder to an unprivileged user.
    s->user_ = "postgres";
    if (!getpwnam(s->user_.c_str())) {
      s->user_ = "tavik-pgtest";
      if (!getpwnam(s->user_.c_str()) &&
          Run({"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", s->user_}, log) !=
              0)
        return Fail("no unprivileged user to run PostgreSQL as (useradd failed)");
    }
    passwd* pw = getpwnam(s->user_.c_str());
    // mkdtemp gives access to the owner alone, so the server's user must own the folder.
    if (!pw || chown(s->dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0)
      return Fail("cannot hand the temporary folder to " + s->user_);
    as = {"runuser", "-u", s->user_, "--"};
  }
  auto cmd = [&](std::vector<std::string> argv) {
    std::vector<std::string> full = as;
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
  };
  std::string data = s->dir_ + "/data";
  // Trust authentication and the superuser tavik match ConnInfo, which names that user and no
  // password.
  if (Run(cmd({s->bin_ + "/initdb", "-D", data, "-A", "trust", "-U", "tavik", "-E", "UTF8", "--locale=C",
               "--no-sync"}),
          log) != 0)
    return Fail("initdb failed: " + Tail(log));
  for (int attempt = 0; attempt < 3 && !s->running_; ++attempt) {
    s->port_ = FreePort();
    std::string opts = "-p " + std::to_string(s->port_) + " -k " + s->dir_ +
                       " -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off"
                       " -c full_page_writes=off -c max_connections=200";
    // -w waits up to 60 seconds until the server accepts connections, so running_ means clients
    // can connect.
    if (Run(cmd({s->bin_ + "/pg_ctl", "-D", data, "-l", s->dir_ + "/postgres.log", "-w", "-t", "60", "-o",
                 opts, "start"}),
            log) == 0)
      s->running_ = true;
  }
  if (!s->running_) return Fail("pg_ctl start failed: " + Tail(s->dir_ + "/postgres.log") + Tail(log));
  return s;
}

PostgresServer::~PostgresServer() {
  if (running_) {
    // Immediate mode skips the shutdown checkpoint; -w waits for the exit, so the server no longer
    // writes to the folder when it is removed.
    std::vector<std::string> argv = {bin_ + "/pg_ctl", "-D", dir_ + "/data", "-m", "immediate", "-w", "stop"};
    if (!user_.empty()) argv.insert(argv.begin(), {"runuser", "-u", user_, "--"});
    Run(argv, "/dev/null");
  }
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

std::string PostgresServer::ConnInfo(const std::string& db) const {
  return "host=127.0.0.1 port=" + std::to_string(port_) + " user=tavik dbname=" + db;
}

Result<std::string> PostgresServer::CreateDatabase(const std::string& name) const {
  PGconn* c = PQconnectdb(ConnInfo().c_str());
  std::string err;
  if (PQstatus(c) != CONNECTION_OK) {
    err = PQerrorMessage(c);
  } else {
    // CREATE DATABASE can't run inside a transaction block, so it is sent alone. Messages are
    // copied before PQclear and PQfinish free them.
    PGresult* r = PQexec(c, ("CREATE DATABASE \"" + name + "\"").c_str());
    if (PQresultStatus(r) != PGRES_COMMAND_OK) err = PQresultErrorMessage(r);
    PQclear(r);
  }
  PQfinish(c);
  if (!err.empty()) return Fail("create database: " + err);
  return ConnInfo(name);
}

}  // namespace tavik::coorddb::testing
