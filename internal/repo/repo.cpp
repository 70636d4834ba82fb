/*
 * Implements the repository on top of the content layer: snapshots, policies, maintenance data and
 * session markers are small manifests told apart by a prefix, and file data lives in contents they
 * refer to. Connect writes a local configuration that Open later reads to reach the storage.
 * Changes go through a session, which holds a lock in this process and leaves a marker in the
 * storage for other clients. Snapshots are written only after their contents are flushed. Full
 * maintenance marks what the snapshots reach and has the content layer collect the rest, sparing
 * packs young enough to belong to running sessions.
 */
#include "repo/repo.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/file.h"
#include "base/format.h"
#include "repo/chunker.h"
#include "repo/fsstorage.h"
#include "repo/parallel.h"
#include "repo/reader.h"
#include "repo/restore.h"
#include "repo/upload.h"

namespace tavik::repo {

namespace fs = std::filesystem;
using nlohmann::json;

const Error ErrNotAFolder = Error::Sentinel("not a folder");
const Error ErrSnapshotNotFound = Error::Sentinel("snapshot not found");
const Error ErrNotConnected = Error::Sentinel("repository is not connected");

namespace {

// Manifest prefixes (the content layer owns "p", "q", "i").
constexpr std::string_view kSnapshotPrefix = "s";
// Holds one manifest named "global" and one per source, named by SourceKey.
constexpr std::string_view kPolicyPrefix = "o";
// Holds "params", which a caller sets, and "state", which RunMaintenance rewrites after a run.
constexpr std::string_view kMaintenancePrefix = "m";
// Named by session ID; each lives from the start of RunSession to its end.
constexpr std::string_view kSessionPrefix = "w";
// Snapshot manifests fetched at once when neither memory nor the local copies
// have them.
constexpr size_t kManifestFetchThreads = 8;

// A snapshot ID from a caller becomes a manifest name and also a file name in the local copies, so
// path separators and ".." are refused before it is used. The cast to uint8_t is needed because
// isalnum is undefined for negative char values.
bool ValidManifestName(std::string_view n) {
  if (n.empty() || n.size() > 150) return false;
  for (char c : n)
    if (!(std::isalnum(uint8_t(c)) || c == '-' || c == '_' || c == '.')) return false;
  return n.find("..") == std::string_view::npos;
}

// The result has two digits per byte: RandomHex(4) gives 8 characters.
std::string RandomHex(size_t bytes) { return HexEncode(RandomBytes(bytes)); }

struct LocalConfig {
  ConnectionInfo storage;
  fs::path cacheDir;
  ClientOptions client;
  std::string repositoryID;
};

// The keys must match those ReadConfig looks up; except for "repositoryId", a missing one that it
// asks for makes the file invalid.
json ConfigJson(const LocalConfig& c) {
  return {{"version", 1},
          {"storage", {{"kind", c.storage.kind}, {"options", c.storage.options}}},
          {"cacheDirectory", c.cacheDir.string()},
          {"client",
           {{"hostname", c.client.hostname},
            {"username", c.client.username},
            {"description", c.client.description}}},
          {"repositoryId", c.repositoryID}};
}

// A missing file becomes ErrNotConnected, so callers can tell "never connected" from a file that
// can't be read. Bad JSON, missing keys and wrong types throw inside the parser and are turned
// into an error here.
Result<LocalConfig> ReadConfig(const fs::path& file) {
  auto text = ReadFile(file);
  if (!text) {
    if (IsNotExist(text.error())) return Fail(Wrap(ErrNotConnected, file.string()));
    return Fail(text.error());
  }
  try {
    json j = json::parse(*text);
    LocalConfig c;
    c.storage.kind = j.at("storage").at("kind").get<std::string>();
    c.storage.options = j.at("storage").at("options");
    c.cacheDir = j.at("cacheDirectory").get<std::string>();
    const json& cl = j.at("client");
    c.client = {cl.at("hostname").get<std::string>(), cl.at("username").get<std::string>(),
                cl.at("description").get<std::string>()};
    // May be absent; the ID is then empty and Open skips its check that the storage still holds
    // the same repository.
    c.repositoryID = j.value("repositoryId", "");
    // A relative cache folder is taken from the configuration file's folder, not the working
    // directory: "cache" in /home/u/repo.json means /home/u/cache.
    if (!c.cacheDir.empty() && c.cacheDir.is_relative()) c.cacheDir = file.parent_path() / c.cacheDir;
    return c;
  } catch (const std::exception& e) {
    return Fail(Errorf("invalid repository configuration {}: {}", file.string(), e.what()));
  }
}

// Stored beside a source's policy, whose manifest name is only a key computed from the source.
// LoadPolicy doesn't read it.
json SourceJson(const SourceInfo& s) { return {{"host", s.host}, {"user", s.user}, {"path", s.path}}; }

// What other clients learn about a running session. RunMaintenance uses `start` to judge how old
// the session's packs can be and `updated` to decide whether the session still counts.
struct SessionMarker {
  std::string id, purpose, host, user;
  Time start{}, updated{};
};

}  // namespace

// ---- creation and connection ----

Status CreateRepository(const Context& ctx, BlobStorage& storage, std::string_view passphrase,
                        const FormatOptions& opts) {
  TAVIK_TRY(CreateFormat(ctx, storage, passphrase, opts));
  return Ok();
}

Status Connect(const Context& ctx, BlobStorage& storage, const fs::path& configFile,
               std::string_view passphrase, const ConnectOptions& opts) {
  // The format is opened before anything is written, so a failure here leaves an existing
  // configuration file as it was.
  TAVIK_ASSIGN(Format f, OpenFormat(ctx, storage, passphrase));
  LocalConfig c;
  c.storage = storage.ConnectionInfo();
  c.cacheDir = opts.cacheDir;
  c.client = opts.client;
  // Remembered so that Open notices when the same storage location later holds a different
  // repository.
  c.repositoryID = HexEncode(f.repositoryID);
  // A bare file name has an empty parent path, and there is no folder to create.
  if (!configFile.parent_path().empty()) {
    if (auto made = MakeDirs(configFile.parent_path(), 0777); !made)
      return Fail(ErrnoError("create folder", configFile.parent_path(), ErrnoOf(made.error())));
  }
  // The file carries the storage options, hence access for the owner only. It is replaced
  // atomically, so a reader sees the old or the new text and not a mixture.
  return WriteFileAtomic(configFile, ConfigJson(c).dump(2), {.mode = 0600, .sync = true});
}

Status Disconnect(const fs::path& configFile) {
  // A file that is already gone counts as success. Only the configuration is removed; the cache
  // folder and the storage are left as they are.
  if (auto r = Remove(configFile); !r && !IsNotExist(r.error())) return r;
  return Ok();
}

// ---- the repository ----

struct Repository::Impl {
  fs::path configFile;
  LocalConfig config;
  std::shared_ptr<BlobStorage> storage;
  Format format;
  std::unique_ptr<ContentManager> cm;
  std::unique_ptr<Chunker> chunker;
  Logger log;
  std::shared_ptr<Clock> clock;
  // Empty when no cache folder is configured; manifests are then kept in memory only.
  fs::path manifestCacheDir;

