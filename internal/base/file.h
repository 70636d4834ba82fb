// Files that must never be half-written: written under a temporary name in the
// same directory, optionally synced, then renamed over the target.
#pragma once

#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavik {

struct AtomicWriteOptions {
  int mode = 0644;   // permission bits of the new file
  bool sync = true;  // fsync the file and its directory
};

Status WriteFileAtomic(const std::filesystem::path& path, std::span<const uint8_t> data,
                       AtomicWriteOptions opts = {});
inline Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                              AtomicWriteOptions opts = {}) {
  return WriteFileAtomic(
      path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()), opts);
}

// Streaming form: Create, Write..., Commit. Destroying it uncommitted removes the
// temporary file.
class AtomicFile {
 public:
  static Result<AtomicFile> Create(const std::filesystem::path& path, AtomicWriteOptions opts = {});
  AtomicFile(AtomicFile&&) noexcept;
  AtomicFile& operator=(AtomicFile&&) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  ~AtomicFile();

  Status Write(std::span<const uint8_t> data);
  Status Commit();
  void Abort();
  int fd() const { return fd_; }
  const std::filesystem::path& TempPath() const { return tmp_; }

 private:
  AtomicFile() = default;
  std::filesystem::path path_, tmp_;
  AtomicWriteOptions opts_;
  int fd_ = -1;
};

Result<std::string> ReadFile(const std::filesystem::path& path);
// fsync of a directory (after a rename in it).
Status SyncDir(const std::filesystem::path& dir);
// An error for the current errno: "<op> <path>: <strerror>", with the errno kept
// so IsErrno can test it.
Error ErrnoError(std::string_view op, const std::filesystem::path& path, int err);
Error ErrnoError(std::string_view op, int err);
// The errno behind an error made by ErrnoError, or 0.
int ErrnoOf(const Error& e);
// True for an error whose cause is "no such file or directory".
inline bool IsNotExist(const Error& e) { return ErrnoOf(e) == ENOENT; }

}  // namespace tavik
