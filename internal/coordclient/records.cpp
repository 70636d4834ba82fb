/*
 * Turns the coordinator API records into JSON and back, with a ToJson and a FromJson overload for
 * each record. The encoders write members in the order they are listed, which the ordered Json
 * type keeps. The decoders check the outer type with CheckObject, then read the members through
 * the Get readers (the payload of Command is the exception); a reader first sets its output to the
 * empty value, then looks the member up with Member. Nested records and lists go through the same
 * overloads again. Decoding stops at the first error, so a failed FromJson can leave the record
 * partly overwritten.
 */
#include "coordclient/records.h"

#include "base/timefmt.h"

namespace tavik::coordclient {

std::string TimeText(Time t) { return FormatRFC3339Nano(t); }

namespace {

// An unset time is written as null, not left out; GetOptTime reads both forms as unset, so the
// value survives a round trip.
Json OptTime(const std::optional<Time>& t) { return t ? Json(TimeText(*t)) : Json(nullptr); }

// Starting from Json::array() makes an empty vector come out as []; a default-constructed Json
// would be null.
Json Texts(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// The list form for records. ToJson(x) is picked by the element type, so a new record works here
// once it has its own overload.
template <class T>
Json List(const std::vector<T>& v) {
  Json a = Json::array();
  for (const auto& x : v) a.push_back(ToJson(x));
  return a;
}

// The member `key` of `obj`, or nullptr when absent or null.
const Json* Member(const Json& obj, std::string_view key) {
  // A null record passes CheckObject and ends up here; no member is found, so the readers keep
  // their empty values.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  // Points into `obj`, so the result is valid only while `obj` lives unchanged.
  return &*it;
}

// Builds texts such as: field "linked": want true or false.
Error TypeError(std::string_view key, std::string_view want) {
  return Errorf("field \"{}\": want {}", key, want);
}

// A missing time succeeds with Time{}, so a caller that must tell missing from present has to ask
// Member first, as GetOptTime does.
Status GetTime(const Json& obj, std::string_view key, Time& out) {
  out = Time{};
  const Json* m = Member(obj, key);
  if (!m) return Ok();
  if (!m->is_string()) return Fail(TypeError(key, "a time text"));
  auto t = ParseRFC3339(m->get_ref<const std::string&>());
  // The parser's error does not come with the member's name, so it is added here.
  if (!t) return Fail(Wrap(t.error(), fmt::format("field \"{}\"", key)));
  out = *t;
  return Ok();
}

Status GetOptTime(const Json& obj, std::string_view key, std::optional<Time>& out) {
  out.reset();
  // Without this check a missing time would come back from GetTime as Time{} and be stored as if
  // it were set.
  if (!Member(obj, key)) return Ok();
  Time t;
  TAVIK_TRY(GetTime(obj, key, t));
  out = t;
  return Ok();
}

// The leniency covers the member, not its elements: a null list gives an empty vector, but ["a",
// null] fails, with "a" already in `out`.
Status GetTexts(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  out.clear();
  const Json* m = Member(obj, key);
  if (!m) return Ok();
  if (!m->is_array()) return Fail(TypeError(key, "a list of texts"));
  for (const auto& e : *m) {
    if (!e.is_string()) return Fail(TypeError(key, "a list of texts"));
    out.push_back(e.get<std::string>());
  }
  return Ok();
}

// Unlike in GetTexts, a null element is accepted, because FromJson turns null into an empty
// record. One bad element fails the whole list.
template <class T>
Status GetList(const Json& obj, std::string_view key, std::vector<T>& out) {
  out.clear();
  const Json* m = Member(obj, key);
  if (!m) return Ok();
  if (!m->is_array()) return Fail(TypeError(key, "a list"));
  for (const auto& e : *m) {
    T v;
    TAVIK_TRY_WRAP(FromJson(e, v), fmt::format("field \"{}\"", key));
    out.push_back(std::move(v));
  }
  return Ok();
}

// Keeps absent apart from empty: a missing or null member leaves `out` unset, while {} sets it to
// a record with empty values. `out` is filled only after the whole nested record has decoded, so
// it stays unset on failure.
template <class T>
Status GetObject(const Json& obj, std::string_view key, std::optional<T>& out) {
  out.reset();
  const Json* m = Member(obj, key);
  if (!m) return Ok();
  T v;
  TAVIK_TRY_WRAP(FromJson(*m, v), fmt::format("field \"{}\"", key));
  out = std::move(v);
  return Ok();
}

// Needed before any member is read: Member returns nullptr for a list or a number too, so without
// this check a body such as [] or 5 would decode as an empty record without an error.
Status CheckObject(const Json& j) {
  if (j.is_null() || j.is_object()) return Ok();
  return Fail("want a JSON object");
}

}  // namespace

Status GetText(const Json& obj, std::string_view key, std::string& out) {
  out.clear();
  const Json* m = Member(obj, key);
  if (!m) return Ok();
  if (!m->is_string()) return Fail(TypeError(key, "a text"));
  out = m->get<std::string>();
  return Ok();
}

// Accepts whole numbers in the int64_t range. A number stored as floating point, such as 1.0,
// fails even though its value is whole.
Status GetInt(const Json& obj, std::string_view key, int64_t& out) {
  out = 0;
  const Json* m = Member(obj, key);
  if (!m) return Ok();
  // The JSON parser stores non-negative integers as unsigned, so they are range-checked before the
  // cast: 9223372036854775807 passes, 9223372036854775808 fails instead of turning negative. This
  // test must come first, because is_number_integer() is true for unsigned values as well.
  if (m->is_number_unsigned()) {
    if (m->get<uint64_t>() > uint64_t(INT64_MAX)) return Fail(TypeError(key, "a 64-bit integer"));
    out = int64_t(m->get<uint64_t>());
    return Ok();
  }
  if (!m->is_number_integer()) return Fail(TypeError(key, "an integer"));
  // Reached by negative numbers from parsed text, and by values that were put into the Json as
  // signed integers.
  out = m->get<int64_t>();
  return Ok();
}

Status GetBool(const Json& obj, std::string_view key, bool& out) {
  out = false;
  const Json* m = Member(obj, key);
  if (!m) return Ok();
  if (!m->is_boolean()) return Fail(TypeError(key, "true or false"));
  out = m->get<bool>();
  return Ok();
}

// --- encoders

Json ToJson(const Account& v) { return Json{{"email", v.email}}; }

// The two optional members are added after the fixed ones, so they come last. GetText and GetTexts
// read a missing member as empty, so leaving them out loses nothing.
Json ToJson(const Hello& v) {
  Json j{{"name", v.name}, {"platform", v.platform}, {"version", v.version}};
  if (!v.peerId.empty()) j["peerId"] = v.peerId;
  if (!v.addresses.empty()) j["addresses"] = Texts(v.addresses);
  return j;
}

Json ToJson(const HelloResult& v) {
  return Json{{"deviceId", v.deviceId},
              {"linked", v.linked},
              {"account", v.account ? ToJson(*v.account) : Json(nullptr)}};
}

// expiresAt is written as a text even when it is still Time{}; only the std::optional times go
// through OptTime and can become null.
Json ToJson(const LoginRequest& v) {
  return Json{{"id", v.id},
              {"code", v.code},
              {"url", v.url},
              {"expiresAt", TimeText(v.expiresAt)},
              {"needsCode", v.needsCode}};
}

Json ToJson(const LoginStatus& v) {
  return Json{{"status", v.status}, {"account", v.account ? ToJson(*v.account) : Json(nullptr)}};
}

Json ToJson(const Invite& v) {
  return Json{{"code", v.code}, {"url", v.url}, {"expiresAt", TimeText(v.expiresAt)}};
}

Json ToJson(const EmailInvite& v) { return Json{{"email", v.email}, {"expiresAt", TimeText(v.expiresAt)}}; }

Json ToJson(const IncomingInvite& v) {
  return Json{{"id", v.id},
              {"fromDevice", v.fromDevice},
              {"fromEmail", v.fromEmail},
              {"quotaBytes", v.quotaBytes},
              {"expiresAt", TimeText(v.expiresAt)}};
}

Json ToJson(const OutgoingInvite& v) {
  return Json{
      {"id", v.id}, {"email", v.email}, {"quotaBytes", v.quotaBytes}, {"expiresAt", TimeText(v.expiresAt)}};
}

Json ToJson(const OpenInvites& v) {
  return Json{{"incoming", List(v.incoming)}, {"outgoing", List(v.outgoing)}};
}

Json ToJson(const PairingPeer& v) {
  return Json{{"deviceId", v.deviceId}, {"name", v.name}, {"publicKey", v.publicKey}};
}

Json ToJson(const Pairing& v) {
  return Json{{"id", v.id},
              {"role", v.role},
              {"status", v.status},
              {"peer", ToJson(v.peer)},
              {"myQuotaBytes", v.myQuotaBytes},
              {"peerQuotaBytes", v.peerQuotaBytes},
              {"commitment", v.commitment},
              {"inviterNonce", v.inviterNonce},
              {"inviteeNonce", v.inviteeNonce},
              {"myConfirmed", v.myConfirmed},
              {"peerConfirmed", v.peerConfirmed},
              {"createdAt", TimeText(v.createdAt)}};
}

Json ToJson(const Command& v) {
  // The payload is held as JSON text and is parsed here so that it nests as a value: the text
  // {"a":1} becomes an object, not a quoted string. The last argument turns exceptions off, so
  // text that does not parse gives a discarded value.
  Json payload = Json::parse(v.payload.empty() ? std::string("null") : v.payload, nullptr, false);
  // A discarded value is no JSON to send, so a payload that does not parse, such as {"a": cut
  // short, goes out as null.
  if (payload.is_discarded()) payload = nullptr;
  return Json{{"id", v.id}, {"kind", v.kind}, {"payload", std::move(payload)}};
}

// Unlike Hello, this writes an empty peerId as "" and empty addresses as [], so the members are
// present in every answer.
Json ToJson(const PeerInfo& v) {
  return Json{{"deviceId", v.deviceId},
              {"publicKey", v.publicKey},
              {"peerId", v.peerId},
              {"addresses", Texts(v.addresses)}};
}

Json ToJson(const StorageBuddy& v) {
  return Json{{"id", v.id}, {"name", v.name}, {"quotaBytes", v.quotaBytes}, {"usedBytes", v.usedBytes}};
}

Json ToJson(const StorageRequest& v) { return Json{{"id", v.id}, {"name", v.name}, {"code", v.code}}; }

Json ToJson(const Storage& v) {
  return Json{{"location", v.location},     {"candidates", Texts(v.candidates)},
              {"freeBytes", v.freeBytes},   {"usableBytes", v.usableBytes},
              {"buddies", List(v.buddies)}, {"requests", List(v.requests)}};
}

Json ToJson(const StatusReport& v) {
  Json j{{"health", v.health},
         {"reasons", Texts(v.reasons)},
         {"lastBackupAt", OptTime(v.lastBackupAt)},
         {"lastVerifyAt", OptTime(v.lastVerifyAt)},
         {"backedUpBytes", v.backedUpBytes},
         {"hostedBytes", v.hostedBytes},
         {"sources", v.sources},
         {"buddies", v.buddies}};
  // Left out when unset, while the unset times above are written as null. GetObject and GetOptTime
  // treat the two forms alike.
  if (v.storage) j["storage"] = ToJson(*v.storage);
  return j;
}

// --- decoders

Status FromJson(const Json& j, Account& v) {
  TAVIK_TRY(CheckObject(j));
  return GetText(j, "email", v.email);
}

Status FromJson(const Json& j, Hello& v) {
  TAVIK_TRY(CheckObject(j));
  TAVIK_TRY(GetText(j, "name", v.name));
  TAVIK_TRY(GetText(j, "platform", v.platform));
  TAVIK_TRY(GetText(j, "version", v.version));
  TAVIK_TRY(GetText(j, "peerId", v.peerId));
  return GetTexts(j, "addresses", v.addresses);
}

Status FromJson(const Json& j, HelloResult& v) {
  TAVIK_TRY(CheckObject(j));
  TAVIK_TRY(GetText(j, "deviceId", v.deviceId));
  TAVIK_TRY(GetBool(j, "linked", v.linked));
  return GetObject(j, "account", v.account);
}

Status FromJson(const Json& j, LoginRequest& v) {
  TAVIK_TRY(CheckObject(j));
  TAVIK_TRY(GetText(j, "id", v.id));
  TAVIK_TRY(GetText(j, "code", v.code));
  TAVIK_TRY(GetText(j, "url", v.url));
  TAVIK_TRY(GetTime(j, "expiresAt", v.expiresAt));
  return GetBool(j, "needsCode", v.needsCode);
}

// An account that is missing or null stays unset, so the caller can tell "no account" from an
// account with an empty e-mail.
Status FromJson(const Json& j, LoginStatus& v) {
  TAVIK_TRY(CheckObject(j));
  TAVIK_TRY(GetText(j, "status", v.status));
  return GetObject(j, "account", v.account);
}

Status FromJson(const Json& j, Invite& v) {
  TAVIK_TRY(CheckObject(j));
  TAVIK_TRY(GetText(j, "code", v.code));
  TAVIK_TRY(GetText(j, "url", v.url));
  return GetTime(j, "expiresAt", v.expiresAt);
}

Status FromJson(const Json& j, EmailInvite& v) {
  TAVIK_TRY(CheckObject(j));
  TAVIK_TRY(GetText(j, "email", v.email));
  return GetTime(j, "expiresAt", v.expiresAt);
}

Status FromJson(const Json& j, IncomingInvite& v) {
  TAVIK_TRY(CheckObject(j));
  TAVIK_TRY(GetText(j, "id", v.id));
  TAVIK_TRY(GetText(j, "fromDevice", v.fromDevice));
  TAVIK_TRY(GetText(j, "fromEmail", v.fromEmail));
  TAVIK_TRY(GetInt(j, "quotaBytes", v.quotaBytes));
  return GetTime(j, "expiresAt", v.expiresAt);
}

Status FromJson(const Json& j, OutgoingInvite& v) {
  TAVIK_TRY(CheckObject(j));
  TAVIK_TRY(GetText(j, "id", v.id));
  TAVIK_TRY(GetText(j, "email", v.email));
  TAVIK_TRY(GetInt(j, "quotaBytes", v.quotaBytes));
  return GetTime(j, "expiresAt", v.expiresAt);
}

// A malformed invite in either list fails the whole record; the good ones are not returned
// separately.
Status FromJson(const Json& j, OpenInvites& v) {
  TAVIK_TRY(CheckObject(j));
  TAVIK_TRY(GetList(j, "incoming", v.incoming));
  return GetList(j, "outgoing", v.outgoing);
}

Status FromJson(const Json& j, PairingPeer& v) {
  TAVIK_TRY(CheckObject(j));
  TAVIK_TRY(GetText(j, "deviceId", v.deviceId));
  TAVIK_TRY(GetText(j, "name", v.name));
  return GetText(j, "publicKey", v.publicKey);
}

Status FromJson(const Json& j, Pairing& v) {
  TAVIK_TRY(CheckObject(j));
  TAVIK_TRY(GetText(j, "id", v.id));
  TAVIK_TRY(GetText(j, "role", v.role));
  TAVIK_TRY(GetText(j, "status", v.status));
  // GetObject works on an optional, but the peer is a plain member of Pairing, hence the detour
  // through a local.
  std::optional<PairingPeer> peer;
  TAVIK_TRY(GetObject(j, "peer", peer));
  // A missing peer becomes an empty PairingPeer, also replacing whatever `v` held before. If the
  // peer fails to decode, this line is not reached and the old peer stays.
  v.peer = peer.value_or(PairingPeer{});
  TAVIK_TRY(GetInt(j, "myQuotaBytes", v.myQuotaBytes));
  TAVIK_TRY(GetInt(j, "peerQuotaBytes", v.peerQuotaBytes));
  TAVIK_TRY(GetText(j, "commitment", v.commitment));
  TAVIK_TRY(GetText(j, "inviterNonce", v.inviterNonce));
  TAVIK_TRY(GetText(j, "inviteeNonce", v.inviteeNonce));
  TAVIK_TRY(GetBool(j, "myConfirmed", v.myConfirmed));
  TAVIK_TRY(GetBool(j, "peerConfirmed", v.peerConfirmed));
  return GetTime(j, "createdAt", v.createdAt);
}

// The counterpart of the Command encoder: the payload is turned back into text instead of being
// decoded, so its shape is left to whoever handles the kind.
Status FromJson(const Json& j, Command& v) {
  TAVIK_TRY(CheckObject(j));
  TAVIK_TRY(GetText(j, "id", v.id));
  TAVIK_TRY(GetText(j, "kind", v.kind));
  // Member is not used because any JSON type is allowed here. A null `j` is possible after
  // CheckObject, hence the is_object() tests.
  auto it = j.is_object() ? j.find("payload") : j.end();
  // dump() writes compact text, so spacing is not kept: {"n": 1} is stored as {"n":1}. A payload
  // that is null and one that is missing both give "null".
  v.payload = (j.is_object() && it != j.end()) ? it->dump() : "null";
  return Ok();
}

Status FromJson(const Json& j, PeerInfo& v) {
  TAVIK_TRY(CheckObject(j));
  TAVIK_TRY(GetText(j, "deviceId", v.deviceId));
  TAVIK_TRY(GetText(j, "publicKey", v.publicKey));
  TAVIK_TRY(GetText(j, "peerId", v.peerId));
  return GetTexts(j, "addresses", v.addresses);
}

Status FromJson(const Json& j, StorageBuddy& v) {
  TAVIK_TRY(CheckObject(j));
  TAVIK_TRY(GetText(j, "id", v.id));
  TAVIK_TRY(GetText(j, "name", v.name));
  TAVIK_TRY(GetInt(j, "quotaBytes", v.quotaBytes));
  return GetInt(j, "usedBytes", v.usedBytes);
}

Status FromJson(const Json& j, StorageRequest& v) {
  TAVIK_TRY(CheckObject(j));
  TAVIK_TRY(GetText(j, "id", v.id));
  TAVIK_TRY(GetText(j, "name", v.name));
  return GetText(j, "code", v.code);
}

Status FromJson(const Json& j, Storage& v) {
  TAVIK_TRY(CheckObject(j));
  TAVIK_TRY(GetText(j, "location", v.location));
  TAVIK_TRY(GetTexts(j, "candidates", v.candidates));
  TAVIK_TRY(GetInt(j, "freeBytes", v.freeBytes));
  TAVIK_TRY(GetInt(j, "usableBytes", v.usableBytes));
  TAVIK_TRY(GetList(j, "buddies", v.buddies));
  return GetList(j, "requests", v.requests);
}

Status FromJson(const Json& j, StatusReport& v) {
  TAVIK_TRY(CheckObject(j));
  TAVIK_TRY(GetText(j, "health", v.health));
  TAVIK_TRY(GetTexts(j, "reasons", v.reasons));
  // Read as optional so that a report without such a time stays distinct from one that carries the
  // zero time.
  TAVIK_TRY(GetOptTime(j, "lastBackupAt", v.lastBackupAt));
  TAVIK_TRY(GetOptTime(j, "lastVerifyAt", v.lastVerifyAt));
  TAVIK_TRY(GetInt(j, "backedUpBytes", v.backedUpBytes));
  TAVIK_TRY(GetInt(j, "hostedBytes", v.hostedBytes));
  TAVIK_TRY(GetInt(j, "sources", v.sources));
  // A number at this level; the member of the same name inside `storage` is a list of records.
  TAVIK_TRY(GetInt(j, "buddies", v.buddies));
  return GetObject(j, "storage", v.storage);
}

}  // namespace tavik::coordclient
