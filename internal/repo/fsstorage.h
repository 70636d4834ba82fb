// The "filesystem" storage kind: blobs as files below one folder, sharded into
// subfolders by the first characters of the ID, written atomically (temporary
// file, fsync, rename) so a crash never leaves a half-written blob under its name.
//
// Options (JSON, as kept in a connection): {"path": "/abs/folder", "sync": true}.
#pragma once

#include <filesystem>
#include <memory>

#include "repo/blob.h"

namespace tavik::repo {

inline constexpr std::string_view kFilesystemKind = "filesystem";

struct FilesystemOptions {
  std::filesystem::path path;  // created (with parents) when missing
  bool sync = true;            // fsync each blob and its folder before PutBlob returns
};

Result<std::shared_ptr<BlobStorage>> NewFilesystemStorage(const FilesystemOptions& opts);
// The ConnectionInfo that OpenStorage turns into this storage.
repo::ConnectionInfo FilesystemConnection(const std::filesystem::path& path, bool sync = true);

}  // namespace tavik::repo
