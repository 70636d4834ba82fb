/*
 * Keeps a read-only file tree in memory, with folders derived from the file names. Both ways of
 * filling a MemFS go through add, which writes the two maps that Lookup reads. Dist builds such a
 * tree over the compiled-in files without copying their contents, and refuses one that lacks
 * index.html.
 */
#include "web/web.h"

#include "base/codec.h"
#include "base/crypto.h"
#include "web/embedded.h"

namespace tavik::web {

const Error ErrNotExist = Error::Sentinel("file does not exist");

MemFS::MemFS(std::vector<File> files) {
  for (auto& f : files) add(std::move(f.name), f.data, std::move(f.etag));
}

std::shared_ptr<MemFS> MemFS::WithContents(const std::vector<std::pair<std::string, std::string>>& files) {
  auto fs = std::make_shared<MemFS>(std::vector<File>{});
  for (const auto& [name, content] : files) {
    // The entry must view the stored copy, not the caller's string; a deque leaves its elements in
    // place as it grows at the end, so earlier views stay valid.
    fs->owned_.push_back(content);
    fs->add(name, fs->owned_.back(), "");
  }
  return fs;
}

void MemFS::add(std::string name, std::string_view data, std::string etag) {
  if (etag.empty()) {
    auto d = Sha256(data);
    // 16 bytes give 32 hexadecimal digits.
    etag = HexEncode(std::span<const uint8_t>(d.data(), 16));
  }
  // Every slash ends a folder name: "_app/immutable/x.js" adds "_app" and "_app/immutable".
  for (size_t at = name.find('/'); at != std::string::npos; at = name.find('/', at + 1)) {
    dirs_[name.substr(0, at)] = true;
  }
  files_[std::move(name)] = Entry{.dir = false, .data = data, .etag = "\"" + etag + "\""};
}

tavik::Result<Entry> MemFS::Lookup(std::string_view name) const {
  if (auto it = files_.find(name); it != files_.end()) return it->second;
  if (name.empty() || name == "." || dirs_.contains(name)) return Entry{.dir = true};
  return Fail(Wrap(ErrNotExist, "open " + std::string(name)));
}

tavik::Result<std::shared_ptr<const FS>> Dist() {
  if (embedded::kFileCount == 0) return Fail(Wrap(Wrap(ErrNotExist, "open build"), "web dist"));
  std::vector<MemFS::File> files;
  for (size_t i = 0; i < embedded::kFileCount; ++i) {
    const auto& f = embedded::kFiles[i];
    files.push_back({f.name, std::string_view(reinterpret_cast<const char*>(f.data), f.size), f.hash});
  }
  auto fs = std::make_shared<MemFS>(std::move(files));
  auto index = fs->Lookup("index.html");
  if (!index || index->dir) {
    Error cause = index ? Wrap(ErrNotExist, "open index.html") : index.error();
    return Fail(Wrap(cause, "web dist has no index.html"));
  }
  return std::shared_ptr<const FS>(std::move(fs));
}

}  // namespace tavik::web