  // Held shared by write sessions and exclusively by direct sessions and
  // Close, for their whole run; taken before any other lock.
  std::shared_mutex sessions;
  // State below is protected by `sessions` (written under the exclusive lock).
  bool closed = false;

  std::mutex sessionsMu;
  // State below is protected by sessionsMu.
  std::map<std::string, SessionMarker> liveSessions;  // this process's, by ID

  std::mutex cacheMu;
  // State below is protected by cacheMu.
  std::map<std::string, SnapshotManifest> manifests;  // by name; manifests never change

  std::string SourceKey(const SourceInfo& s) const {
    // The newlines keep the fields apart: host "ab" with user "c" would otherwise give the same
    // text as host "a" with user "bc". ListSources takes the text before the first "-" of a name
    // as the key, so a key must not contain one. As the key is cut to 32 characters, ListSnapshots
    // still compares the source itself.
    std::string text = "source\n" + s.host + "\n" + s.user + "\n" + s.path;
    return cm->ComputeID(AsBytes(text)).String().substr(0, 32);
  }

  Result<SnapshotManifest> LoadManifest(const Context& ctx, const std::string& name) {
    {
      // The lock covers only the lookup, not the reads below, so that LoadManifests can fetch in
      // parallel. Two threads may then load the same name; the emplace at the end keeps the first
      // copy, which is equal.
      std::lock_guard lk(cacheMu);
      if (auto it = manifests.find(name); it != manifests.end()) return it->second;
    }
    std::optional<SnapshotManifest> m;
    if (!manifestCacheDir.empty()) {
      if (auto text = ReadFile(manifestCacheDir / name)) {
        // A local copy that can't be decoded is passed over, and the manifest is fetched again and
        // the copy rewritten.
        if (auto d = DecodeManifest(AsBytes(*text))) m = std::move(*d);
      }
    }
    if (!m) {
      auto data = cm->GetManifest(ctx, kSnapshotPrefix, name);
      if (!data) {
        // The content layer's error is translated, because callers such as LoadManifests and
        // ListSources test for ErrSnapshotNotFound to skip snapshots deleted in the meantime.
        if (data.error().Is(ErrManifestNotFound))
          return Fail(Error::Wrapped(fmt::format("snapshot {}: {}", name, ErrSnapshotNotFound.Message()),
                                     ErrSnapshotNotFound));
        return Fail(Wrap(data.error(), fmt::format("load snapshot {}", name)));
      }
      TAVIK_ASSIGN_WRAP(SnapshotManifest d, DecodeManifest(*data), fmt::format("snapshot {}", name));
      m = std::move(d);
      if (!manifestCacheDir.empty()) {
        // A cache: a copy that could not be written is fetched again next time.
        MakeDirs(manifestCacheDir, 0700).IgnoreError();
        WriteFileAtomic(manifestCacheDir / name, AsText(*data), {.mode = 0600, .sync = false}).IgnoreError();
      }
    }
    // The ID is the manifest's name and is set here for both ways of loading, from the local copy
    // and from the storage.
    m->id = name;
    std::lock_guard lk(cacheMu);
    manifests.emplace(name, *m);
    return *m;
  }

