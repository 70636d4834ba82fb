// Two copies of one shared folder and the ways one reaches the other: in the
// same process, or through the share protocol on loopback (registered by the
// protocol's tests).
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "share/testutil.h"

namespace tavik::share::testing {

// Gives a Remote for a replica's folder.
class Via {
 public:
  virtual ~Via() = default;
  // A Remote for the folder of `from` (known as `fromName`), asked by the
  // device `caller`.
  virtual std::unique_ptr<Remote> To(Replica& from, const std::string& fromName,
                                     const std::string& caller) = 0;
};
using ViaFactory = std::function<std::unique_ptr<Via>()>;

inline std::map<std::string, ViaFactory>& ViaRegistry() {
  static std::map<std::string, ViaFactory> reg;
  return reg;
}

inline const std::string kInProcess = "InProcess";

class InProcessVia final : public Via {
 public:
  std::unique_ptr<Remote> To(Replica& from, const std::string&, const std::string& caller) override {
    return std::make_unique<LocalRemote>(*from.folder, caller);
  }
};

inline std::vector<std::string> Vias() {
  std::vector<std::string> out = {kInProcess};
  for (const auto& [name, f] : ViaRegistry()) out.push_back(name);
  return out;
}

// Runs a hook when the index is asked for (that is after the local scan of
// the pulling side), then answers through the inner remote.
class HookRemote final : public Remote {
 public:
  HookRemote(Remote& inner, std::function<void()> hook) : inner_(inner), hook_(std::move(hook)) {}
  Result<std::unique_ptr<Reader>> Fetch(const Context& ctx, std::string_view rel) override {
    return inner_.Fetch(ctx, rel);
  }
  Status Index(const Context& ctx, const std::function<Status(Entry&&)>& each) override {
    if (hook_) hook_();
    return inner_.Index(ctx, each);
  }

 private:
  Remote& inner_;
  std::function<void()> hook_;
};

// Cancels the run when the second file is asked for.
class CancelOnFetch final : public Remote {
 public:
  CancelOnFetch(Folder& f, CancelFunc cancel) : inner_(f, "a"), cancel_(std::move(cancel)) {}
  Result<std::unique_ptr<Reader>> Fetch(const Context& ctx, std::string_view rel) override {
    if (++n_ == 2) cancel_();
    return inner_.Fetch(ctx, rel);
  }
  Status Index(const Context& ctx, const std::function<Status(Entry&&)>& each) override {
    return inner_.Index(ctx, each);
  }

 private:
  LocalRemote inner_;
  CancelFunc cancel_;
  int n_ = 0;
};

// Asks for the index only once both runs sharing `inside` have got that far.
class GatedRemote final : public Remote {
 public:
  GatedRemote(Folder& f, std::string caller, std::atomic<int>& inside)
      : inner_(f, std::move(caller)), inside_(inside) {}
  Result<std::unique_ptr<Reader>> Fetch(const Context& ctx, std::string_view rel) override {
    return inner_.Fetch(ctx, rel);
  }
  Status Index(const Context& ctx, const std::function<Status(Entry&&)>& each) override {
    inside_++;
    while (inside_.load() < 2) std::this_thread::yield();
    return inner_.Index(ctx, each);
  }

 private:
  LocalRemote inner_;
  std::atomic<int>& inside_;
};

struct SyncPair {
  explicit SyncPair(const std::string& via)
      : a("0123456789abcdef0123456789abcdef", clock), b("0123456789abcdef0123456789abcdef", clock) {
    if (via == kInProcess) {
      via_ = std::make_unique<InProcessVia>();
    } else {
      via_ = ViaRegistry().at(via)();
    }
  }

  std::string IdOf(const Replica& r) const { return &r == &a ? "a" : "b"; }

  // One pull of `to` from `from`, after a fresh scan of `from`.
  std::pair<SyncResult, Status> Pull(Replica& to, Replica& from, Options opts = {},
                                     const std::function<void(SyncPair&)>& afterMemberScan = nullptr,
                                     std::function<void()> afterLocalScan = nullptr) {
    clock->Advance(std::chrono::seconds(1));
    auto s = from.folder->Scan(ctx);
    EXPECT_TRUE(s) << s.error().Message();
    if (afterMemberScan) afterMemberScan(*this);
    auto remote = via_->To(from, IdOf(from), IdOf(to));
    HookRemote hooked(*remote, std::move(afterLocalScan));
    return to.folder->SyncWith(ctx, IdOf(from), hooked, opts);
  }

