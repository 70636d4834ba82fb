/*
 * Turns a folder's entries into a compact binary listing and back, and adds up per-folder
 * statistics. SortEntries establishes the name order that DecodeListing demands, and EncodeListing
 * writes entries as given without checking them, so sorting has to come first. Encoder and decoder
 * walk the same fields in the same sequence, so a change to one needs the matching change in the
 * other. Malformed input ends decoding with an error that names the first rule broken.
 */
#include "repo/tree.h"

#include <algorithm>

#include "base/format.h"

namespace tavik::repo {

// The count rises even when the list is full, so errorCount is the true total and failedEntries
// only a sample of it.
void DirSummary::AddFailure(FailedEntry f) {
  errorCount++;
  if (failedEntries.size() < kMaxFailedEntries) failedEntries.push_back(std::move(f));
}

// Merges a child folder's summary into this one. Failure paths gain the prefix at each level:
// "b/c" added under "a" becomes "a/b/c". Failures beyond the cap lose their text but stay in
// errorCount.
void DirSummary::Add(const DirSummary& c, const std::string& prefix) {
  totalFileSize += c.totalFileSize;
  totalFileCount += c.totalFileCount;
  totalDirCount += c.totalDirCount;
  totalSymlinkCount += c.totalSymlinkCount;
  errorCount += c.errorCount;
  ignoredErrorCount += c.ignoredErrorCount;
  maxModTimeNs = std::max(maxModTimeNs, c.maxModTimeNs);
  for (const auto& f : c.failedEntries) {
    if (failedEntries.size() >= kMaxFailedEntries) break;
    failedEntries.push_back({prefix + "/" + f.path, f.error});
  }
}

bool ValidEntryName(std::string_view n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string_view::npos &&
         n.find('\0') == std::string_view::npos;
}

// After sorting, equal names are neighbours, so comparing each entry with the one before finds
// every duplicate. On failure the vector stays reordered.
Status SortEntries(std::vector<DirEntry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (size_t i = 0; i < entries.size(); i++) {
    if (!ValidEntryName(entries[i].name))
      return Fail(Errorf("invalid entry name {}", Quote(entries[i].name)));
    if (i > 0 && entries[i - 1].name == entries[i].name)
      return Fail(Errorf("duplicate entry name {}", Quote(entries[i].name)));
  }
  return Ok();
}

namespace {

// Version 1 had no inode change time and inode number of files.
constexpr std::string_view kMagicV1 = "TVDL\x01";
// New listings carry this header; the decoder accepts both.
constexpr std::string_view kMagic = "TVDL\x02";
constexpr size_t kMaxName = 4096, kMaxLink = 65536, kMaxText = 65536;

void PutSigned(Bytes& out, int64_t v) { wire::PutVarint(out, wire::ZigZag(v)); }

bool GetSigned(wire::Reader& r, int64_t& v) {
  uint64_t u;
  if (!r.Varint(u)) return false;
  v = wire::UnZigZag(u);
  return true;
}

// Rejects values over 32 bits instead of truncating them; 4294967296 would otherwise turn into 0.
bool GetU32(wire::Reader& r, uint32_t& v) {
  uint64_t u;
  if (!r.Varint(u) || u > UINT32_MAX) return false;
  v = uint32_t(u);
  return true;
}

// The kind byte is written even for an empty object, because the reader uses it to decide whether
// an ID follows.
void PutObject(Bytes& out, const ObjectID& o) {
  out.push_back(uint8_t(o.kind));
  if (!o.Empty()) wire::PutID(out, o.content);
}

}  // namespace

Bytes EncodeListing(std::span<const DirEntry> entries) {
  Bytes out(kMagic.begin(), kMagic.end());
  out.reserve(64 + entries.size() * 80);
  wire::PutVarint(out, entries.size());
  for (const auto& e : entries) {
    wire::PutBytes(out, e.name);
    out.push_back(uint8_t(e.kind));
    wire::PutVarint(out, e.mode);
    PutSigned(out, e.size);
    PutSigned(out, e.mtimeNs);
    wire::PutVarint(out, e.uid);
    wire::PutVarint(out, e.gid);
    PutObject(out, e.object);
    if (e.kind == EntryKind::kFile) {
      PutSigned(out, e.ctimeNs);
      wire::PutVarint(out, e.inode);
    }
    if (e.kind == EntryKind::kSymlink) wire::PutBytes(out, e.linkTarget);
    if (e.kind == EntryKind::kDir) {
      // A folder without a summary is stored with a default one, so after decoding every folder
      // has a summary.
      const DirSummary s = e.summary.value_or(DirSummary{});
      PutSigned(out, s.totalFileSize);
      PutSigned(out, s.totalFileCount);
      PutSigned(out, s.totalDirCount);
      PutSigned(out, s.totalSymlinkCount);
      PutSigned(out, s.errorCount);
      PutSigned(out, s.ignoredErrorCount);
      PutSigned(out, s.maxModTimeNs);
      wire::PutVarint(out, s.failedEntries.size());
      for (const auto& f : s.failedEntries) {
        wire::PutBytes(out, f.path);
        wire::PutBytes(out, f.error);
      }
    }
  }
  return out;
}

Result<std::vector<DirEntry>> DecodeListing(std::span<const uint8_t> data) {
  auto bad = [](std::string_view what) { return Fail(Errorf("invalid folder listing: {}", what)); };
  wire::Reader r(data);
  bool v1 = r.Magic(kMagicV1);
  if (!v1 && !r.Magic(kMagic)) return bad("wrong header");
  uint64_t n;
  // Every entry takes at least 9 bytes (an empty file with a one-letter name).
  if (!r.Varint(n) || n > r.Remaining() / 9) return bad("bad entry count");
  std::vector<DirEntry> out;
  // The count check above bounds this allocation by the input size: 900 remaining bytes allow at
  // most 100 entries.
  out.reserve(n);
  for (uint64_t i = 0; i < n; i++) {
    DirEntry e;
    uint8_t kind, okind;
    if (!r.String(e.name, kMaxName) || !r.Byte(kind) || !GetU32(r, e.mode) || !GetSigned(r, e.size) ||
        !GetSigned(r, e.mtimeNs) || !GetU32(r, e.uid) || !GetU32(r, e.gid) || !r.Byte(okind))
      return bad("truncated entry");
    if (!ValidEntryName(e.name)) return bad(fmt::format("invalid name {}", Quote(e.name)));
    // Strict comparison rejects repeated names as well as unsorted ones.
    if (!out.empty() && !(out.back().name < e.name)) return bad("entries out of order");
    if (kind < 1 || kind > 3) return bad("unknown entry kind");
    e.kind = EntryKind(kind);
    if (e.size < 0) return bad("negative size");
    if (okind > 2) return bad("unknown object kind");
    e.object.kind = ObjectID::Kind(okind);
    if (!e.object.Empty() && !r.ID(e.object.content)) return bad("bad object ID");
    if (e.kind == EntryKind::kDir && e.object.Empty()) return bad("folder without listing");
    // A file has an object exactly when its size is not zero: size 5 without an object fails, and
    // so does size 0 with one.
    if (e.kind == EntryKind::kFile && e.object.Empty() != (e.size == 0))
      return bad("file size and object disagree");
    // Version 1 listings skip this read, leaving both fields at their DirEntry defaults.
    if (e.kind == EntryKind::kFile && !v1 && (!GetSigned(r, e.ctimeNs) || !r.Varint(e.inode)))
      return bad("truncated entry");
    if (e.kind == EntryKind::kSymlink && !r.String(e.linkTarget, kMaxLink)) return bad("bad link target");
    if (e.kind == EntryKind::kDir) {
      DirSummary s;
      uint64_t nf;
      if (!GetSigned(r, s.totalFileSize) || !GetSigned(r, s.totalFileCount) ||
          !GetSigned(r, s.totalDirCount) || !GetSigned(r, s.totalSymlinkCount) ||
          !GetSigned(r, s.errorCount) || !GetSigned(r, s.ignoredErrorCount) ||
          !GetSigned(r, s.maxModTimeNs) || !r.Varint(nf))
        return bad("truncated summary");
      // Capping nf first keeps its cast to int64_t in range. Listed failures can't outnumber
      // errorCount, which matches how AddFailure and Add count. maxModTimeNs is not checked and
      // may be negative.
      if (s.totalFileSize < 0 || s.totalFileCount < 0 || s.totalDirCount < 0 || s.totalSymlinkCount < 0 ||
          s.errorCount < 0 || s.ignoredErrorCount < 0 || nf > DirSummary::kMaxFailedEntries ||
          int64_t(nf) > s.errorCount)
        return bad("bad summary");
      for (uint64_t k = 0; k < nf; k++) {
        FailedEntry f;
        if (!r.String(f.path, kMaxText) || !r.String(f.error, kMaxText)) return bad("truncated summary");
        s.failedEntries.push_back(std::move(f));
      }
      e.summary = std::move(s);
    }
    out.push_back(std::move(e));
  }
  // Leftover bytes mean the count and the content disagree, so the whole listing is refused.
  if (r.Remaining() != 0) return bad("trailing bytes");
  return out;
}

}  // namespace tavik::repo
