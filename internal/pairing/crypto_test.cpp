/*
 * Checks the pairing code's commitments, safety words and passphrase suggestions through their
 * public functions. Fixed nonces and keys pin exact outputs, and tables of broken inputs pin which
 * error comes back and its full message. The word table is tested by itself as well, because
 * safety words and passphrases both draw from it. Tests with random nonces or passphrases check
 * form and distinctness instead of exact values.
 */
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/format.h"
#include "pairing/pairing.h"

namespace tavik::pairing {
namespace {

// Nonce bytes 00..1f and 20..3f, keys of all 0x01 and all 0x02.
const std::string kNonceA = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kNonceB = "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";
const Bytes kKey1(32, 0x01);
const Bytes kKey2(32, 0x02);

// The cast to unsigned char matters: std::toupper is undefined for negative values other than EOF,
// which a signed char can hold.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Fixed answers: a change of the labels or the word table would silently stop
// this device from pairing with devices running an earlier build.
TEST(Commitment, KnownAnswer) {
  auto c = Commit(kNonceA);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(*c, "860dd80d8248dd46751523303c398049cb75615a13662bff32b782fb7ae135b0");
}

// Pins the label, the field order and the mapping from digest bytes to words all at once; a change
// to any of them shows up here.
TEST(SafetyWords, KnownAnswerAndKeyOrder) {
  auto w = SafetyWords(kKey1, kKey2, kNonceA, kNonceB);
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(*w, (std::array<std::string, 4>{"Krone", "Engel", "Busch", "Stift"}));
  // Swapped keys (what a device in the middle would cause) give other words.
  auto swapped = SafetyWords(kKey2, kKey1, kNonceA, kNonceB);
  ASSERT_TRUE(swapped);
  EXPECT_EQ(*swapped, (std::array<std::string, 4>{"Eiche", "Suppe", "Kamel", "Puppe"}));
  // Nonces in upper case decode to the same bytes.
  EXPECT_EQ(*SafetyWords(kKey1, kKey2, upper(kNonceA), upper(kNonceB)), *w);
}

// Each case spoils a single argument and leaves the others valid, so a failure points at one
// check. Cutting two characters from a nonce leaves valid hex for 31 bytes, which reaches the size
// check, while cutting one leaves 63 digits, which is not whole bytes.
TEST(SafetyWords, RefusesBadInput) {
  const Bytes shortKey(31, 1);
  struct Case {
    const char* what;
    Bytes k1, k2;
    std::string n1, n2;
  } cases[] = {
      {"short inviter key", shortKey, kKey2, kNonceA, kNonceB},
      {"long invitee key", kKey1, Bytes(33, 2), kNonceA, kNonceB},
      {"short nonce", kKey1, kKey2, kNonceA.substr(2), kNonceB},
      {"long nonce", kKey1, kKey2, kNonceA, kNonceB + "00"},
      {"odd hex", kKey1, kKey2, kNonceA, kNonceB.substr(1)},
      {"not hex", kKey1, kKey2, "zz" + kNonceA.substr(2), kNonceB},
  };
  for (const auto& c : cases) {
    auto w = SafetyWords(c.k1, c.k2, c.n1, c.n2);
    ASSERT_FALSE(w) << c.what;
    EXPECT_TRUE(w.error().Is(ErrInvalidSafetyInput)) << c.what;
    // Comparing the whole message also catches context being added in front of the sentinel's
    // text.
    EXPECT_EQ(w.error().Message(), "invalid safety code input");
  }
}

TEST(Commitment, NewNonceVerifies) {
  auto a = NewNonce();
  auto b = NewNonce();
  EXPECT_NE(a.nonce, b.nonce);
  EXPECT_TRUE(std::regex_match(a.nonce, std::regex("[0-9a-f]{64}")));
  EXPECT_TRUE(std::regex_match(a.commitment, std::regex("[0-9a-f]{64}")));
  EXPECT_TRUE(VerifyCommitment(a.nonce, a.commitment));
  EXPECT_FALSE(VerifyCommitment(b.nonce, a.commitment));
}

// Case is free in the nonce, which is decoded before hashing, but not in the commitment, which is
// compared as text. The 63 and 65 character nonces stop at the length check; the one starting with
// "g" keeps 64 characters and so gets as far as the hex decoding.
TEST(Commitment, VerifyTable) {
  const std::string c = *Commit(kNonceA);
  struct Case {
    const char* what;
    std::string nonce, commitment;
    bool ok;
  } cases[] = {
      {"lower-case nonce", kNonceA, c, true},
      {"upper-case nonce", upper(kNonceA), c, true},
      {"upper-case commitment", kNonceA, upper(c), false},
      {"63 characters", kNonceA.substr(1), c, false},
      {"65 characters", kNonceA + "0", c, false},
      {"not hexadecimal", "g" + kNonceA.substr(1), c, false},
      {"other nonce", kNonceB, c, false},
      {"truncated commitment", kNonceA, c.substr(0, 63), false},
      {"empty commitment", kNonceA, "", false},
  };
  for (const auto& k : cases) {
    auto st = VerifyCommitment(k.nonce, k.commitment);
    EXPECT_EQ(st.has_value(), k.ok) << k.what;
    if (!st) {
      EXPECT_TRUE(st.error().Is(ErrNonceMismatch)) << k.what;
      EXPECT_EQ(st.error().Message(), "nonce does not match commitment");
    }
  }
}

// The pattern allows 3 to 9 ASCII letters, so no word contains the '-' that separates passphrase
// words. Duplicates are looked for in lower case because SuggestPassphrase lowers the words.
TEST(Words, TableIsUsable) {
  std::set<std::string> seen;
  for (std::string_view w : WordTable()) {
    EXPECT_TRUE(std::regex_match(std::string(w), std::regex("[A-Z][a-z]{2,8}"))) << w;
    EXPECT_TRUE(seen.insert(AsciiLower(w)).second) << "duplicate " << w;
  }
}

TEST(Words, PassphraseSuggestion) {
  std::set<std::string> lower;
  for (std::string_view w : WordTable()) lower.insert(AsciiLower(w));
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string p = SuggestPassphrase();
    std::vector<std::string> parts;
    size_t start = 0;
    // Each pass takes the text before the next dash; the last word has no dash after it and is
    // added once the loop ends.
    for (size_t dash; (dash = p.find('-', start)) != std::string::npos; start = dash + 1)
      parts.push_back(p.substr(start, dash - start));
    parts.push_back(p.substr(start));
    ASSERT_EQ(parts.size(), 6u) << p;
    for (const auto& w : parts) EXPECT_TRUE(lower.count(w)) << w << " in " << p;
    seen.insert(p);
  }
  EXPECT_GT(seen.size(), 15u);  // 48 bits: repeats in 20 draws mean a broken source
}

}  // namespace
}  // namespace tavik::pairing