  void ForgetManifest(const std::string& name) {
    {
      std::lock_guard lk(cacheMu);
      manifests.erase(name);
    }
    // A leftover copy is never read: its snapshot is no longer listed.
    if (!manifestCacheDir.empty()) Remove(manifestCacheDir / name).IgnoreError();
  }

  // The manifests of `names` that exist, in that order, those missing from
  // memory and the local copies fetched several at once (a new device or a
  // lost cache must not fetch them one after another).
  Result<std::vector<SnapshotManifest>> LoadManifests(const Context& ctx,
                                                      const std::vector<std::string>& names) {
    // One slot per name lets the workers store results without a lock and keeps the order of
    // `names`, whichever fetch ends first. A slot left empty is a snapshot that has vanished.
    std::vector<std::optional<SnapshotManifest>> got(names.size());
    TAVIK_TRY(ParallelFor(ctx, names.size(), kManifestFetchThreads, [&](size_t i) -> Status {
      auto m = LoadManifest(ctx, names[i]);
      if (!m) {
        if (m.error().Is(ErrSnapshotNotFound)) return Ok();  // deleted meanwhile
        return Fail(m.error());
      }
      got[i] = std::move(*m);
      return Ok();
    }));
    std::vector<SnapshotManifest> out;
    for (auto& m : got) {
      if (m) out.push_back(std::move(*m));
    }
    return out;
  }

  Result<std::vector<std::string>> SnapshotNames(const Context& ctx) {
    TAVIK_ASSIGN(auto infos, cm->ListManifests(ctx, kSnapshotPrefix));
    std::vector<std::string> names;
    for (auto& i : infos) names.push_back(std::move(i.name));
    // Sorting brings the names of one source together, which ListSources needs for its grouping.
    std::sort(names.begin(), names.end());
    return names;
  }

  Result<std::string> PutSnapshot(const Context& ctx, SnapshotManifest& m) {
    // Every content the manifest references must be durable and indexed first.
    TAVIK_TRY_WRAP(cm->Flush(ctx), "flush contents");
    // The start time is padded to 16 hex digits so that names of one source sort by time: one
    // second after the epoch is 000000003b9aca00. The random part separates snapshots with the
    // same start time, such as the checkpoints of one upload.
    std::string name = SourceKey(m.source) + "-" + fmt::format("{:016x}", uint64_t(UnixNanos(m.startTime))) +
                       "-" + RandomHex(4);
    Bytes data = EncodeManifest(m);
    TAVIK_TRY(cm->PutManifest(ctx, kSnapshotPrefix, name, data));
    // Set only once the manifest is stored, so a failed call leaves the caller's ID unchanged.
    m.id = name;
    std::lock_guard lk(cacheMu);
    manifests.emplace(name, m);
    return name;
  }

  Status PutSession(const Context& ctx, const SessionMarker& s) {
    // The ID isn't part of the JSON; Sessions takes it from the manifest's name. Times are stored
    // as nanoseconds since the epoch.
    json j = {{"purpose", s.purpose},
              {"host", s.host},
              {"user", s.user},
              {"start", UnixNanos(s.start)},
              {"updated", UnixNanos(s.updated)}};
    std::string text = j.dump();
    return cm->PutManifest(ctx, kSessionPrefix, s.id, AsBytes(text));
  }

  Result<std::vector<SessionMarker>> Sessions(const Context& ctx) {
    TAVIK_ASSIGN(auto infos, cm->ListManifests(ctx, kSessionPrefix));
    std::vector<SessionMarker> out;
    for (const auto& i : infos) {
      auto data = cm->GetManifest(ctx, kSessionPrefix, i.name);
      if (!data) {
        if (data.error().Is(ErrManifestNotFound)) continue;  // ended meanwhile
        return Fail(data.error());
      }
      try {
        json j = json::parse(AsText(*data));
        out.push_back({i.name, j.at("purpose").get<std::string>(), j.at("host").get<std::string>(),
                       j.at("user").get<std::string>(), FromUnixNanos(j.at("start").get<int64_t>()),
                       FromUnixNanos(j.at("updated").get<int64_t>())});
      } catch (const std::exception& e) {
        // An unreadable marker fails the whole listing. Skipping it would make RunMaintenance
        // overlook a session that may still be writing, and its packs could be collected.
        return Fail(Errorf("invalid session marker {}: {}", i.name, e.what()));
      }
    }
    return out;
  }

  Status RunSession(const Context& ctx, const WriteSessionOptions& opts, bool direct, Repository* repo,
                    const std::function<Status(RepositoryWriter&)>& fn) {
    // The caller already holds `sessions`, shared or exclusively, so `closed` can't change while
    // the session runs.
    if (closed) return Fail(ErrClosed);
    SessionMarker marker{RandomHex(8),           opts.purpose, config.client.hostname,
                         config.client.username, clock->Now(), clock->Now()};
    // The marker is stored before fn runs, so other clients can see the session before it writes
    // its first contents.
    TAVIK_TRY_WRAP(PutSession(ctx, marker), "start session");
    {
      std::lock_guard lk(sessionsMu);
      liveSessions.emplace(marker.id, marker);
    }
    RepositoryWriter w(repo, marker.id, opts.purpose, direct);
    Status st = fn(w);
    // After a failure the contents written so far are flushed only if the options ask for it. A
    // flush error is reported only when fn itself succeeded; otherwise fn's own error is the one
    // returned.
    if (st || opts.flushOnFailure) {
      Status f = cm->Flush(ctx);
      if (st && !f) st = Fail(Wrap(f.error(), "flush"));
    }
    // The marker goes even when the session failed; a leftover would only
    // hold maintenance back until it expires.
    {
      std::lock_guard lk(sessionsMu);
      liveSessions.erase(marker.id);
    }
    // Uses a context without cancellation, because a cancelled session must still be able to
    // remove its marker.
    cm->DeleteManifest(WithoutCancel(ctx), kSessionPrefix, marker.id).IgnoreError();
    return st;
  }

