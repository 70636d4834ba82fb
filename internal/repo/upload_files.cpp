// The uploader's files (upload_internal.h): a file task reads and chunks one
// file (a large one's chunks are written by other workers, and the chunks of
// its previous version it still holds are checked and taken over), a files
// task reads a batch of small files of one folder; the chunk buffers they
// share.
#include <algorithm>
#include <cstring>

#include "repo/upload_internal.h"

namespace tavik::repo::uploadtree {

// Gives this thread's own buffer, which grows up to BufferLimit() and is kept for the next file. A
// 10000-byte file wants 14096 bytes; a buffer of 8192 then grows to 16384, if the limit allows.
// The 4096 extra bytes let one read reach past the end, so a short read shows that the file is
// over.
Bytes& Uploader::WorkerBuffer(int64_t fileSize) {
  thread_local Bytes b;
  size_t limit = BufferLimit();
  size_t want = std::min<size_t>(limit, size_t(std::max<int64_t>(fileSize, 0)) + 4096);
  if (b.size() < want) b.resize(std::max(want, std::min(limit, b.size() * 2)));
  return b;
}

void Uploader::ReadFileTask(const std::shared_ptr<FileJob>& job) {
  DirNode* node = job->node;
  std::string rel;
  fs::path path;
  int64_t expected;
  {
    std::shared_lock lk(stateMu_);
    const DirEntry& e = node->entries[job->index];
    rel = JoinRel(node->relPath, e.name);
    path = node->abs / e.name;
    expected = e.size;
  }
  if (progress_) progress_->HashingFile(rel);
  if (opts_.onFileRead) opts_.onFileRead(rel);
  hashedFiles_++;
  auto file = File::Open(path, kReadFlags);
  auto st = file ? ReadChunks(job, *file, path, expected) : Status(Fail(file.error()));
  if (!st) {
    std::lock_guard lk(job->mu);
    if (!job->err) job->err = st.error();
  }
  bool last;
  {
    std::lock_guard lk(job->mu);
    job->readDone = true;
    // readDone and pendingChunks change under the same lock, so exactly one side sees both
    // conditions met: the reader when all chunks are written by now, otherwise the ChunkTask that
    // writes the last one.
    last = job->pendingChunks == 0;
  }
  if (last) FinishFile(job);
}

// The bytes read but not yet cut are buf[start, end), and pos is the file offset of the next read.
// Next gives 0 while it needs more data. A read error concerns this file only; a failed write ends
// the upload.
Status Uploader::ReadChunks(const std::shared_ptr<FileJob>& job, File& file, const fs::path& path,
                            int64_t expected) {
  // Small files are read in one go: read-ahead hints would only cost a call.
  if (expected > int64_t(kSpreadReadStep)) file.AdviseSequential();
  // Large files hand chunks to other workers (their buffers are BufferLimit() long).
  const bool spread = Spread(expected);
  int64_t pos = 0;
  if (spread && !job->prev.Empty()) pos = TakeOverPrefix(*job, file, path, expected);
  Bytes& buf = WorkerBuffer(expected);
  size_t start = 0, end = 0;
  bool eof = false;
  Chunker::Scan scan;
  for (;;) {
    size_t cut = env_.chunker.Next(std::span<const uint8_t>(buf.data() + start, end - start), eof, scan);
    if (cut == 0) {
      if (eof) break;
      if (end == buf.size()) {
        if (start > 0) {
          std::memmove(buf.data(), buf.data() + start, end - start);
          end -= start;
          start = 0;
        } else {
          buf.resize(BufferLimit());  // the file grew since the scan
        }
      }
      size_t want = buf.size() - end;
      if (spread) want = std::min(want, kSpreadReadStep);
      TAVIK_ASSIGN(size_t n, file.ReadAt(std::span<uint8_t>(buf.data() + end, want), pos));
      if (n < want) eof = true;  // ReadAt stops short only at the end
      end += n;
      pos += int64_t(n);
      continue;
    }
    TAVIK_TRY(ctx_.Err());
    scan = {};
    size_t slot;
    {
      std::lock_guard lk(job->mu);
      // The slot fixes the chunk's place in the file before it is written, since the workers may
      // finish in another order.
      slot = job->chunks.size();
      job->chunks.push_back(ChunkRef{{}, int64_t(cut)});
      job->bytesRead += int64_t(cut);
    }
    Bytes next;
    if (spread && TakeBuffer(next)) {
      {
        std::lock_guard lk(job->mu);
        job->pendingChunks++;
      }
      // With start 100, end 1000 and cut 600, the task gets bytes 100 to 699 of the old buffer and
      // the 300 after them move to the front of the new one.
      size_t rest = end - start - cut;
      std::memcpy(next.data(), buf.data() + start + cut, rest);
      Bytes full = std::exchange(buf, std::move(next));
      Push(Task{Task::kChunk, job->node, job, slot, std::move(full), start, cut});
      start = 0;
      end = rest;
    } else {
      auto id =
          env_.contents.Write(ctx_, std::span<const uint8_t>(buf.data() + start, cut), ContentKind::kData);
      if (!id) {
        Fatal(Wrap(id.error(), "write chunk"));
        return Fail(id.error());
      }
      std::lock_guard lk(job->mu);
      job->chunks[slot].content = *id;
      start += cut;
    }
    if (progress_) progress_->HashedBytes(int64_t(cut));
  }
  return Ok();
}

// With a maxSize of 4 MiB this begins at 16 MiB. A single worker has nobody to hand chunks to.
bool Uploader::Spread(int64_t size) const {
  return size >= int64_t(4 * env_.chunker.Params().maxSize) && workers_ > 1;
}

// Takes over the leading chunks the file still holds and gives the offset where normal chunking
// goes on; 0 when there is nothing to take. The last old chunk stays out, because the end of the
// old file may have cut it and not its content.
int64_t Uploader::TakeOverPrefix(FileJob& job, File& file, const fs::path& path, int64_t size) {
  auto data = env_.contents.Read(ctx_, job.prev.content);
  auto old = data ? DecodeChunkIndex(*data) : Result<std::vector<ChunkRef>>(Fail(data.error()));
  if (!old) {
    env_.log.Debug("previous chunk index unreadable", {{"path", path.string()}, {"err", old.error()}});
    return 0;
  }
  auto c = std::make_shared<PrefixCheck>();
  c->path = path;
  // One longer than chunks: lengths 100, 200 and 50 give offsets 0, 100, 300, with the last chunk
  // left out. If the file is now 250 long, the second doesn't fit either, and one chunk is too few
  // to go on.
  c->offsets.push_back(0);
  // All chunks but the last, as far as the file reaches now.
  for (size_t i = 0; i + 1 < old->size(); i++) {
    int64_t end = c->offsets.back() + (*old)[i].length;
    if ((*old)[i].length <= 0 || (*old)[i].length > int64_t(env_.chunker.Params().maxSize) || end > size)
      break;
    c->chunks.push_back((*old)[i]);
    c->offsets.push_back(end);
  }
  const size_t n = c->chunks.size();
  if (n < 2) return 0;
  c->firstBad = n;
  size_t helpers = std::min<size_t>(size_t(workers_ - 1), n - 1);
  {
    std::lock_guard lk(qmu_);
    for (size_t i = 0; i < helpers; i++) chunkQueue_.push_back(Task{.kind = Task::kCheck, .check = c});
  }
  qcv_.notify_all();
  // Done here as well, so the check ends even when no other worker is free to help.
  CheckChunks(*c, file);
  {
    std::unique_lock lk(c->mu);
    c->closed = true;  // helpers that start from now on find nothing to do
    c->idle.wait(lk, [&] { return c->active == 0; });
  }
  // Final only now that no helper is active. If chunk 2 of 5 is bad, chunks 0 and 1 are kept and
  // reading goes on at offsets[2]; good chunks after it are read again.
  const size_t good = c->firstBad;
  std::lock_guard lk(job.mu);
  for (size_t i = 0; i < good; i++) job.chunks.push_back(c->chunks[i]);
  job.bytesRead = c->offsets[good];
  return c->offsets[good];
}

void Uploader::CheckTask(PrefixCheck& c) {
  {
    std::lock_guard lk(c.mu);
    if (c.closed) return;
    c.active++;
  }
  if (auto f = File::Open(c.path, kReadFlags)) CheckChunks(c, *f);
  std::lock_guard lk(c.mu);
  if (--c.active == 0) c.idle.notify_all();
}

void Uploader::CheckChunks(PrefixCheck& c, const File& file) {
  for (;;) {
    // next hands each index to one thread; indexes past the first bad chunk are of no use, as only
    // an unbroken prefix is kept.
    size_t i = c.next++;
    if (i >= c.chunks.size() || i >= c.firstBad) return;
    if (ctx_.Done()) return c.Bad(i);
    const ChunkRef& want = c.chunks[i];
    Bytes& buf = WorkerBuffer(want.length);
    std::span<uint8_t> part(buf.data(), size_t(want.length));
    auto n = file.ReadAt(part, c.offsets[i]);
    if (!n || *n != part.size() || env_.contents.ComputeID(part) != want.content) {
      c.Bad(i);
      return;
    }
    // The bytes match, but the repository may no longer hold the chunk; then it is written again
    // from the file.
    if (!env_.contents.Has(want.content)) {
      if (auto w = env_.contents.Write(ctx_, part, ContentKind::kData); !w || *w != want.content) {
        if (!w) Fatal(Wrap(w.error(), "write chunk"));
        c.Bad(i);
        return;
      }
    }
    if (progress_) progress_->HashedBytes(want.length);
  }
}

// Doesn't wait: with all buffers out it gives false, and the reader writes the chunk itself. That
// bounds the memory.
bool Uploader::TakeBuffer(Bytes& out) {
  std::lock_guard lk(poolMu_);
  if (!pool_.empty()) {
    out = std::move(pool_.back());
    pool_.pop_back();
    return true;
  }
  if (buffersMade_ >= chunkBuffers_) return false;
  buffersMade_++;
  out.resize(BufferLimit());
  return true;
}

void Uploader::GiveBuffer(Bytes b) {
  std::lock_guard lk(poolMu_);
  pool_.push_back(std::move(b));
}

void Uploader::ChunkTask(Task t) {
  auto w = env_.contents.Write(ctx_, std::span<const uint8_t>(t.data).subspan(t.offset, t.length),
                               ContentKind::kData);
  GiveBuffer(std::move(t.data));
  bool last;
  {
    std::lock_guard lk(t.file->mu);
    if (w)
      t.file->chunks[t.slot].content = *w;
    else if (!t.file->err)
      t.file->err = w.error();
    if (!w) Fatal(Wrap(w.error(), "write chunk"));
    last = --t.file->pendingChunks == 0 && t.file->readDone;
  }
  if (last) FinishFile(t.file);
}

void Uploader::FinishFile(const std::shared_ptr<FileJob>& job) {
  DirNode* node = job->node;
  std::string rel;
  {
    std::shared_lock lk(stateMu_);
    rel = JoinRel(node->relPath, node->entries[job->index].name);
  }
  std::optional<Error> err = job->err;
  // ObjectOf may write a chunk index and fail, so the context is tested after it and not before.
  ObjectID obj = err ? ObjectID{} : ObjectOf(*job);
  // A storage failure or cancellation ends the whole upload (no more
  // folders are finalized).
  if (ctx_.Done()) return;
  if (err) {
    RecordFailure(node, rel, *err, false);
    std::shared_lock lk(stateMu_);
    node->entryFailed[job->index] = 1;
  } else {
    // Shared though it writes: each entry has one task that fills it, and checkpoints and
    // Finalize's update take the lock exclusively.
    std::shared_lock lk(stateMu_);
    DirEntry& e = node->entries[job->index];
    e.object = obj;
    e.size = job->bytesRead;  // what was read, if the file changed meanwhile
    node->entryDone[job->index] = 1;
  }
  if (progress_) progress_->FinishedFile(rel, err ? &*err : nullptr);
  ChildDone(node);
}

// No chunk gives the empty object, the form UnchangedFile expects for an empty file. A failed
// index write gives it too, but Fatal has cancelled ctx_ by then and the callers drop the result.
ObjectID Uploader::ObjectOf(const FileJob& job) {
  if (job.chunks.size() == 1) return ObjectID::Direct(job.chunks[0].content);
  if (job.chunks.empty()) return {};
  auto w = env_.contents.Write(ctx_, EncodeChunkIndex(job.chunks), ContentKind::kMetadata);
  if (!w) {
    Fatal(Wrap(w.error(), "write chunk index"));
    return {};
  }
  return ObjectID::Indirect(*w);
}

// Reads the batch's small files into one buffer and writes them with one WriteMany; results wait
// in done until the end and are entered together. A file that fails is noted and the rest go on.
// Returns for a done context skip ChildDone, so the folder stays open.
void Uploader::FilesTask(DirNode* node, const FileBatch& batch) {
  struct Done {
    size_t index;
    std::string rel;
    ObjectID obj;
    int64_t size;
    std::optional<Error> err;
  };
  std::vector<Done> done;
  done.reserve(batch.items.size());
  // The bytes of the files read whole: done[k] is bytes [at[k], at[k] + len[k]).
  thread_local Bytes buf;
  constexpr size_t kSlack = 4096;  // read beyond the size seen: a file that grew shows
  // Room for each file plus its slack: files of 100 and 200 bytes need 300 + 8192 = 8492. Nothing
  // resizes buf later, so the spans into it hold.
  size_t need = size_t(batch.bytes) + batch.items.size() * kSlack;
  if (buf.size() < need) buf.resize(need);
  std::vector<size_t> whole, at;  // indexes in done of the files read whole, and their offsets
  size_t used = 0;
  auto dir = File::Open(node->abs, OpenFlags::kRead | OpenFlags::kDirectory);
  std::shared_ptr<FileJob> job;  // for a file chunked on its own
  for (const auto& item : batch.items) {
    if (ctx_.Done()) return;
    std::string rel = JoinRel(node->relPath, item.name);
    if (progress_) progress_->HashingFile(rel);
    if (opts_.onFileRead) opts_.onFileRead(rel);
    hashedFiles_++;
    auto f = dir ? dir->OpenAt(item.name, kReadFlags)
                 : Result<File>(Fail(ErrnoError("open", node->abs / item.name, ErrnoOf(dir.error()))));
    if (!f) {
      done.push_back({item.index, std::move(rel), {}, 0, f.error()});
      continue;
    }
    const size_t want = size_t(item.size) + kSlack;
    auto n = f->ReadAt(std::span<uint8_t>(buf.data() + used, want), 0);
    if (!n) {
      done.push_back({item.index, std::move(rel), {}, 0, n.error()});
      continue;
    }
    // A short read is the end; a file no longer than the chunker's minimum
    // is one chunk.
    if (*n < want && *n <= env_.chunker.Params().minSize) {
      if (*n > 0) {
        whole.push_back(done.size());
        at.push_back(used);
        // Only kept files move used on; the bytes of others are overwritten by the next read.
        used += *n;
      }
      done.push_back({item.index, std::move(rel), {}, int64_t(*n), std::nullopt});
      continue;
    }
    // Reached by a file that grew or is longer than one minimum chunk; ReadChunks reads it again
    // from the start into its own buffer.
    if (!job) job = std::make_shared<FileJob>();
    job->node = node;
    job->index = item.index;
    job->chunks.clear();
    job->bytesRead = 0;
    Status st = ReadChunks(job, *f, {}, item.size);  // not spread: the job stays this task's
    if (!st) {
      done.push_back({item.index, std::move(rel), {}, 0, st.error()});
      continue;
    }
    done.push_back({item.index, std::move(rel), ObjectOf(*job), job->bytesRead, std::nullopt});
  }
  if (!whole.empty() && !ctx_.Done()) {
    std::vector<std::span<const uint8_t>> data;
    data.reserve(whole.size());
    for (size_t k = 0; k < whole.size(); k++)
      data.emplace_back(buf.data() + at[k], size_t(done[whole[k]].size));
    std::vector<ContentID> ids(whole.size());
    if (auto st = env_.contents.WriteMany(ctx_, data, ContentKind::kData, ids); !st) {
      Fatal(Wrap(st.error(), "write chunk"));
      return;
    }
    for (size_t k = 0; k < whole.size(); k++) {
      done[whole[k]].obj = ObjectID::Direct(ids[k]);
      if (progress_) progress_->HashedBytes(done[whole[k]].size);
    }
  }
  if (ctx_.Done()) return;  // a storage failure or cancellation ends the upload
  for (const auto& d : done)
    if (d.err) RecordFailure(node, d.rel, *d.err, false);
  {
    std::shared_lock lk(stateMu_);
    for (const auto& d : done) {
      if (d.err) {
        node->entryFailed[d.index] = 1;
        continue;
      }
      DirEntry& e = node->entries[d.index];
      e.object = d.obj;
      e.size = d.size;  // what was read, if the file changed meanwhile
      node->entryDone[d.index] = 1;
    }
  }
  if (progress_)
    for (const auto& d : done) progress_->FinishedFile(d.rel, d.err ? &*d.err : nullptr);
  ChildDone(node);
}

}  // namespace tavik::repo::uploadtree
