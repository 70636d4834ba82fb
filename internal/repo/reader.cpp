/*
 * Lays out a file's contents as chunks with offsets and serves sequential reads and seeks over
 * them. A read finds the chunk at the current position, loads it whole and copies from it; loading
 * also starts background reads of the next two chunks. Those background reads use the
 * ContentManager held by reference, so it must outlive the reader.
 */
#include "repo/reader.h"

#include <algorithm>
#include <cstring>
#include <future>
#include <map>

namespace tavik::repo {

Result<std::vector<ChunkSpan>> FileChunks(const Context& ctx, ContentManager& cm, const DirEntry& file) {
  if (file.kind != EntryKind::kFile) return Fail("not a file");
  std::vector<ChunkSpan> out;
  switch (file.object.kind) {
    case ObjectID::Kind::kNone:
      break;
    case ObjectID::Kind::kDirect:
      // The length is taken from the entry unchecked here; Load compares it with the content's
      // real size when the chunk is read.
      out.push_back({file.object.content, 0, file.size});
      break;
    case ObjectID::Kind::kIndirect: {
      TAVIK_ASSIGN(Bytes data, cm.Read(ctx, file.object.content));
      TAVIK_ASSIGN(auto refs, DecodeChunkIndex(data));
      int64_t off = 0;
      for (const auto& r : refs) {
        out.push_back({r.content, off, r.length});
        off += r.length;
      }
      // Offsets are running sums, so lengths 100 and 150 give chunks at 0 and 100 and need a file
      // size of 250.
      if (off != file.size)
        return Fail(Errorf("invalid chunk index: chunks hold {} bytes, file has {}", off, file.size));
      break;
    }
  }
  return out;
}

namespace {

class ChunkedReader final : public FileReader {
 public:
  ChunkedReader(ContentManager& cm, std::vector<ChunkSpan> chunks, int64_t size)
      : cm_(cm), chunks_(std::move(chunks)), size_(size) {}
  ~ChunkedReader() override {
    // Background reads use this object, so they must have finished before its members go.
    for (auto& [i, f] : ahead_)
      if (f.valid()) f.wait();
  }

  int64_t Size() const override { return size_; }

  Status Seek(int64_t offset) override {
    // Seeking to the very end is allowed; the next Read then returns 0. The loaded chunk is kept,
    // so a move within it costs no new read.
    if (offset < 0 || offset > size_)
      return Fail(Errorf("seek to {} outside the file of {} bytes", offset, size_));
    pos_ = offset;
    return Ok();
  }

  Result<size_t> Read(const Context& ctx, std::span<uint8_t> out) override {
    size_t done = 0;
    while (done < out.size() && pos_ < size_) {
      size_t i = ChunkAt(pos_);
      TAVIK_TRY(Load(ctx, i));
      const ChunkSpan& c = chunks_[i];
      int64_t in = pos_ - c.offset;
      size_t n = std::min<size_t>(out.size() - done, size_t(c.length - in));
      std::memcpy(out.data() + done, cur_.data() + in, n);
      done += n;
      pos_ += int64_t(n);
    }
    return done;
  }

 private:
  static constexpr size_t kReadAhead = 2;

  size_t ChunkAt(int64_t pos) const {
    // Finds the first chunk starting after pos and steps back one. With chunks at 0, 100 and 250,
    // position 100 finds index 2 and gives 1.
    auto it = std::upper_bound(chunks_.begin(), chunks_.end(), pos,
                               [](int64_t p, const ChunkSpan& c) { return p < c.offset; });
    return size_t(it - chunks_.begin()) - 1;
  }

  Status Load(const Context& ctx, size_t i) {
    if (curIndex_ == i) return Ok();
    Result<Bytes> data = Fail("not read");
    if (auto it = ahead_.find(i); it != ahead_.end()) {
      // A future can be read only once, so its entry is dropped right away; a retry after a
      // failure then reads the chunk anew.
      data = it->second.get();
      ahead_.erase(it);
    } else {
      data = cm_.Read(ctx, chunks_[i].id);
    }
    // Forget read-ahead that the reader skipped past.
    for (auto it = ahead_.begin(); it != ahead_.end();) {
      if (it->first < i || it->first > i + kReadAhead) {
        it->second.wait();
        it = ahead_.erase(it);
      } else {
        ++it;
      }
    }
    // On failure curIndex_ and cur_ still describe the previous chunk, so they stay consistent
    // with each other.
    if (!data) return Fail(data.error());
    if (int64_t(data->size()) != chunks_[i].length)
      return Fail(
          Errorf("chunk {} of the file holds {} bytes, expected {}", i, data->size(), chunks_[i].length));
    cur_ = std::move(*data);
    curIndex_ = i;
    for (size_t k = i + 1; k <= i + kReadAhead && k < chunks_.size(); k++) {
      if (ahead_.contains(k)) continue;
      ContentID id = chunks_[k].id;
      ahead_.emplace(k, std::async(std::launch::async, [this, ctx, id] { return cm_.Read(ctx, id); }));
    }
    return Ok();
  }

  ContentManager& cm_;
  std::vector<ChunkSpan> chunks_;
  int64_t size_;
  int64_t pos_ = 0;
  size_t curIndex_ = SIZE_MAX;
  Bytes cur_;
  std::map<size_t, std::future<Result<Bytes>>> ahead_;
};

}  // namespace

Result<std::unique_ptr<FileReader>> OpenObjectReader(const Context& ctx, ContentManager& cm,
                                                     const DirEntry& file) {
  TAVIK_ASSIGN(auto chunks, FileChunks(ctx, cm, file));
  return std::unique_ptr<FileReader>(new ChunkedReader(cm, std::move(chunks), file.size));
}

}  // namespace tavik::repo