  // Tells other clients' maintenance that a long session is still alive.
  Status RefreshSession(const Context& ctx, const std::string& id) {
    SessionMarker m;
    {
      std::lock_guard lk(sessionsMu);
      auto it = liveSessions.find(id);
      // A session that has ended has no entry; writing its marker again would bring back one that
      // RunSession is removing.
      if (it == liveSessions.end()) return Ok();
      it->second.updated = clock->Now();
      // Copied so that the write to the storage happens without holding sessionsMu.
      m = it->second;
    }
    return PutSession(ctx, m);
  }

  // An empty optional means that no policy is stored under the name, which callers can tell from a
  // stored policy that sets nothing.
  Result<std::optional<Policy>> LoadPolicy(const Context& ctx, const std::string& name) {
    auto data = cm->GetManifest(ctx, kPolicyPrefix, name);
    if (!data) {
      if (data.error().Is(ErrManifestNotFound)) return std::optional<Policy>{};
      return Fail(Wrap(data.error(), "load policy"));
    }
    try {
      json j = json::parse(AsText(*data));
      // FromJson takes text, so the inner object is written out again and parsed by the same code
      // that reads a bare policy.
      TAVIK_ASSIGN(Policy p, Policy::FromJson(j.at("policy").dump()));
      return std::optional<Policy>(std::move(p));
    } catch (const std::exception& e) {
      return Fail(Errorf("invalid policy {}: {}", name, e.what()));
    }
  }

