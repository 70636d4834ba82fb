/*
 * Checks blob IDs, keeps a process-wide table from storage kind names to factories, and adds small
 * helpers over the BlobStorage interface. OpenStorage looks up the factory for a connection's kind
 * and hands it the JSON options. Registration takes the table's lock exclusively, while lookups
 * share it. The helpers keep no state and tell a missing blob from a real failure by testing the
 * error against ErrBlobNotFound.
 */
#include "repo/blob.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/format.h"
#include "repo/fsstorage.h"

namespace tavik::repo {

const Error ErrBlobNotFound = Error::Sentinel("blob not found");
const Error ErrBlobAlreadyExists = Error::Sentinel("blob already exists");
const Error ErrInvalidOffsetOrLength = Error::Sentinel("invalid offset or length");
const Error ErrUnsupportedPutOption = Error::Sentinel("unsupported put option");
const Error ErrSetTimeUnsupported = Error::Sentinel("setting blob modification time is unsupported");
const Error ErrObjectLockingUnsupported = Error::Sentinel("object locking is unsupported");
const Error ErrUnsupportedMethod = Error::Sentinel("unsupported method, storage is not a volume");

bool ValidBlobID(std::string_view id) {
  if (id.empty() || id.size() > 200) return false;
  auto word = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  };
  if (!word(id[0])) return false;
  for (char c : id) {
    if (!word(c) && c != '.' && c != '-') return false;
  }
  // A single trailing dot needs its own test: "a." has no ".." for the search below to find.
  if (id.back() == '.') return false;
  return id.find("..") == std::string_view::npos;
}

namespace {

struct Registry {
  std::shared_mutex mu;
  // The transparent comparator std::less<> lets find take a string_view without building a
  // std::string.
  std::map<std::string, StorageFactory, std::less<>> kinds;

  Registry() {
    kinds.emplace(std::string(kFilesystemKind),
                  [](const nlohmann::json& o) -> Result<std::shared_ptr<BlobStorage>> {
                    FilesystemOptions fo;
                    if (!o.is_object() || !o.contains("path") || !o["path"].is_string()) {
                      return Fail("filesystem storage: option \"path\" missing");
                    }
                    fo.path = o["path"].get<std::string>();
                    // Unlike "path", a missing or non-boolean "sync" is no error: the default of
                    // FilesystemOptions stays.
                    if (o.contains("sync") && o["sync"].is_boolean()) fo.sync = o["sync"].get<bool>();
                    return NewFilesystemStorage(fo);
                  });
  }
};

Registry& registry() {
  // Built on first use, so a kind can be registered even during static initialisation; C++ makes
  // concurrent first calls wait for the constructor.
  static Registry r;
  return r;
}

}  // namespace

void RegisterStorageKind(std::string kind, StorageFactory factory) {
  auto& r = registry();
  std::unique_lock lock(r.mu);
  r.kinds[std::move(kind)] = std::move(factory);
}

bool StorageKindRegistered(std::string_view kind) {
  auto& r = registry();
  std::shared_lock lock(r.mu);
  return r.kinds.find(kind) != r.kinds.end();
}

Result<std::shared_ptr<BlobStorage>> OpenStorage(const repo::ConnectionInfo& info) {
  // The factory is copied out and called after the lock is released, so a slow open doesn't hold
  // up registration, and a factory may itself register a kind without deadlocking.
  StorageFactory f;
  {
    auto& r = registry();
    std::shared_lock lock(r.mu);
    auto it = r.kinds.find(info.kind);
    if (it == r.kinds.end()) return Fail(Errorf("unknown storage kind {}", Quote(info.kind)));
    f = it->second;
  }
  try {
    return f(info.options);
  } catch (const std::exception& e) {
    return Fail(Errorf("open storage {}: {}", Quote(info.kind), e.what()));
  }
}

Result<std::vector<BlobMetadata>> ListAllBlobs(const Context& ctx, BlobStorage& st, std::string_view prefix) {
  std::vector<BlobMetadata> out;
  // An error from the listing discards the blobs gathered so far, so callers never get a partial
  // list.
  TAVIK_TRY(st.ListBlobs(ctx, prefix, [&](const BlobMetadata& m) -> Status {
    out.push_back(m);
    return Ok();
  }));
  return out;
}

Result<bool> BlobExists(const Context& ctx, BlobStorage& st, const BlobID& id) {
  auto m = st.GetMetadata(ctx, id);
  if (m) return true;
  if (m.error().Is(ErrBlobNotFound)) return false;
  return Fail(m.error());
}

Status DeleteBlobIfExists(const Context& ctx, BlobStorage& st, const BlobID& id) {
  auto r = st.DeleteBlob(ctx, id);
  if (!r && !r.error().Is(ErrBlobNotFound)) return r;
  return Ok();
}

}  // namespace tavik::repo
