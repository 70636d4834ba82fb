// The announcement datagram: JSON with a plain Ed25519 signature over the
// fields joined by zero bytes.
#include <limits>

#include <nlohmann/json.hpp>

#include "base/timefmt.h"
#include "discovery/discovery.h"

namespace tavik::discovery {

// Parse gives this one answer for every defect other than a wrong time, so the result doesn't tell
// which check refused the datagram.
const Error ErrInvalidAnnouncement = Error::Sentinel("invalid announcement");
const Error ErrAnnouncementTime = Error::Sentinel("announcement too old or from the future");

namespace {

using ordered_json = nlohmann::ordered_json;

// The longest prefix of at most `max` bytes that doesn't end inside a UTF-8
// sequence.
std::string_view cutName(std::string_view name, size_t max) {
  if (name.size() <= max) return name;
  // name[n] is the first byte dropped; it exists because the name is longer than max. With 63
  // letters and a two-byte "ä", name[64] is the second byte of "ä", so n steps back to 63 and the
  // whole character goes.
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return name.substr(0, n);
}

// A string member, or nullptr when absent or not a string.
const std::string* stringMember(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  // Points into obj, so it is usable only while that object lives unchanged.
  return it->get_ptr<const std::string*>();
}

// An integer member (JSON numbers without fraction or exponent that fit int64).
bool intMember(const nlohmann::json& obj, const char* key, int64_t* out) {
  auto it = obj.find(key);
  if (it == obj.end()) return false;
  // is_number_integer also holds for unsigned values, and the parser stores non-negative integers
  // as unsigned, so parsed text reaches this branch only with negative numbers.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    *out = it->get<int64_t>();
    return true;
  }
  if (it->is_number_unsigned()) {
    auto u = it->get<uint64_t>();
    // Without this bound the cast would turn 18446744073709551615 into -1.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    *out = static_cast<int64_t>(u);
    return true;
  }
  return false;
}

template <size_t N>
bool base64Member(const nlohmann::json& obj, const char* key, std::array<uint8_t, N>* out) {
  const std::string* s = stringMember(obj, key);
  if (!s) return false;
  auto b = Base64Decode(*s);
  // The exact length keeps the copy within the array and leaves no byte of it unset.
  if (!b || b->size() != N) return false;
  std::copy(b->begin(), b->end(), out->begin());
  return true;
}

}  // namespace

// Build signs these bytes and Parse rebuilds them to verify, so a change of order, separator or
// number format makes signatures from before the change fail.
Bytes SignedBytes(const Announcement& a) {
  Bytes out;
  auto put = [&](std::span<const uint8_t> part, bool sep) {
    out.insert(out.end(), part.begin(), part.end());
    if (sep) out.push_back(0);
  };
  put(AsBytes(a.magic), true);
  put(AsBytes(a.id), true);
  put(AsBytes(a.name), true);
  put(a.publicKey, true);
  put(AsBytes(std::to_string(a.port)), true);
  put(AsBytes(std::to_string(a.timestamp)), false);
  return out;
}

Result<Bytes> Build(const identity::Identity& id, std::string_view name, int port, Time now) {
  Announcement a;
  a.magic = std::string(kMagic);
  a.id = id.ID();
  // Cut before signing, since the signature must cover the name as sent and Parse refuses more
  // than kMaxName bytes.
  a.name = std::string(cutName(name, kMaxName));
  a.publicKey = id.publicKey;
  a.port = port;
  a.timestamp = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  a.signature = id.Sign(SignedBytes(a));
  return Encode(a);
}

Result<Bytes> Encode(const Announcement& a) {
  // dump throws on text that isn't UTF-8; here that becomes an error result.
  try {
    ordered_json j;
    j["m"] = a.magic;
    j["id"] = a.id;
    j["n"] = a.name;
    j["k"] = Base64Encode(a.publicKey);
    j["p"] = a.port;
    j["t"] = a.timestamp;
    j["s"] = Base64Encode(a.signature);
    std::string text = j.dump();
    return Bytes(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Fail(Wrap(Error(e.what()), "encode announcement"));
  }
}

Result<Announcement> Parse(std::span<const uint8_t> datagram, Time now) {
  if (datagram.size() > kMaxDatagram) return Fail(ErrInvalidAnnouncement);
  // Malformed text yields a discarded value, which is not an object, so the next check covers it
  // along with arrays and null.
  nlohmann::json j =
      nlohmann::json::parse(datagram.begin(), datagram.end(), nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return Fail(ErrInvalidAnnouncement);

  Announcement a;
  const std::string* magic = stringMember(j, "m");
  if (!magic || *magic != kMagic) return Fail(ErrInvalidAnnouncement);
  a.magic = *magic;
  const std::string* devID = stringMember(j, "id");
  const std::string* name = stringMember(j, "n");
  int64_t port = 0;
  if (!devID || !name || !base64Member(j, "k", &a.publicKey) || !intMember(j, "p", &port) ||
      !intMember(j, "t", &a.timestamp) || !base64Member(j, "s", &a.signature))
    return Fail(ErrInvalidAnnouncement);
  // The signature only proves possession of the carried key; this comparison ties the claimed ID
  // to that key.
  if (*devID != identity::DeviceID(a.publicKey)) return Fail(ErrInvalidAnnouncement);
  if (port < 1 || port > 65535 || name->size() > kMaxName) return Fail(ErrInvalidAnnouncement);
  a.id = *devID;
  a.name = *name;
  a.port = static_cast<int>(port);
  // Verified over the decoded fields, not the received text, so blanks, key order and unknown
  // members don't matter. Every signed field must be set by now.
  if (!identity::Verify(a.publicKey, SignedBytes(a), a.signature)) return Fail(ErrInvalidAnnouncement);

  // now - t in nanoseconds, without overflow for any announced time.
  __int128 d = static_cast<__int128>(UnixNanos(now)) - static_cast<__int128>(a.timestamp) * 1'000'000'000;
  constexpr __int128 kSkew = static_cast<__int128>(kMaxClockSkew.count()) * 1'000'000'000;
  // Checked last, so ErrAnnouncementTime implies a correct signature. A difference of exactly 120
  // s passes in either direction, 121 s fails.
  if (d > kSkew || d < -kSkew) return Fail(ErrAnnouncementTime);
  return a;
}

void to_json(nlohmann::ordered_json& j, const Peer& p) {
  j = nlohmann::ordered_json{
      {"id", p.id}, {"name", p.name}, {"address", p.address}, {"lastSeen", FormatRFC3339Nano(p.lastSeen)}};
}

}  // namespace tavik::discovery