  Status StorePolicy(const Context& ctx, const std::string& name, const std::optional<SourceInfo>& src,
                     const Policy& p) {
    json j = {{"policy", json::parse(p.ToJson())}};
    // The global policy belongs to no source and is stored without this key.
    if (src) j["source"] = SourceJson(*src);
    std::string text = j.dump();
    return cm->PutManifest(ctx, kPolicyPrefix, name, AsBytes(text));
  }
};

Repository::Repository(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Repository::~Repository() = default;

// Builds the layers from the bottom up: configuration, storage, format, contents, then the
// repository around them. A failing step returns its error before a Repository exists.
Result<std::shared_ptr<Repository>> Open(const Context& ctx, const fs::path& configFile,
                                         std::string_view passphrase, const OpenOptions& opts) {
  TAVIK_ASSIGN(LocalConfig config, ReadConfig(configFile));
  TAVIK_ASSIGN_WRAP(auto storage, OpenStorage(config.storage), "open storage");
  TAVIK_ASSIGN(Format format, OpenFormat(ctx, *storage, passphrase));
  // Catches a storage location whose repository was replaced since Connect, before contents are
  // opened with a cache that belongs to another one.
  if (!config.repositoryID.empty() && config.repositoryID != HexEncode(format.repositoryID))
    return Fail(Errorf("storage holds repository {}, not the connected {}", HexEncode(format.repositoryID),
                       config.repositoryID));
  ContentOptions co;
  co.cacheDir = config.cacheDir.empty() ? fs::path() : config.cacheDir / "contents";
  // A positive value from the caller wins; otherwise file system storage gets 6 parallel uploads
  // and other kinds 4.
  co.uploadParallelism = opts.uploadParallelism > 0                          ? opts.uploadParallelism
                         : storage->ConnectionInfo().kind == kFilesystemKind ? 6
                                                                             : 4;
  co.log = opts.log;
  // Must come before the moves below, since it still uses the local `storage` and `format`.
  TAVIK_ASSIGN_WRAP(auto cm, ContentManager::Open(ctx, storage, format, co), "open contents");
  auto impl = std::make_unique<Repository::Impl>();
  impl->configFile = configFile;
  impl->config = std::move(config);
  impl->storage = std::move(storage);
  impl->format = std::move(format);
  impl->cm = std::move(cm);
  // The chunk boundaries depend on a repository secret, so they don't reveal
  // anything about the contents to the storage.
  ContentID seed = impl->cm->ComputeID(AsBytes("tavik chunker seed"));
  // The first 8 bytes of the ID become the seed, highest byte first. Changing the text or the byte
  // order would move the chunk boundaries, and files uploaded afterwards would no longer share
  // most chunks with those already stored.
  uint64_t s = 0;
  for (int i = 0; i < 8; i++) s = (s << 8) | seed.Bytes()[i];
  impl->chunker = std::make_unique<Chunker>(ChunkerParams::Default(), s);
  impl->log = opts.log;
  impl->clock = opts.clock ? opts.clock : SystemClock::Shared();
  // Reads the path from impl->config, as the local `config` has been moved from. The folder lies
  // next to "contents", which the content layer uses.
  if (!impl->config.cacheDir.empty()) impl->manifestCacheDir = impl->config.cacheDir / "snapshots";
  return std::make_shared<Repository>(std::move(impl));
}

Status Repository::Close(const Context& ctx) {
  // Waits for running sessions of this process and keeps new ones out. Close must not be called
  // from inside a session's function, which runs with this lock held and would wait for itself.
  std::unique_lock lk(impl_->sessions);
  if (impl_->closed) return Ok();
  impl_->closed = true;
  Status st = impl_->cm->Close(ctx);
  // The storage is closed even if closing the contents failed; the first of the two errors is
  // returned. A second Close does nothing.
  Status s2 = impl_->storage->Close(ctx);
  if (!st) return st;
  return s2;
}

const Bytes& Repository::UniqueID() const { return impl_->format.repositoryID; }
const ClientOptions& Repository::Client() const { return impl_->config.client; }
ContentManager& Repository::Contents() { return *impl_->cm; }
const fs::path& Repository::ConfigFile() const { return impl_->configFile; }

// Loads about one manifest per source instead of one per snapshot. The names k1-a, k1-b and k2-c
// form two groups, so two manifests are enough.
Result<std::vector<SourceInfo>> Repository::ListSources(const Context& ctx) {
  TAVIK_ASSIGN(auto names, impl_->SnapshotNames(ctx));
  // Names start with their source's key: one manifest per key tells the
  // source (the next one if it was deleted meanwhile).
  std::vector<std::vector<std::string>> byKey;
  std::string lastKey;
  for (const auto& n : names) {
    std::string key = n.substr(0, n.find('-'));
    // Comparing with the previous key is enough because SnapshotNames returns the names sorted.
    if (byKey.empty() || key != lastKey) byKey.emplace_back();
    byKey.back().push_back(n);
    lastKey = key;
  }
  std::vector<std::optional<SourceInfo>> found(byKey.size());
  TAVIK_TRY(ParallelFor(ctx, byKey.size(), kManifestFetchThreads, [&](size_t i) -> Status {
    for (const auto& n : byKey[i]) {
      auto m = impl_->LoadManifest(ctx, n);
      if (m) {
        found[i] = m->source;
        return Ok();
      }
      // Only a deleted snapshot moves on to the next name. If a whole group has vanished, its slot
      // stays empty and the source is left out.
      if (!m.error().Is(ErrSnapshotNotFound)) return Fail(m.error());
    }
    return Ok();
  }));
  std::vector<SourceInfo> out;
  for (auto& f : found) {
    if (f) out.push_back(std::move(*f));
  }
  // The groups are in the order of their keys, which says nothing about the sources, so the result
  // is sorted here; unique needs equal entries side by side.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<std::vector<SnapshotManifest>> Repository::ListSnapshots(const Context& ctx, const SourceInfo& src) {
  TAVIK_ASSIGN(auto names, impl_->SnapshotNames(ctx));
  std::string prefix = impl_->SourceKey(src) + "-";
  // Filtering by name comes first, so that manifests of other sources aren't fetched.
  std::erase_if(names, [&](const std::string& n) { return !n.starts_with(prefix); });
  TAVIK_ASSIGN(auto all, impl_->LoadManifests(ctx, names));
  std::vector<SnapshotManifest> out;
  for (auto& m : all) {
    if (m.source == src) out.push_back(std::move(m));
  }
  // Checkpoints of one upload share its start time; the later one holds more.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::tie(a.startTime, a.endTime) < std::tie(b.startTime, b.endTime);
  });
  return out;
}

Result<SnapshotManifest> Repository::LoadSnapshot(const Context& ctx, std::string_view id) {
  // A malformed ID can't name a snapshot and gives the same error as an unknown one, without any
  // lookup.
  if (!ValidManifestName(id))
    return Fail(Error::Wrapped(fmt::format("snapshot {}: {}", Quote(id), ErrSnapshotNotFound.Message()),
                               ErrSnapshotNotFound));
  return impl_->LoadManifest(ctx, std::string(id));
}

Result<std::vector<DirEntry>> Repository::ListFolder(const Context& ctx, const DirEntry& dir) {
  if (!dir.IsDir()) return Fail(ErrNotAFolder);
  return ReadListing(ctx, *impl_->cm, dir.object);
}

Result<std::optional<DirEntry>> Repository::FindChild(const Context& ctx, const DirEntry& dir,
                                                      std::string_view name) {
  TAVIK_ASSIGN(auto entries, ListFolder(ctx, dir));
  // The binary search relies on the listing being sorted by name in the order of std::string's
  // "<". A name that isn't there gives an empty optional, not an error.
  auto it = std::lower_bound(entries.begin(), entries.end(), name,
                             [](const DirEntry& e, std::string_view n) { return e.name < n; });
  if (it == entries.end() || it->name != name) return std::optional<DirEntry>{};
  return std::optional<DirEntry>(std::move(*it));
}

Result<std::unique_ptr<FileReader>> Repository::OpenFile(const Context& ctx, const DirEntry& file) {
  return OpenObjectReader(ctx, *impl_->cm, file);
}

