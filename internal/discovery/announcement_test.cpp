/*
 * Checks that announcements survive building and parsing, and that altered, malformed or badly
 * timed ones are refused with the right error. Identities come from fixed seeds and the receiver's
 * clock is a constant, so no test depends on the real time. Most cases start from a valid set of
 * fields, change something, sign or keep the old signature as the case needs, and hand the encoded
 * text to Parse. The last test covers the JSON form of a listed peer.
 */
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "discovery/discovery.h"

namespace tavik::discovery {
namespace {

using identity::Identity;
using namespace std::chrono_literals;

const Time kNow = FromUnixMillis(1'700'000'000'000);
// The same instant as kNow in seconds, so an announcement stamped with it has age 0.
const int64_t kNowSec = 1'700'000'000;

// The same fill gives the same key pair on every run; tests that need two devices use two fills.
Identity makeIdentity(uint8_t fill) {
  Bytes seed(32, fill);
  return *Identity::FromSeed(seed);
}

std::string encode(const Announcement& a) {
  auto d = Encode(a);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and can't be used in a
  // function that returns one. On failure the caller gets an empty string.
  EXPECT_TRUE(d) << d.error().Message();
  return d ? std::string(AsText(*d)) : std::string();
}

// Leaves the signature zeroed: the result must be signed, here or through signedDatagram, after
// the last change to its fields.
Announcement fieldsOf(const Identity& id, std::string name = "Laptop", int port = 7421, int64_t t = kNowSec) {
  return Announcement{std::string(kMagic), id.ID(), std::move(name), id.publicKey, port, t, {}};
}

// Signed by `signer` over the fields as they are.
std::string signedDatagram(const Identity& signer, Announcement a) {
  a.signature = signer.Sign(SignedBytes(a));
  return encode(a);
}

Result<Announcement> parseText(std::string_view text, Time now = kNow) { return Parse(AsBytes(text), now); }

void expectInvalid(const Result<Announcement>& r, const std::string& what) {
  // ASSERT leaves only this helper, so the calling test goes on with its next case; it also keeps
  // error() from being read on a success.
  ASSERT_FALSE(r.has_value()) << what;
  EXPECT_TRUE(r.error().Is(ErrInvalidAnnouncement)) << what << ": " << r.error().Message();
}

TEST(Announcement, BuildParseRoundTrip) {
  Identity id = makeIdentity(7);
  auto d = Build(id, "Büro-PC", 7421, kNow);
  ASSERT_TRUE(d) << d.error().Message();
  std::string text(AsText(*d));
  // The keys in their fixed order.
  size_t last = 0;
  // Each key must be found no earlier than the one before it, which pins the order of the encoded
  // members.
  for (const char* key : {"\"m\":", "\"id\":", "\"n\":", "\"k\":", "\"p\":", "\"t\":", "\"s\":"}) {
    size_t at = text.find(key);
    ASSERT_NE(at, std::string::npos) << key << " in " << text;
    EXPECT_GE(at, last) << key;
    last = at;
  }
  auto a = Parse(*d, kNow);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->magic, "BBDISC1");
  EXPECT_EQ(a->id, id.ID());
  EXPECT_EQ(a->name, "Büro-PC");
  EXPECT_EQ(a->publicKey, id.publicKey);
  EXPECT_EQ(a->port, 7421);
  EXPECT_EQ(a->timestamp, kNowSec);
}

TEST(Announcement, SignedBytesLayout) {
  Announcement a{"BBDISC1", "0011223344556677", "N", {}, 80, 5, {}};
  a.publicKey.fill(0xAB);
  // Assembled by hand instead of through the code under test, so a changed layout shows up here.
  // The parts add up to 64 bytes: 7 + 16 + 1 + 32 + 2 + 1 for the fields and 5 separators, with
  // none after the time.
  Bytes want;
  auto add = [&](std::string_view s) { want.insert(want.end(), s.begin(), s.end()); };
  add("BBDISC1");
  want.push_back(0);
  add("0011223344556677");
  want.push_back(0);
  add("N");
  want.push_back(0);
  want.insert(want.end(), 32, 0xAB);
  want.push_back(0);
  add("80");
  want.push_back(0);
  add("5");
  EXPECT_EQ(SignedBytes(a), want);
}

TEST(Announcement, NameIsCutAtUtf8Boundary) {
  Identity id = makeIdentity(1);
  struct Case {
    std::string name, sent;
  } cases[] = {
      {std::string(70, 'x'), std::string(64, 'x')},
      {std::string(64, 'y'), std::string(64, 'y')},
      // "ä" would straddle byte 64: the whole character goes.
      {std::string(63, 'z') + "ä", std::string(63, 'z')},
      {std::string(62, 'z') + "ä" + "q", std::string(62, 'z') + "ä"},
  };
  // Parse must accept each result too, which shows that the signature covers the cut name. In the
  // last case "ä" fills bytes 62 and 63, so the cut at 64 falls right behind it and only "q" goes.
  for (const auto& c : cases) {
    auto d = Build(id, c.name, 1, kNow);
    ASSERT_TRUE(d) << d.error().Message();
    auto a = Parse(*d, kNow);
    ASSERT_TRUE(a) << c.name << ": " << a.error().Message();
    EXPECT_EQ(a->name, c.sent);
  }
  // Two bytes are below the name limit, so they pass the cut unchanged and the failure comes from
  // the JSON encoding.
  auto bad = Build(id, "\xff\xfe", 1, kNow);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("encode announcement: ")) << bad.error().Message();
}

