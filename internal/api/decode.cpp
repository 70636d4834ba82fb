/*
 * Turns the text of a request body into one of the request structs. decodeBody parses the text,
 * wraps the value in an Obj and calls the fields overload for the struct, which asks the Obj for
 * members by name. The Obj notes each name asked for, so that Finish can refuse the rest; Finish
 * therefore has to run after fields. Nested objects and array elements go through the same three
 * steps with an Obj of their own. The first error ends the decoding, and the half-filled struct is
 * dropped.
 */
#include "api/decode.h"

#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

namespace tavik::api {
namespace {

using json = nlohmann::json;

// Reads the members of one JSON object; Finish refuses members nobody read.
class Obj {
 public:
  explicit Obj(const json& j) : j_(j) {}
  // Null passes as an object without members, so a body of just null decodes to the struct's
  // defaults.
  Status Check() const {
    if (j_.is_null() || j_.is_object()) return Ok();
    return Fail(Errorf("expected an object, got {}", j_.type_name()));
  }
  // Looks a member up, giving nullptr when it is absent or null. The name is noted first, even if
  // the member is missing, because Finish judges by what was asked for.
  const json* member(std::string_view key) {
    known_.insert(std::string(key));
    if (!j_.is_object()) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  // Like the other readers, leaves out untouched when the member is missing, so the struct's
  // default stays in force.
  Status Text(std::string_view key, std::string& out) {
    const json* v = member(key);
    if (!v) return Ok();
    if (!v->is_string()) return typeError(key, "a string", *v);
    out = v->get<std::string>();
    return Ok();
  }
  Status Number(std::string_view key, double& out) {
    const json* v = member(key);
    if (!v) return Ok();
    if (!v->is_number()) return typeError(key, "a number", *v);
    out = v->get<double>();
    // Keeps infinities and NaN away from the range checks and arithmetic done on these values
    // later.
    if (!std::isfinite(out)) return Fail(Errorf("member {}: number out of range", key));
    return Ok();
  }
  Status Int(std::string_view key, int64_t& out) {
    const json* v = member(key);
    if (!v) return Ok();
    // Goes by how the number was written: 5 is accepted, while 5.0 is parsed as a floating-point
    // value and refused.
    if (v->is_number_integer()) {
      // The parser keeps non-negative integers as unsigned. 9223372036854775808 is one more than
      // INT64_MAX and would turn negative in the conversion below.
      if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) {
        return Fail(Errorf("member {}: number out of range", key));
      }
      out = v->get<int64_t>();
      return Ok();
    }
    return typeError(key, "an integer", *v);
  }
  Status Bool(std::string_view key, bool& out) {
    const json* v = member(key);
    if (!v) return Ok();
    if (!v->is_boolean()) return typeError(key, "a boolean", *v);
    out = v->get<bool>();
    return Ok();
  }
  Status Texts(std::string_view key, std::vector<std::string>& out) {
    const json* v = member(key);
    if (!v) return Ok();
    if (!v->is_array()) return typeError(key, "an array", *v);
    // The array replaces what out held before; an empty array empties it, while a missing member
    // leaves it alone.
    out.clear();
    for (const json& e : *v) {
      // The message names the type of the offending element: ["a", 1] reports a number, not an
      // array.
      if (!e.is_string()) return typeError(key, "an array of strings", e);
      out.push_back(e.get<std::string>());
    }
    return Ok();
  }
  // Each element of an array member decoded by `fn`.
  template <class F>
  Status Objects(std::string_view key, F&& fn) {
    const json* v = member(key);
    if (!v) return Ok();
    if (!v->is_array()) return typeError(key, "an array", *v);
    for (const json& e : *v) {
      // A fresh Obj per element keeps the noted names apart, so a member known in one element does
      // not excuse an unknown one in another.
      Obj o(e);
      TAVIK_TRY(o.Check());
      TAVIK_TRY(fn(o));
      TAVIK_TRY(o.Finish());
    }
    return Ok();
  }
  // An object member decoded by `fn`; `present` tells whether it was there.
  template <class F>
  Status Object(std::string_view key, bool& present, F&& fn) {
    const json* v = member(key);
    // A null member counts as not present, the same as a missing one.
    present = v != nullptr;
    if (!v) return Ok();
    Obj o(*v);
    TAVIK_TRY(o.Check());
    TAVIK_TRY(fn(o));
    return o.Finish();
  }
  Status Finish() const {
    // A null value has no members, so there is nothing to refuse.
    if (!j_.is_object()) return Ok();
    for (const auto& [k, v] : j_.items()) {
      if (!known_.contains(k)) return Fail(Errorf("unknown member {}", k));
    }
    return Ok();
  }

