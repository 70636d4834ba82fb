// The in-memory content index against a plain map: sorted arrays built in one
// go, a table of later additions, removals marked in place, and consolidation
// folding one into the other must answer exactly like the map.
#include "repo/index.h"

#include <map>
#include <random>

#include <gtest/gtest.h>

namespace tavik::repo {
namespace {

// IDs of a few kinds: random, sharing the leading 8 bytes (ordered by the
// rest), and sharing everything but the shard byte.
ContentID MakeID(std::mt19937_64& r, int kind) {
  std::array<uint8_t, ContentID::kSize> b{};
  for (auto& x : b) x = static_cast<uint8_t>(r());
  if (kind == 1) std::fill(b.begin(), b.begin() + 8, uint8_t{0x42});
  if (kind == 2) std::fill(b.begin(), b.end() - 1, uint8_t{0x07});
  return ContentID(b);
}

IndexEntry MakeEntry(std::mt19937_64& r) {
  return IndexEntry{static_cast<uint32_t>(r() % 1000), static_cast<uint32_t>(r()), static_cast<uint32_t>(r()),
                    static_cast<uint32_t>(r()), static_cast<uint8_t>(r() % 4)};
}

bool Same(const IndexEntry& a, const IndexEntry& b) {
  return a.pack == b.pack && a.offset == b.offset && a.packedLength == b.packedLength &&
         a.originalLength == b.originalLength && a.flags == b.flags;
}

void ExpectEqual(const ContentIndex& idx, const std::map<ContentID, IndexEntry>& model,
                 const std::vector<ContentID>& probes) {
  ASSERT_EQ(idx.Size(), model.size());
  std::map<ContentID, IndexEntry> seen;
  idx.ForEach([&](const ContentID& id, const IndexEntry& e) { EXPECT_TRUE(seen.emplace(id, e).second); });
  ASSERT_EQ(seen.size(), model.size());
  for (const auto& [id, e] : model) {
    ASSERT_TRUE(seen.contains(id));
    EXPECT_TRUE(Same(seen[id], e));
  }
  for (const auto& id : probes) {
    IndexEntry got;
    auto it = model.find(id);
    ASSERT_EQ(idx.Get(id, got), it != model.end());
    EXPECT_EQ(idx.Contains(id), it != model.end());
    if (it != model.end()) {
      EXPECT_TRUE(Same(got, it->second));
    }
  }
}

TEST(ContentIndex, AnswersLikeAMapThroughBuildsChangesAndConsolidations) {
  // {entries built at first, operations after, threads}: empty, tiny shards
  // (no directory) and shards of thousands of entries.
  struct Case {
    size_t built;
    size_t ops;
    int threads;
  };
  for (const Case& c : {Case{0, 3000, 1}, Case{300, 2000, 2}, Case{20000, 30000, 4}}) {
    SCOPED_TRACE(c.built);
    std::mt19937_64 r(c.built + 1);
    std::vector<ContentID> ids;
    for (size_t i = 0; i < c.built + c.ops / 2; i++) ids.push_back(MakeID(r, static_cast<int>(i % 3)));
    std::map<ContentID, IndexEntry> model;
    ContentIndex idx;
    // Built from three parts; every tenth ID twice, in the same part or a
    // later one: the later entry counts.
    std::vector<ContentIndex::Builder> parts;
    for (int k = 0; k < 3; k++) parts.emplace_back(c.built / 3);
    for (size_t i = 0; i < c.built; i++) {
      for (size_t k = 0; k < (i % 10 == 0 ? 2 : 1); k++) {
        IndexEntry e = MakeEntry(r);
        parts[k == 0 ? i % 3 : 2].Add(ids[i], e);
        model[ids[i]] = e;
      }
    }
    idx.Replace(std::move(parts), c.threads);
    ExpectEqual(idx, model, ids);
    for (size_t i = 0; i < c.ops; i++) {
      const ContentID& id = ids[r() % ids.size()];
      IndexEntry e = MakeEntry(r);
      switch (r() % 4) {
        case 0:
          EXPECT_EQ(idx.TryInsert(id, e), model.try_emplace(id, e).second);
          break;
        case 1:
          idx.Assign(id, e);
          model[id] = e;
          break;
        case 2:
          idx.Erase(id);
          model.erase(id);
          break;
        case 3:
          if (r() % 50 == 0) idx.Consolidate(c.threads);
          break;
      }
    }
    ExpectEqual(idx, model, ids);
    // Removal by predicate reaches the arrays and the table alike.
    size_t odd = std::erase_if(model, [](const auto& kv) { return kv.second.pack % 2 == 1; });
    EXPECT_EQ(idx.EraseIf([](const ContentID&, const IndexEntry& e) { return e.pack % 2 == 1; }), odd);
    ExpectEqual(idx, model, ids);
    idx.Consolidate(c.threads);
    ExpectEqual(idx, model, ids);
    // Entries removed and added again after consolidation.
    for (size_t i = 0; i < ids.size(); i += 7) {
      IndexEntry e = MakeEntry(r);
      EXPECT_EQ(idx.TryInsert(ids[i], e), model.try_emplace(ids[i], e).second);
    }
    ExpectEqual(idx, model, ids);
  }
}

}  // namespace
}  // namespace tavik::repo