Result<RestoreStats> Repository::Restore(const Context& ctx, const DirEntry& entry, const fs::path& dest,
                                         const RestoreOutputOptions& out, const RestoreOptions& opts) {
  return RestoreEntry(ctx, *impl_->cm, entry, dest, out, opts);
}

Result<Policy> Repository::GlobalPolicy(const Context& ctx) {
  TAVIK_ASSIGN(auto p, impl_->LoadPolicy(ctx, "global"));
  // Without a stored global policy this is a policy with nothing set, not the defaults;
  // EffectivePolicy adds those.
  return p.value_or(Policy{});
}

Result<std::optional<Policy>> Repository::SourcePolicy(const Context& ctx, const SourceInfo& src) {
  return impl_->LoadPolicy(ctx, impl_->SourceKey(src));
}

Result<Policy> Repository::EffectivePolicy(const Context& ctx, const SourceInfo& src) {
  TAVIK_ASSIGN(Policy g, GlobalPolicy(ctx));
  TAVIK_ASSIGN(auto s, SourcePolicy(ctx, src));
  // Later layers win: with 10 latest by default, 5 in the global policy and nothing in the
  // source's own, the result is 5.
  Policy eff = Policy::Defaults().MergedWith(g);
  if (s) eff = eff.MergedWith(*s);
  return eff;
}

Result<MaintenanceParams> Repository::GetMaintenanceParams(const Context& ctx) {
  auto data = impl_->cm->GetManifest(ctx, kMaintenancePrefix, "params");
  if (!data) {
    // The default parameters have an empty owner, which matches no client, so RunMaintenance does
    // nothing until SetMaintenanceParams names one.
    if (data.error().Is(ErrManifestNotFound)) return MaintenanceParams{};
    return Fail(data.error());
  }
  return MaintenanceParams::FromJson(AsText(*data));
}

Status Repository::WriteSession(const Context& ctx, const WriteSessionOptions& opts,
                                const std::function<Status(RepositoryWriter&)>& fn) {
  // Shared, so several write sessions can run at once in this process, while a direct session or
  // Close waits for them. The lock isn't recursive: fn must not start another session on the same
  // repository.
  std::shared_lock lk(impl_->sessions);
  return impl_->RunSession(ctx, opts, false, this, fn);
}

Status Repository::DirectWriteSession(const Context& ctx, const WriteSessionOptions& opts,
                                      const std::function<Status(RepositoryWriter&)>& fn) {
  // Exclusive, but only within this process. Sessions of other clients aren't held back;
  // RunMaintenance allows for them through their markers.
  std::unique_lock lk(impl_->sessions);
  return impl_->RunSession(ctx, opts, true, this, fn);
}

// ---- writer ----

Status RepositoryWriter::SetGlobalPolicy(const Context& ctx, const Policy& p) {
  return repo_->impl_->StorePolicy(ctx, "global", std::nullopt, p);
}

Status RepositoryWriter::SetSourcePolicy(const Context& ctx, const SourceInfo& src, const Policy& p) {
  return repo_->impl_->StorePolicy(ctx, repo_->impl_->SourceKey(src), src, p);
}

Status RepositoryWriter::SetMaintenanceParams(const Context& ctx, const MaintenanceParams& p) {
  std::string text = p.ToJson();
  // Kept apart from the "state" manifest, so changing the parameters doesn't reset the times of
  // the last runs.
  return repo_->impl_->cm->PutManifest(ctx, kMaintenancePrefix, "params", AsBytes(text));
}

Result<SnapshotManifest> RepositoryWriter::Upload(const Context& ctx, const fs::path& folder,
                                                  const SourceInfo& src, const Policy& policy,
                                                  const std::vector<SnapshotManifest>& previous,
                                                  const UploadOptions& opts) {
  auto* impl = repo_->impl_.get();
  // Gives the upload its way to store a snapshot: the callback goes through PutSnapshot, so
  // contents are flushed before a manifest refers to them.
  UploadEnv env{*impl->cm, *impl->chunker, impl->log, impl->clock,
                [impl, id = sessionId_](const Context& c, SnapshotManifest& m) -> Result<std::string> {
                  TAVIK_ASSIGN(std::string name, impl->PutSnapshot(c, m));
                  // Saving a snapshot doubles as a sign of life, which keeps a long session's
                  // marker from expiring. A failed refresh is only logged, because the snapshot
                  // itself is already stored.
                  if (auto st = impl->RefreshSession(c, id); !st)
                    impl->log.Warn("refresh session marker", {{"err", st.error()}});
                  return name;
                }};
  return RunUpload(ctx, env, folder, src, policy, previous, opts);
}

Result<std::string> RepositoryWriter::SaveSnapshot(const Context& ctx, SnapshotManifest& m) {
  // The new snapshot is stored before the ones it supersedes are deleted, so a failure here leaves
  // the checkpoints in place. A checkpoint that can't be deleted is only logged and doesn't fail
  // the save.
  TAVIK_ASSIGN(std::string id, repo_->impl_->PutSnapshot(ctx, m));
  for (const auto& old : m.supersedes) {
    if (auto st = DeleteSnapshot(ctx, old); !st)
      repo_->impl_->log.Warn("remove checkpoint", {{"snapshot", old}, {"err", st.error()}});
  }
  m.supersedes.clear();
  return id;
}