 private:
  static Status typeError(std::string_view key, std::string_view want, const json& v) {
    return Fail(Errorf("member {}: expected {}, got {}", key, want, v.type_name()));
  }
  // A reference, not a copy: the parsed value must outlive the Obj. In decodeBody it is a local
  // declared before the Obj.
  const json& j_;
  std::set<std::string, std::less<>> known_;
};

// The fields overloads bind JSON names to struct members. The strings are the names clients send,
// so renaming one breaks them, and a struct member left out here makes its JSON name an unknown
// member.
Status fields(Obj& o, credentials& v) {
  TAVIK_TRY(o.Text("email", v.email));
  return o.Text("password", v.password);
}
Status fields(Obj& o, pollRequest& v) { return o.Text("loginId", v.loginId); }
Status fields(Obj& o, unlockRequest& v) { return o.Text("passphrase", v.passphrase); }
Status fields(Obj& o, pickRequest& v) {
  TAVIK_TRY(o.Text("title", v.title));
  return o.Text("initial", v.initial);
}
Status fields(Obj& o, addBuddyRequest& v) {
  TAVIK_TRY(o.Text("name", v.name));
  TAVIK_TRY(o.Text("code", v.code));
  TAVIK_TRY(o.Text("address", v.address));
  return o.Number("quotaGiB", v.quotaGiB);
}
Status fields(Obj& o, quotaBody& v) { return o.Number("quotaGiB", v.quotaGiB); }
Status fields(Obj& o, sourcesBody& v) {
  v.sources.clear();
  return o.Objects("sources", [&](Obj& e) -> Status {
    store::Source s;
    TAVIK_TRY(e.Text("path", s.path));
    TAVIK_TRY(e.Texts("excludes", s.excludes));
    // Appended before Objects runs Finish on the element, so a source with an unknown member is
    // already in the list when the error comes up. That does no harm, as decodeBody then returns
    // the error and not the struct.
    v.sources.push_back(std::move(s));
    return Ok();
  });
}
Status fields(Obj& o, scheduleBody& v) {
  TAVIK_TRY(o.Text("time", v.time));
  return o.Int("bandwidthKBps", v.bandwidthKBps);
}
Status fields(Obj& o, hostingBody& v) {
  TAVIK_TRY(o.Text("location", v.location));
  TAVIK_TRY(o.Bool("restartRequired", v.restartRequired));
  bool present = false;
  // Filled apart from v so that v.disk stays empty without a "disk" member. An empty object counts
  // as present and gives four zeros.
  diskView d;
  TAVIK_TRY(o.Object("disk", present, [&](Obj& e) -> Status {
    TAVIK_TRY(e.Int("freeBytes", d.freeBytes));
    TAVIK_TRY(e.Int("totalBytes", d.totalBytes));
    TAVIK_TRY(e.Int("usableBytes", d.usableBytes));
    return e.Int("promisedBytes", d.promisedBytes);
  }));
  if (present) v.disk = d;
  return Ok();
}
Status fields(Obj& o, passphraseBody& v) { return o.Text("passphrase", v.passphrase); }
Status fields(Obj& o, restoreRequest& v) {
  TAVIK_TRY(o.Text("buddyId", v.buddyId));
  TAVIK_TRY(o.Text("snapshotId", v.snapshotId));
  TAVIK_TRY(o.Text("path", v.path));
  TAVIK_TRY(o.Text("target", v.target));
  return o.Bool("overwrite", v.overwrite);
}
Status fields(Obj& o, inviteRequest& v) {
  TAVIK_TRY(o.Text("email", v.email));
  return o.Number("quotaGiB", v.quotaGiB);
}

Status fields(Obj& o, createShareRequest& v) {
  TAVIK_TRY(o.Text("name", v.name));
  TAVIK_TRY(o.Text("path", v.path));
  // The single buddyId and the list buddyIds are read independently; decoding neither merges them
  // nor demands one of them.
  TAVIK_TRY(o.Text("buddyId", v.buddyId));
  TAVIK_TRY(o.Texts("buddyIds", v.buddyIds));
  TAVIK_TRY(o.Texts("emails", v.emails));
  return o.Number("quotaGiB", v.quotaGiB);
}
Status fields(Obj& o, acceptShareRequest& v) {
  TAVIK_TRY(o.Text("buddyId", v.buddyId));
  TAVIK_TRY(o.Text("shareId", v.shareId));
  TAVIK_TRY(o.Text("path", v.path));
  return o.Number("quotaGiB", v.quotaGiB);
}
Status fields(Obj& o, groupEmailRequest& v) { return o.Text("email", v.email); }
Status fields(Obj& o, shareMemberRequest& v) { return o.Text("buddyId", v.buddyId); }
Status fields(Obj& o, shareExcludesRequest& v) { return o.Texts("paths", v.paths); }

}  // namespace

template <class T>
Result<T> decodeBody(std::string_view body) {
  // Without exceptions a syntax error comes back as a discarded value. An empty body counts as
  // one, and so does text after the first value, as in "{} x".
  json j = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Fail("malformed JSON");
  // Value-initialised, so members the body leaves out hold their defaults, such as a quotaGiB of
  // 0.
  T v{};
  Obj o(j);
  TAVIK_TRY(o.Check());
  TAVIK_TRY(fields(o, v));
  TAVIK_TRY(o.Finish());
  return v;
}

// The template is defined in this file, so other files can link just the types instantiated here.
// A new request type needs its struct in the header, a fields overload above and a line in this
// list.
template Result<credentials> decodeBody(std::string_view);
template Result<pollRequest> decodeBody(std::string_view);
template Result<unlockRequest> decodeBody(std::string_view);
template Result<pickRequest> decodeBody(std::string_view);
template Result<addBuddyRequest> decodeBody(std::string_view);
template Result<quotaBody> decodeBody(std::string_view);
template Result<sourcesBody> decodeBody(std::string_view);
template Result<scheduleBody> decodeBody(std::string_view);
template Result<hostingBody> decodeBody(std::string_view);
template Result<passphraseBody> decodeBody(std::string_view);
template Result<restoreRequest> decodeBody(std::string_view);
template Result<inviteRequest> decodeBody(std::string_view);
template Result<createShareRequest> decodeBody(std::string_view);
template Result<acceptShareRequest> decodeBody(std::string_view);
template Result<groupEmailRequest> decodeBody(std::string_view);
template Result<shareMemberRequest> decodeBody(std::string_view);
template Result<shareExcludesRequest> decodeBody(std::string_view);

}  // namespace tavik::api
