/*
 * Builds listings of folders that are still being uploaded, and the totals that go with them.
 * PartialListing goes down into open subfolders first, because a parent's entry needs the child's
 * object ID and summary; AddEntries then totals what that level kept.
 */
#include "repo/upload_tree.h"

#include <algorithm>
#include <unordered_map>

namespace tavik::repo::uploadtree {

void AddEntries(const std::vector<DirEntry>& kept, DirSummary& sum) {
  for (const auto& e : kept) {
    sum.maxModTimeNs = std::max(sum.maxModTimeNs, e.mtimeNs);
    switch (e.kind) {
      case EntryKind::kFile:
        sum.totalFileCount++;
        sum.totalFileSize += e.size;
        break;
      case EntryKind::kSymlink:
        sum.totalSymlinkCount++;
        break;
      case EntryKind::kDir:
        sum.totalDirCount++;
        if (e.summary) sum.Add(*e.summary, e.name);
        break;
    }
  }
}

Result<ObjectID> PartialListing(const Context& ctx, ContentManager& contents, DirNode* node,
                                DirSummary& sum) {
  std::vector<DirEntry> kept;
  std::unordered_map<size_t, DirNode*> open;
  // Keyed by position in `entries`, since `children` holds open subfolders only and its own order
  // says nothing about theirs.
  for (const auto& c : node->children) open[c->indexInParent] = c.get();
  for (size_t i = 0; i < node->entries.size(); i++) {
    if (node->entryFailed[i]) continue;
    const DirEntry& e = node->entries[i];
    // An entry that is neither done nor an open subfolder, such as a file still being read, is
    // left out.
    if (node->entryDone[i]) {
      kept.push_back(e);
    } else if (auto it = open.find(i); it != open.end() && e.kind == EntryKind::kDir) {
      DirSummary cs;
      TAVIK_ASSIGN(ObjectID cid, PartialListing(ctx, contents, it->second, cs));
      // A copy, so the node's own entry stays unfinished for the running upload.
      DirEntry de = e;
      de.object = cid;
      de.summary = cs;
      de.size = cs.totalFileSize;
      kept.push_back(std::move(de));
    }
  }
  AddEntries(kept, sum);
  TAVIK_ASSIGN(ContentID id, contents.Write(ctx, EncodeListing(kept), ContentKind::kMetadata));
  return ObjectID::Direct(id);
}

}  // namespace tavik::repo::uploadtree
