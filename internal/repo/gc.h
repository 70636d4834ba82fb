// Garbage collection of the content layer (see content_internal.h), in two
// steps. ContentManager::CollectGarbage runs both; a dry run stops after the
// plan and reports its figures.
//
// Plan: flush, reload the indexes; refuse while an index blob is unreadable
// (it may list contents that are still needed). One pass over the index
// counts the live and dead bytes of each pack. Packs younger than minPackAge
// are left alone; a pack with nothing live is deleted, one whose
// dead bytes reach the threshold is rewritten; a pack no index lists is
// deleted unless its trailer names live contents no index has (then it is
// indexed again). Reading those trailers is the only storage access besides
// listings.
//
// Execute, in an order that leaves a consistent repository at every point of
// a crash: index the recovered packs; copy the live contents of the packs to
// rewrite into new packs (sealed contents are bound to their ID, not their
// pack, so they are copied as they are, after checking them); store the new
// packs and their index; forget the contents of deleted and rewritten packs
// and write one compact index superseding all others; only then delete packs.
#pragma once

#include <vector>

#include "repo/content_impl.h"

namespace tavik::repo {

// What a collection will do, with its figures. It names packs only: the live
// contents of a pack to rewrite are found again (from its trailer) when it is
// rewritten, so that the plan's memory stays small however many contents the
// repository holds.
struct GCPlan {
  struct Pack {
    BlobID id;
    ContentKind kind = ContentKind::kData;
    uint32_t num = 0;  // in the pack table
  };
  struct Recover {
    BlobID pack;
    ContentKind kind = ContentKind::kData;
    std::vector<PackEntry> entries;  // from the pack's trailer
  };
  std::vector<Pack> remove;          // indexed packs with nothing live
  std::vector<Pack> rewrite;         // indexed packs with enough dead bytes
  std::vector<BlobID> unreferenced;  // packs no index lists that nothing live needs
  std::vector<Recover> recover;      // packs no index lists holding live contents
  // What executing the plan does (indexesCompacted is known only afterwards).
  GCResult figures;
};

Result<GCPlan> PlanGarbageCollection(const Context& ctx, ContentManager::Impl& im, const ContentIDSet& live,
                                     const GCOptions& opts);
// `live` must be the set the plan was made with.
Result<GCResult> ExecuteGarbageCollection(const Context& ctx, ContentManager::Impl& im, const GCPlan& plan,
                                          const ContentIDSet& live);

}  // namespace tavik::repo