TEST(Announcement, DatagramSizeLimit) {
  Identity id = makeIdentity(2);
  std::string d = signedDatagram(id, fieldsOf(id));
  // Also keeps the subtraction below from wrapping around, as both sizes are unsigned.
  ASSERT_LT(d.size(), 1024u);
  std::string exact = d + std::string(1024 - d.size(), ' ');  // trailing blanks are valid JSON
  EXPECT_TRUE(parseText(exact));
  expectInvalid(parseText(exact + " "), "1025 bytes");
}

TEST(Announcement, ClockDifference) {
  Identity id = makeIdentity(3);
  struct Case {
    int64_t age;  // receiver's time minus the announced time, seconds
    bool ok;
  } cases[] = {{0, true}, {120, true}, {-120, true}, {121, false}, {-121, false}, {100000, false}};
  for (const auto& c : cases) {
    // Signed after the time is set, so the clock check is the only one that can refuse it. An age
    // of 120 announces 1699999880, which is still accepted; 121 is not.
    auto r = parseText(signedDatagram(id, fieldsOf(id, "x", 1, kNowSec - c.age)));
    EXPECT_EQ(r.has_value(), c.ok) << c.age;
    if (!r) {
      EXPECT_TRUE(r.error().Is(ErrAnnouncementTime)) << c.age;
      EXPECT_EQ(r.error().Message(), "announcement too old or from the future");
    }
  }
  // Any announced time, however far off, is refused without overflow.
  for (int64_t t : {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}) {
    // Multiplied by a billion for nanoseconds, these times exceed 64 bits, so this fails if the
    // difference is computed in int64.
    auto r = parseText(signedDatagram(id, fieldsOf(id, "x", 1, t)));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrAnnouncementTime)) << t;
  }
}

TEST(Announcement, TamperedFieldsAreRefused) {
  Identity id = makeIdentity(4);
  Identity other = makeIdentity(5);
  Announcement good = fieldsOf(id);
  good.signature = id.Sign(SignedBytes(good));
  // The unchanged announcement must pass, or the refusals below would prove nothing.
  ASSERT_TRUE(parseText(encode(good)));

  struct Case {
    const char* what;
    void (*change)(Announcement&, const Identity& other);
  } cases[] = {
      {"name", [](Announcement& a, const Identity&) { a.name = "Laptoq"; }},
      {"port", [](Announcement& a, const Identity&) { a.port = 7422; }},
      {"time stamp", [](Announcement& a, const Identity&) { a.timestamp += 1; }},
      {"magic", [](Announcement& a, const Identity&) { a.magic = "BBDISC2"; }},
      {"key and ID of another device",
       [](Announcement& a, const Identity& o) {
         a.publicKey = o.publicKey;
         a.id = o.ID();
       }},
      {"ID only", [](Announcement& a, const Identity& o) { a.id = o.ID(); }},
      {"signature", [](Announcement& a, const Identity&) { a.signature[10] ^= 1; }},
  };
  for (const auto& c : cases) {
    // Every case starts from a fresh copy that still carries the original signature. Swapping key
    // and ID together satisfies the ID check and fails at the signature, while swapping the ID
    // alone already fails at the ID check.
    Announcement a = good;
    c.change(a, other);
    expectInvalid(parseText(encode(a)), c.what);
  }
}

