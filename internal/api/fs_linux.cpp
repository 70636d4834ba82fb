// The places the folder browser starts from on Linux: the root and the
// mount points of local disks, and the users' home folders.
#include <algorithm>

#include "api/internal.h"
#include "base/file.h"
#include "drives/drives.h"

namespace tavik::api {

bool skipDir(const std::string& name) { return name.empty() || name[0] == '.' || name[0] == '$'; }

Result<std::vector<StatEntry>> readFolder(const std::string& dir) {
  TAVIK_ASSIGN(File f, File::Open(dir, OpenFlags::kRead | OpenFlags::kDirectory));
  return f.ReadDirStat();
}

FolderRoots systemFolders() {
  return FolderRoots{
      .roots =
          [] {
            std::vector<std::pair<std::string, std::string>> out{{"/", "/"}};
            for (const std::string& r : drives::Roots()) {
              if (r != "/") out.emplace_back(r, r);
            }
            return out;
          },
      .shortcuts =
          [] {
            std::vector<std::pair<std::string, std::string>> out;
            auto list = readFolder("/home");
            if (!list) return out;
            for (const StatEntry& e : *list) {
              if (e.info && e.info->type == FileType::kDirectory && !skipDir(e.name)) {
                out.emplace_back(e.name, "/home/" + e.name);
              }
            }
            std::sort(out.begin(), out.end());
            return out;
          },
  };
}

}  // namespace tavik::api