  // Both sides agree on their current content.
  void Agree() {
    for (int i = 0; i < 2; i++) {
      auto [r1, s1] = Pull(a, b);
      ASSERT_TRUE(s1) << s1.error().Message();
      auto [r2, s2] = Pull(b, a);
      ASSERT_TRUE(s2) << s2.error().Message();
    }
    ASSERT_EQ(Tree(a.dir), Tree(b.dir));
  }

  std::string TrashStamp() const {
    std::time_t s = std::chrono::system_clock::to_time_t(clock->Now());
    std::tm tm{};
    ::gmtime_r(&s, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
  }

  // The pull left this device's file as it was and nothing in the trash.
  void ExpectUntouched(const std::string& rel, const std::string& content) {
    EXPECT_EQ(ReadAll(a / rel), content);
    EXPECT_TRUE(Trash(a.dir).empty());
  }

  std::shared_ptr<FakeClock> clock =
      std::make_shared<FakeClock>(FromUnixNanos(int64_t{1790000000} * 1000000000));
  Replica a, b;
  Context ctx = Context::Background();

 private:
  std::unique_ptr<Via> via_;
};

// A member that lies in every way an index and a file can (run against a
// SyncPair's device a): names that leave the folder or are reserved, a
// negative size, paths through links planted in the folder, bytes that do
// not match the hash, a body that never ends.
struct Hostile {
  explicit Hostile(SyncPair& p) : p(p) {
    WriteFileAt(outside.path() / "victim.txt", "outside", 1700000000000000000);
    fs::create_directory_symlink(outside.path(), p.a / "out");
    fs::create_directories(p.a / "in");
    fs::create_symlink(outside.path() / "victim.txt", p.a / "in/link.txt");
    marker = ReadAll(p.a / ".tavik/share.json");
    for (std::string bad : {"../escape.txt", "a/../../escape.txt", "/etc/escape.txt", "aux.txt", "CON/x.txt",
                            ".tavik/share.json", ".TAVIK/trash/x", "dot./x", "a//b", "c:evil"}) {
      script.Add(bad, "evil");
    }
    script.entries.push_back(Entry{"negative.txt", -5, 1700000000000000000, HashOf(""), false});
    script.files["negative.txt"] = "";
    script.Add("out/evil.txt", "evil");      // through a linked folder
    script.Add("in/link.txt", "evil");       // over a link
    script.Add("mismatch.txt", "promised");  // other bytes than the hash says
    script.files["mismatch.txt"] = "unwanted";
    script.Add("endless.txt", "ten bytes!");  // a body that never ends
    script.endless.insert("endless.txt");
    script.Add("ok.txt", "fine");
  }

  // Pulls from the hostile member through `remote` and checks that only the
  // one honest file arrived and nothing else changed.
  void PullAndCheck(Remote& remote) {
    auto [res, st] = p.a.folder->SyncWith(p.ctx, "m", remote, {});
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(res, (SyncResult{.downloaded = 1, .bytes = 4, .failed = 4}));
    EXPECT_EQ(
        std::set<std::string>(script.fetched.begin(), script.fetched.end()),
        (std::set<std::string>{"out/evil.txt", "in/link.txt", "mismatch.txt", "endless.txt", "ok.txt"}));
    EXPECT_EQ(Tree(outside.path()), (std::map<std::string, std::string>{{"victim.txt", "outside"}}));
    EXPECT_EQ(MTimeOf(outside.path() / "victim.txt"), 1700000000000000000);
    EXPECT_TRUE(fs::is_symlink(p.a / "out"));
    EXPECT_TRUE(fs::is_symlink(p.a / "in/link.txt"));
    EXPECT_EQ(ReadAll(p.a / ".tavik/share.json"), marker);
    EXPECT_EQ(Tree(p.a.dir), (std::map<std::string, std::string>{{"ok.txt", "fine"}}));
    EXPECT_TRUE(fs::is_empty(p.a / ".tavik/tmp"));
    EXPECT_FALSE(fs::exists(p.a.dir.parent_path() / "escape.txt"));
    EXPECT_FALSE(fs::exists("/etc/escape.txt"));
  }

  SyncPair& p;
  TempDir outside;
  std::string marker;
  ScriptedRemote script;
};

}  // namespace tavik::share::testing