Status RepositoryWriter::DeleteSnapshot(const Context& ctx, std::string_view id) {
  if (!ValidManifestName(id)) return Fail(ErrSnapshotNotFound);
  std::string name(id);
  Status st = repo_->impl_->cm->DeleteManifest(ctx, kSnapshotPrefix, name);
  // A snapshot that is already gone counts as deleted, so repeating the call does no harm. Only
  // the manifest is removed; its contents stay until a full maintenance run finds them
  // unreachable.
  if (!st && !st.error().Is(ErrManifestNotFound) && !st.error().Is(ErrBlobNotFound)) return st;
  repo_->impl_->ForgetManifest(name);
  return Ok();
}

Result<std::vector<std::string>> RepositoryWriter::ApplyRetention(const Context& ctx, const SourceInfo& src) {
  // Uses the merged policy, so a source without its own retention follows the global one or the
  // defaults.
  TAVIK_ASSIGN(Policy p, repo_->EffectivePolicy(ctx, src));
  TAVIK_ASSIGN(auto snaps, repo_->ListSnapshots(ctx, src));
  std::vector<RetentionCandidate> cands;
  for (const auto& s : snaps) cands.push_back({s.id, s.startTime, s.Incomplete()});
  auto expired = ExpiredSnapshots(p.retention, cands);
  // The first failure ends the run and returns the error; snapshots deleted before it stay
  // deleted.
  for (const auto& id : expired)
    TAVIK_TRY_WRAP(DeleteSnapshot(ctx, id), fmt::format("delete snapshot {}", id));
  return expired;
}

Status CheckLocalFolder(const fs::path& folder) {
  TAVIK_ASSIGN(FileInfo st, Stat(folder));
  if (st.type != FileType::kDirectory) return Fail(ErrNotAFolder);
  return Ok();
}

// Picks the snapshots for an upload to compare with, newest first: the incomplete ones down to and
// including the newest complete one. When there are more than three, the two newest and the last
// stay: of A, B, C, D and E, with E complete, A, B and E are returned.
std::vector<SnapshotManifest> PreviousSnapshots(const std::vector<SnapshotManifest>& all) {
  std::vector<SnapshotManifest> sorted = all;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return std::tie(a.startTime, a.endTime) > std::tie(b.startTime, b.endTime);
  });
  std::vector<SnapshotManifest> out;
  for (auto& s : sorted) {
    out.push_back(s);
    if (!s.Incomplete()) break;
  }
  // At most a few: the newest complete one and the checkpoints after it.
  if (out.size() > 3) out.erase(out.begin() + 2, out.end() - 1);
  return out;
}

// ---- maintenance ----

namespace {

// Loaded at the start of RunMaintenance and saved at its end. Before the first run it has default
// times and an empty run list.
struct MaintenanceState {
  Time lastQuick{}, lastFull{};
  json runs = json::array();
};

// Collects every content reachable from the snapshots. Fails on anything it
// can't read: deleting on incomplete knowledge would lose data.
Status MarkLive(const Context& ctx, ContentManager& cm, const ObjectID& root, ContentIDSet& live,
                ContentIDSet& visitedDirs) {
  // An explicit stack instead of recursion, so the depth of a folder tree doesn't use up the call
  // stack.
  std::vector<ObjectID> stack{root};
  while (!stack.empty()) {
    TAVIK_TRY(ctx.Err());
    ObjectID dir = stack.back();
    stack.pop_back();
    // The set is shared by the snapshots of one run, so a folder unchanged between them is read
    // once; if a second snapshot has the same root, its walk ends here.
    if (!visitedDirs.insert(dir.content).second) continue;
    // The listing is itself a stored content and must survive along with what it refers to.
    live.insert(dir.content);
    TAVIK_ASSIGN(auto entries, ReadListing(ctx, cm, dir));
    for (const auto& e : entries) {
      if (e.object.Empty()) continue;
      if (e.kind == EntryKind::kDir) {
        stack.push_back(e.object);
      } else if (e.object.kind == ObjectID::Kind::kDirect) {
        live.insert(e.object.content);
      } else if (live.insert(e.object.content).second) {
        // Both the index and the chunks it lists must be kept. An index that is already in the set
        // is not read again.
        TAVIK_ASSIGN(Bytes idx, cm.Read(ctx, e.object.content));
        TAVIK_ASSIGN(auto chunks, DecodeChunkIndex(idx));
        for (const auto& c : chunks) live.insert(c.content);
      }
    }
  }
  return Ok();
}

}  // namespace