TEST(Announcement, ForeignKeyWithOwnIDIsRefused) {
  // Correctly signed by `other`, but claiming this device's ID.
  Identity self = makeIdentity(6);
  // The signature here is valid for the carried key, so only the comparison of ID and key can
  // refuse the datagram.
  Identity other = makeIdentity(8);
  Announcement a = fieldsOf(other);
  a.id = self.ID();
  expectInvalid(parseText(signedDatagram(other, a)), "foreign key with own ID");
}

TEST(Announcement, MalformedDatagrams) {
  Identity id = makeIdentity(9);
  nlohmann::ordered_json good = nlohmann::ordered_json::parse(signedDatagram(id, fieldsOf(id)));
  // Works on a copy, so each case has a single defect and the other members stay valid.
  auto with = [&](const char* key, nlohmann::ordered_json v) {
    auto j = good;
    j[key] = std::move(v);
    return j.dump();
  };
  auto without = [&](const char* key) {
    auto j = good;
    j.erase(key);
    return j.dump();
  };
  // 32 bytes encode to 44 characters ending in one "=", so dropping the last character removes
  // exactly the padding.
  std::string key = good["k"];
  std::string sig = good["s"];
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"not JSON", "hello"},
      {"truncated", good.dump().substr(0, 40)},
      {"array", "[1,2,3]"},
      {"null", "null"},
      {"no magic", without("m")},
      {"no id", without("id")},
      {"no key", without("k")},
      {"no port", without("p")},
      {"no time", without("t")},
      {"no signature", without("s")},
      {"magic as number", with("m", 1)},
      {"port as text", with("p", "7421")},
      {"port with fraction", with("p", 7421.5)},
      {"port 0", with("p", 0)},
      {"port 65536", with("p", 65536)},
      {"negative port", with("p", -1)},
      {"time as text", with("t", "1700000000")},
      {"time beyond int64", with("t", 18446744073709551615ull)},
      {"key unpadded", with("k", key.substr(0, key.size() - 1))},
      {"key of 31 bytes", with("k", Base64Encode(Bytes(31, 1)))},
      {"key not base64", with("k", "!!!!")},
      {"signature of 63 bytes", with("s", Base64Encode(Bytes(63, 1)))},
      {"signature url alphabet", with("s", std::string(sig.size(), '_'))},
  };
  for (const auto& c : cases) expectInvalid(parseText(c.text), c.what);

  // A name of 65 bytes is refused even when correctly signed.
  expectInvalid(parseText(signedDatagram(id, fieldsOf(id, std::string(65, 'n')))), "65-byte name");
  // The longest permitted name passes on the same path, so the refusal above is due to the 65th
  // byte.
  EXPECT_TRUE(parseText(signedDatagram(id, fieldsOf(id, std::string(64, 'n')))));
  // Unknown members are ignored.
  auto extra = good;
  // The member isn't among the signed fields, so the old signature still verifies.
  extra["x"] = "y";
  EXPECT_TRUE(parseText(extra.dump()));
}

TEST(Peer, JSONForm) {
  Peer p{.id = "0011223344556677", .name = "Laptop", .address = "10.0.0.2:7421", .lastSeen = kNow};
  // Set to non-zero bytes although the expected text has no key member: comparing the whole dump
  // shows that it is left out and that the order of members is fixed.
  p.publicKey.fill(1);
  nlohmann::ordered_json j = p;
  EXPECT_EQ(
      j.dump(),
      R"({"id":"0011223344556677","name":"Laptop","address":"10.0.0.2:7421","lastSeen":"2023-11-14T22:13:20Z"})");
}

}  // namespace
}  // namespace tavik::discovery
