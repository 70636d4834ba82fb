// The schema migration runner: numbered SQL files ("00001_init.sql") with an
// up section ("-- +up") and a down section ("-- +down"), compiled into the
// program. Applied versions are remembered in a version table in the same
// database; each migration runs in a transaction of its own together with its
// version record. Only up sections are run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tavik::store::detail {

class Conn;

struct EmbeddedFile {
  const char* name;  // "00001_init.sql"
  const char* text;
};
// The compiled-in files of the migrations folder (generated at build time).
const std::vector<EmbeddedFile>& EmbeddedMigrations();

inline constexpr const char* kVersionTable = "tavik_db_version";

struct Migration {
  int64_t version = 0;
  std::string source;  // file name
  std::string up;
  std::string down;
};

class Migrator {
 public:
  // Parses and checks the files: names "<digits>_<name>.sql", versions above 0
  // and unique, an up section in each.
  static Result<Migrator> New(const std::vector<EmbeddedFile>& files);

  const std::vector<Migration>& Migrations() const { return migrations_; }
  // Applies every migration not yet applied, in ascending version order.
  Status Up(const Context& ctx, Conn& c) const { return UpTo(ctx, c, INT64_MAX); }
  // The same, but only versions up to `version`.
  Status UpTo(const Context& ctx, Conn& c, int64_t version) const;
  // The highest applied version; 0 for a database the runner never touched.
  Result<int64_t> Version(const Context& ctx, Conn& c) const;

 private:
  std::vector<Migration> migrations_;
};

// Applies the compiled-in migrations up to `version` to the file at `path`
// (for building databases of an older schema in tests).
Status MigrateFileTo(const Context& ctx, const std::filesystem::path& path, int64_t version);

}  // namespace tavik::store::detail
