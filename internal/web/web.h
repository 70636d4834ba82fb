// The web interface compiled into the program: the static files of the
// interface's build folder as a read-only file tree.
//
//   auto ui = web::Dist();            // the tree, or why there is none
//   auto f = (*ui)->Lookup("index.html");
//   f->data, f->etag                  // content, "\"<hash>\""
//
// The build step (embed.cmake) turns the folder into a C++ source: the
// interface built from web/ with npm when it is available, or a prebuilt
// folder named with -DTAVIK_WEB_DIST=DIR; without either the program embeds
// nothing and Dist fails, so the API serves its fallback page.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tavik::web {

// "file does not exist"
extern const Error ErrNotExist;

struct Entry {
  bool dir = false;
  std::string_view data;  // a file's content (empty for a folder)
  std::string etag;       // a file's entity tag: its hash in double quotes
};

// A read-only tree of files named by "/"-separated paths relative to its root
// ("index.html", "_app/immutable/x.js"); every leading part of a file's name
// is a folder.
class FS {
 public:
  virtual ~FS() = default;
  // ErrNotExist when the tree has no such file or folder.
  virtual tavik::Result<Entry> Lookup(std::string_view name) const = 0;
};

// A tree in memory; the contents must outlive it (string literals, embedded
// data) unless it owns them (the second constructor).
class MemFS final : public FS {
 public:
  struct File {
    std::string name;
    std::string_view data;
    std::string etag;  // "" : computed from the content
  };
  explicit MemFS(std::vector<File> files);
  // A tree that owns its contents: (name, content) pairs.
  static std::shared_ptr<MemFS> WithContents(const std::vector<std::pair<std::string, std::string>>& files);
  tavik::Result<Entry> Lookup(std::string_view name) const override;
  size_t Size() const { return files_.size(); }

 private:
  void add(std::string name, std::string_view data, std::string etag);
  std::deque<std::string> owned_;
  std::map<std::string, Entry, std::less<>> files_;
  std::map<std::string, bool, std::less<>> dirs_;
};

// The compiled-in interface rooted at its build folder: "web dist: %w" when
// none was embedded, "web dist has no index.html: %w" without the shell.
tavik::Result<std::shared_ptr<const FS>> Dist();

}  // namespace tavik::web
