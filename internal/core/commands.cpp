// Remote commands: small administrative changes that the coordinator queues
// for this device (from the account's pages), fetched every minute, checked,
// executed and acknowledged with a result code.
#include <filesystem>

#include <nlohmann/json.hpp>

#include "coordclient/coordclient.h"
#include "core/agent.h"
#include "drives/drives.h"

namespace tavik::core {

namespace {

// How many executed commands are remembered against a second delivery.
constexpr size_t kRememberedCommands = 1000;

// A member that is left out of the JSON or sent as null keeps its default, so after decoding a
// missing quota looks the same as a quota of 0.
struct payload {
  std::string buddyId;
  std::string requestId;
  int64_t quotaBytes = 0;
  std::string path;
};

// The payload's members of the right JSON types (absent ones stay empty).
std::optional<payload> decodePayload(std::string_view text) {
  // With exceptions turned off, malformed text comes back as a discarded value instead of
  // throwing. Valid JSON that is not an object, such as [1], is refused too.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  payload p;
  for (auto [key, dst] : {std::pair{"buddyId", &p.buddyId}, {"requestId", &p.requestId}, {"path", &p.path}}) {
    if (auto it = j.find(key); it != j.end() && !it->is_null()) {
      if (!it->is_string()) return std::nullopt;
      *dst = it->get<std::string>();
    }
  }
  if (auto it = j.find("quotaBytes"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::nullopt;
    // Non-negative JSON integers are parsed as unsigned, so 9223372036854775808 passes the integer
    // test; without this bound the conversion to int64_t would turn it negative.
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
    p.quotaBytes = it->get<int64_t>();
  }
  return p;
}

// An absolute path written plainly: "." and ".." resolved, no trailing
// separator (but the root).
std::string cleanPath(const std::string& path) {
  auto p = std::filesystem::path(path).lexically_normal();
  // Normalising keeps a final separator: "/data/x/../b/" becomes "/data/b/", whose file name is
  // empty, and parent_path() then gives "/data/b". The root has no relative part and stays as it
  // is.
  if (p.has_relative_path() && !p.has_filename()) p = p.parent_path();
  return p.string();
}

}  // namespace

void Agent::runCommands(const Context& ctx) {
  if (!coordLinked(ctx)) return;
  auto cmds = coord->Commands(ctx);
  if (!cmds) {
    log.Debug("fetch commands", {{"err", cmds.error()}});
    return;
  }
  if (cmds->empty()) return;
  for (const auto& c : *cmds) {
    std::optional<std::string> known;
    {
      // The mutex covers only the lookup and the result is copied out, so it is not held while a
      // command runs or the coordinator is called.
      std::lock_guard lock(presence_.mu);
      if (auto it = presence_.doneCommands.find(c.id); it != presence_.doneCommands.end()) known = it->second;
    }
    std::string result;
    if (known) {
      // Handed out again (its acknowledgement was lost, or a replay): answer
      // with the first result, change nothing.
      log.Info("remote command already executed", {{"command", c.id}, {"kind", c.kind}});
      result = *known;
    } else {
      result = runCommand(ctx, c.id, c.kind, c.payload);
      // Failures are remembered like successes, so a failed command is not tried again under the
      // same ID while it is remembered. Storing comes before the acknowledgement: if that call
      // fails, the next delivery is answered from here.
      std::lock_guard lock(presence_.mu);
      presence_.doneCommands.emplace(c.id, result);
      presence_.doneOrder.push_back(c.id);
      // The list keeps the IDs in order of execution. The 1001st entry evicts the oldest, from the
      // map first, because the key is read from the front of the list.
      if (presence_.doneOrder.size() > kRememberedCommands) {
        presence_.doneCommands.erase(presence_.doneOrder.front());
        presence_.doneOrder.erase(presence_.doneOrder.begin());
      }
    }
    if (auto st = coord->CommandDone(ctx, c.id, result); !st)
      log.Warn("report command", {{"command", c.id}, {"err", st.error()}});
  }
  reportStatus(ctx);
}

// Decodes the payload before looking at the kind, so a malformed payload gives kCommandInvalid
// even for an unknown kind. The branches leave their outcome in st; a refused location or an
// unknown kind returns at once, with neither a record nor a warning.
std::string Agent::runCommand(const Context& ctx, std::string_view id, std::string_view kind,
                              std::string_view payloadText) {
  auto p = decodePayload(payloadText);
  if (!p) return std::string(kCommandInvalid);
  store::Params fields{{"what", std::string(kind)}};
  Status st = Ok();
  if (kind == "set_quota") {
    auto b = SetBuddyQuota(ctx, p->buddyId, p->quotaBytes);
    if (b) fields["buddy"] = b->displayName;
    if (!b) st = Fail(b.error());
  } else if (kind == "set_location") {
    // ".." is resolved before the candidate check, and the path that was checked is the very one
    // that is set.
    const std::string path = cleanPath(p->path);
    auto current = HostingLocation(ctx);
    if (!current) {
      st = Fail(current.error());
    } else if (p->path.empty() || !std::filesystem::path(path).is_absolute() ||
               !drives::IsCandidate(path, *current)) {
      return std::string(kCommandLocationNotAllowed);
    } else {
      st = SetHostingLocation(ctx, path);
    }
  } else if (kind == "accept_pair_request") {
    auto b = AcceptPairRequest(ctx, p->requestId, p->quotaBytes);
    if (b) fields["buddy"] = b->displayName;
    if (!b) st = Fail(b.error());
  } else if (kind == "decline_pair_request") {
    st = DeclinePairRequest(ctx, p->requestId);
  } else {
    return std::string(kCommandUnknown);
  }
  if (st) {
    record(store::Severity::kInfo, "remote", "remote_change", fields);
    return "";
  }
  // Errors with a code of their own are answered without a log line. The rest are logged here with
  // their details, since the coordinator is told just kCommandFailed.
  const Error& err = st.error();
  if (err.Is(ErrInvalidQuota)) return std::string(kCommandInvalid);
  if (err.Is(store::ErrNotFound)) return std::string(kCommandNotFound);
  if (err.Is(host::ErrLocationInUse)) return std::string(kCommandHostingInUse);
  log.Warn("remote command failed",
           {{"command", std::string(id)}, {"kind", std::string(kind)}, {"err", err}});
  return std::string(kCommandFailed);
}

}  // namespace tavik::core