Result<MaintenanceResult> RepositoryWriter::RunMaintenance(const Context& ctx, MaintenanceMode mode,
                                                           const MaintenanceSafety& safety) {
  // A direct session holds the exclusive lock, so no other session of this process can write while
  // contents are collected.
  if (!direct_) return Fail("maintenance needs a direct write session");
  auto* impl = repo_->impl_.get();
  MaintenanceResult res;
  TAVIK_ASSIGN(MaintenanceParams params, repo_->GetMaintenanceParams(ctx));
  std::string me = impl->config.client.username + "@" + impl->config.client.hostname;
  // Only the client named as owner runs maintenance. For the others it is a normal result with
  // `ran` left false, even if they ask for a full run.
  if (params.owner != me) {
    impl->log.Debug("maintenance skipped: owned by another client", {{"owner", params.owner}});
    return res;
  }
  MaintenanceState state;
  // A missing state means a first run and keeps the defaults. Other errors and unreadable JSON
  // stop the run.
  if (auto data = impl->cm->GetManifest(ctx, kMaintenancePrefix, "state")) {
    try {
      json j = json::parse(AsText(*data));
      state.lastQuick = FromUnixNanos(j.at("lastQuick").get<int64_t>());
      state.lastFull = FromUnixNanos(j.at("lastFull").get<int64_t>());
      state.runs = j.at("runs");
    } catch (const std::exception& e) {
      return Fail(Errorf("invalid maintenance state: {}", e.what()));
    }
  } else if (!data.error().Is(ErrManifestNotFound)) {
    return Fail(data.error());
  }
  // Taken once, so that the due check, the age of the sessions and the recorded times agree.
  Time now = impl->clock->Now();
  bool full = mode == MaintenanceMode::kFull;
  bool quick = mode == MaintenanceMode::kQuick;
  // Only auto mode looks at the intervals and the enabled flags. With the default 1 and 24 hours,
  // a last full run 25 hours ago gives a full one; if it was 5 hours ago and the last quick one 2
  // hours ago, a quick one runs.
  if (mode == MaintenanceMode::kAuto) {
    full = params.fullEnabled && now - state.lastFull >= params.fullInterval;
    quick = !full && params.quickEnabled && now - state.lastQuick >= params.quickInterval;
  }
  if (!full && !quick) return res;
  res.ran = true;
  res.full = full;

  if (full) {
    // Packs written by sessions still running (of any client) are younger than
    // their session; keep everything that young.
    Duration minAge = safety.minPackAge;
    // Sessions are listed before the snapshots. In the other order, a session that saved its
    // snapshot and ended between the two steps would show up in neither list.
    TAVIK_ASSIGN(auto sessions, impl->Sessions(ctx));
    for (const auto& s : sessions) {
      // Leaves out this session itself and those whose marker hasn't been refreshed within the
      // expiry time, which would otherwise hold back collection for good.
      if (s.id == sessionId_ || now - s.updated > safety.sessionExpiry) continue;
      // The longest-running session decides: with a minimum of 1 hour and a session started 3
      // hours ago, packs younger than 3 hours and 10 minutes are kept.
      minAge = std::max(minAge, Duration(now - s.start) + std::chrono::minutes(10));
    }
    ContentIDSet live, visited;
    TAVIK_ASSIGN(auto names, impl->SnapshotNames(ctx));
    // An error here or while marking ends the run before anything is collected, since the live set
    // would be incomplete.
    TAVIK_ASSIGN_WRAP(auto manifests, impl->LoadManifests(ctx, names), "mark contents");
    for (const auto& m : manifests)
      TAVIK_TRY_WRAP(MarkLive(ctx, *impl->cm, m.root.object, live, visited), "mark contents");
    res.liveContents = int64_t(live.size());
    GCOptions gc;
    gc.minPackAge = std::chrono::duration_cast<std::chrono::seconds>(minAge);
    TAVIK_ASSIGN_WRAP(res.gc, impl->cm->CollectGarbage(ctx, live, gc), "collect garbage");
    // A full run counts as a quick one too, so auto mode waits a whole quickInterval before the
    // next quick run.
    state.lastFull = now;
    state.lastQuick = now;
  } else {
    TAVIK_TRY_WRAP(impl->cm->CompactIndexes(ctx), "compact indexes");
    state.lastQuick = now;
  }

  // The run log, kept within the log retention of the parameters.
  state.runs.push_back({{"time", UnixNanos(now)},
                        {"full", full},
                        {"packsDeleted", res.gc.packsDeleted},
                        {"bytesFreed", res.gc.bytesFreed}});
  // Drops the oldest entries until the count, age and size limits all hold: with a limit of 3 and
  // 4 runs, the first goes. The list may become empty, as the entry just added isn't exempt.
  while (!state.runs.empty()) {
    bool tooMany = int(state.runs.size()) > params.logMaxCount;
    bool tooOld = now - FromUnixNanos(state.runs.front().at("time").get<int64_t>()) > params.logMaxAge;
    bool tooBig = int64_t(state.runs.dump().size()) > params.logMaxTotalBytes;
    if (!tooMany && !tooOld && !tooBig) break;
    state.runs.erase(state.runs.begin());
  }
  // Saved last, so a run that failed earlier leaves the old times in place and is due again next
  // time.
  json j = {{"lastQuick", UnixNanos(state.lastQuick)},
            {"lastFull", UnixNanos(state.lastFull)},
            {"runs", state.runs}};
  std::string text = j.dump();
  TAVIK_TRY_WRAP(impl->cm->PutManifest(ctx, kMaintenancePrefix, "state", AsBytes(text)),
                 "save maintenance state");
  return res;
}

}  // namespace tavik::repo
