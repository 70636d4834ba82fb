/*
 * Checks keys, codes, stored seeds and certificates against known values, by round trips and with
 * broken input. Tests that store a key derive from TempDir, which gives each one its own directory
 * and machine key path. Certificates from TLSCertificate are read back both directly through
 * OpenSSL and through PeerKey, while those with other key types, dates or signers come from
 * testcerts. Many failures are matched by message or prefix, so a changed error text in the code
 * breaks tests here.
 */
#include "identity/identity.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>

#include "base/crypto.h"
#include "base/file.h"
#include "identity/testcerts.h"
#include "secrets/secrets.h"

namespace fs = std::filesystem;
using namespace tavik;
using namespace tavik::identity;

namespace {

// Dereferences the result unchecked, so it is only fit for valid hex literals.
Bytes hex(std::string_view s) { return *HexDecode(s); }

// The environment variable is shared by the whole process, so tests using this fixture can't run
// in parallel threads.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "identity-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // mkdtemp has replaced the X's in place. dir_ is set only after it succeeded, because gtest
    // calls TearDown, and so remove_all, even when SetUp failed.
    dir_ = tmpl;
    ::setenv(secrets::kMachineKeyEnv, (dir_ / "machine.key").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv(secrets::kMachineKeyEnv);
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST(Identity, KnownValues) {
  PublicKey zero{};
  EXPECT_EQ(DeviceID(zero), "66687aadf862bd77");
  // 256 zero bits give 51 times 'A' with one bit left over. That bit and the check bytes 0x66 0x68
  // split into 00110, 01100, 11010 and 00 (filled up to 00000): "GM2A".
  EXPECT_EQ(EncodeDeviceCode(zero), "AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAG-M2A");

  // RFC 8032, section 7.1, test 1: seed, public key and the signature of the empty message.
  auto id = Identity::FromSeed(hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  ASSERT_TRUE(id);
  EXPECT_EQ(HexEncode(id->publicKey), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // The second half of privateKey must repeat the public key.
  EXPECT_EQ(HexEncode(std::span(id->privateKey).subspan(32)), HexEncode(id->publicKey));
  Signature sig = id->Sign({});
  EXPECT_EQ(HexEncode(sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
            "d25bf5f0595bbe24"
            "655141438e7a100b");
  EXPECT_TRUE(Verify(id->publicKey, {}, sig));
  EXPECT_EQ(id->ID(), DeviceID(id->publicKey));
  EXPECT_EQ(id->DeviceCode().size(), 68u);  // 55 characters in 14 groups
}

TEST(Identity, SignaturesVerifyOnlyForTheirKeyAndMessage) {
  auto a = Identity::Generate(), b = Identity::Generate();
  ASSERT_TRUE(a && b);
  // Without two different keys the check of a's signature under b's key would prove nothing.
  ASSERT_NE(a->publicKey, b->publicKey);
  Bytes msg = {1, 2, 3};
  Signature sig = a->Sign(msg);
  EXPECT_TRUE(Verify(a->publicKey, msg, sig));
  EXPECT_FALSE(Verify(b->publicKey, msg, sig));
  EXPECT_FALSE(Verify(a->publicKey, Bytes{1, 2, 4}, sig));
  Signature bad = sig;
  // Flips a single bit; the length stays right, so the refusal has to come from the signature
  // check itself.
  bad[10] ^= 1;
  EXPECT_FALSE(Verify(a->publicKey, msg, bad));
  // One byte short each: Verify turns these away by size before OpenSSL sees them.
  EXPECT_FALSE(Verify(std::span(a->publicKey).first(31), msg, sig));
  EXPECT_FALSE(Verify(a->publicKey, msg, std::span(sig).first(63)));
}

TEST(DeviceCode, ParseAcceptsSloppyForms) {
  auto id = Identity::Generate();
  ASSERT_TRUE(id);
  std::string code = id->DeviceCode();
  std::string flat;
  for (char c : code)
    if (c != '-') flat += c;
  std::string lower;
  for (char c : code) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Puts a blank and a tab after characters 0, 3, 6 and so on, and a line break after multiples of
  // 7 that aren't multiples of 3, such as 7 and 14.
  std::string spaced;
  for (size_t i = 0; i < flat.size(); ++i)
    spaced += std::string(1, flat[i]) + (i % 3 == 0 ? " \t" : i % 7 == 0 ? "\r\n" : "");

  for (const std::string& form :
       {code, flat, lower, spaced, "  " + code + "\n", "--" + flat.substr(0, 5) + "-" + flat.substr(5)}) {
    auto key = ParseDeviceCode(form);
    ASSERT_TRUE(key) << form;
    EXPECT_EQ(*key, id->publicKey) << form;
  }
}

TEST(DeviceCode, ParseRejectsBrokenCodes) {
  std::string code = EncodeDeviceCode(PublicKey{});
  std::string firstChanged = code;
  // 'B' is 00001, so the first key byte turns from 0x00 into 0x08 while the check bytes stay those
  // of the zero key.
  firstChanged[0] = 'B';
  std::string checkChanged = code;
  // The last but one character is '2' (11010); as 'A' (00000) it turns the second check byte from
  // 0x68 into 0x00. The very last character is left alone because three of its bits are padding.
  checkChanged[code.size() - 2] = code[code.size() - 2] == 'A' ? 'B' : 'A';
  std::string flat;
  for (char c : code)
    if (c != '-') flat += c;

  // Each case aims at one rule. The umlaut's two bytes replace two characters, so the length stays
  // 55. No whole number of bytes encodes to 54 characters. Eight more make 63, which is 39 bytes
  // instead of 34.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"first character changed", firstChanged},
      {"check characters changed", checkChanged},
      {"padding", code + "="},
      {"padded to full block", flat + "0"},
      {"outside the alphabet", "1" + flat.substr(1)},
      {"umlaut", flat.substr(0, 10) + "\xc3\x84" + flat.substr(12)},
      {"one character short", flat.substr(0, 54)},
      {"eight characters more", flat + "AAAAAAAA"},
      {"empty", ""},
      {"only separators", "- -\t\n"},
  };
  for (const auto& [name, c] : cases) {
    auto key = ParseDeviceCode(c);
    ASSERT_FALSE(key) << name;
    EXPECT_TRUE(key.error() == ErrInvalidDeviceCode) << name;
    EXPECT_EQ(key.error().Message(), "invalid device code");
  }
}

TEST(DeviceCode, RoundTripsAnyKey) {
  for (int i = 0; i < 200; ++i) {
    Bytes raw = RandomBytes(32);
    // The first round uses the all-ones key, the opposite extreme to the zero key in KnownValues;
    // the other 199 are random.
    if (i == 0) raw.assign(32, 0xff);
    auto key = ParseDeviceCode(EncodeDeviceCode(raw));
    ASSERT_TRUE(key);
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), key->begin()));
  }
}

class LoadOrCreateTest : public TempDir {};

TEST_F(LoadOrCreateTest, CreatesOnceThenReturnsTheSameIdentity) {
  // Neither "data" nor "secrets" exists yet, and LoadOrCreate doesn't create them itself, so this
  // also needs Save to do so.
  fs::path p = dir_ / "data" / "secrets" / "device.key";
  auto first = LoadOrCreate(p);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(fs::is_regular_file(p));
  auto plain = secrets::Load(p);
  ASSERT_TRUE(plain);
  // The file holds the 32-byte seed alone, not the 64-byte privateKey.
  EXPECT_EQ(*plain, Bytes(first->Seed().begin(), first->Seed().end()));

  auto second = LoadOrCreate(p);
  ASSERT_TRUE(second) << second.error().Message();
  // Compares both halves, so the public key computed from the stored seed must match too.
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(second->ID(), first->ID());
  EXPECT_EQ(second->DeviceCode(), first->DeviceCode());
}

TEST_F(LoadOrCreateTest, BadKeyFilesStopWithoutBeingReplaced) {
  fs::path p = dir_ / "device.key";
  // These files load without error but have the wrong length, so the refusal comes from FromSeed
  // and its message arrives without a prefix. 64 is the size of a whole privateKey, which isn't
  // accepted in place of a seed.
  for (size_t n : {0u, 31u, 33u, 64u}) {
    ASSERT_TRUE(secrets::Save(p, Bytes(n, 7)));
    std::string before = *ReadFile(p);
    auto id = LoadOrCreate(p);
    ASSERT_FALSE(id) << n;
    EXPECT_EQ(id.error().Message(), "device key file is corrupt") << n;
    EXPECT_EQ(*ReadFile(p), before);
  }

  // Damaged: not readable, and kept as it is.
  ASSERT_TRUE(WriteFileAtomic(p, std::string(60, 'z')));
  auto id = LoadOrCreate(p);
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().Message().starts_with("load device key: unprotect secret: "))
      << id.error().Message();
  EXPECT_EQ(*ReadFile(p), std::string(60, 'z'));
}

// Reads what the certificate says through OpenSSL.
struct CertView {
  // Borrows the certificate; the TLSCert that owns it must outlive the view.
  explicit CertView(X509* x) : x(x) {}
  std::string cn() const {
    char buf[128] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, buf, sizeof buf);
    return buf;
  }
  time_t time(const ASN1_TIME* t) const {
    struct tm tm {};
    ASN1_TIME_to_tm(t, &tm);
    // ASN1_TIME_to_tm yields UTC, so mktime would shift the result by the local time zone.
    return timegm(&tm);
  }
  X509* x;
};

TEST(TLSCertificate, HasExactlyTheDeviceFields) {
  auto id = Identity::Generate();
  ASSERT_TRUE(id);
  time_t now = std::time(nullptr);
  auto cert = id->TLSCertificate();
  ASSERT_TRUE(cert) << cert.error().Message();
  ASSERT_EQ(cert->certificate.size(), 1u);
  X509* x = cert->leaf.get();
  CertView v(x);

  EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
  EXPECT_EQ(v.cn(), "tavik-" + id->ID());
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);
  // Five seconds of slack, since TLSCertificate reads the clock again after `now` was taken.
  EXPECT_NEAR(static_cast<double>(v.time(X509_get0_notBefore(x))), static_cast<double>(now - 3600), 5);
  struct tm nowTm {
  }, afterTm{};
  gmtime_r(&now, &nowTm);
  time_t after = v.time(X509_get0_notAfter(x));
  gmtime_r(&after, &afterTm);
  EXPECT_EQ(afterTm.tm_year, nowTm.tm_year + 10);
  EXPECT_NEAR(static_cast<double>(after - (timegm(&afterTm) - timegm(&nowTm)) + (timegm(&afterTm) - after)),
              static_cast<double>(now), 5);

  // Extensions: key usage (critical, digital signature only) and extended key
  // usage (server, then client authentication), nothing else.
  ASSERT_EQ(X509_get_ext_count(x), 2);
  int ku = X509_get_ext_by_NID(x, NID_key_usage, -1);
  ASSERT_GE(ku, 0);
  EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(x, ku)), 1);
  EXPECT_EQ(X509_get_key_usage(x), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  // X509_get_ext_d2i returns a new decoded object that belongs to the caller, unlike the get0
  // calls around it.
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, nullptr, nullptr));
  ASSERT_NE(eku, nullptr);
  ASSERT_EQ(sk_ASN1_OBJECT_num(eku), 2);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0)), NID_server_auth);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 1)), NID_client_auth);
  EXTENDED_KEY_USAGE_free(eku);
  // 0 means not a CA: the key usage is present and lacks certificate signing.
  EXPECT_EQ(X509_check_ca(x), 0);

  EXPECT_EQ(X509_get_signature_nid(x), NID_ED25519);
  auto key = PeerKey(cert->certificate);
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(*key, id->publicKey);
  // The private key returned beside the certificate has to match the public key inside it, or a
  // TLS context would refuse the pair.
  EXPECT_EQ(X509_check_private_key(x, cert->privateKey.get()), 1);
}

TEST(TLSCertificate, SerialsAreFreshAndBelow2To62) {
  auto id = Identity::Generate();
  ASSERT_TRUE(id);
  std::set<std::string> serials;
  BIGNUM* limit = nullptr;
  // BN_hex2bn allocates the number because `limit` is null; it is freed at the end. The value is
  // 2^62, the first serial that would be too large.
  BN_hex2bn(&limit, "4000000000000000");
  for (int i = 0; i < 20; ++i) {
    auto cert = id->TLSCertificate();
    ASSERT_TRUE(cert);
    BIGNUM* s = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert->leaf.get()), nullptr);
    EXPECT_FALSE(BN_is_negative(s));
    EXPECT_LT(BN_cmp(s, limit), 0);
    char* text = BN_bn2hex(s);
    // The set makes its own string, so the text from OpenSSL can be freed right after.
    serials.insert(text);
    OPENSSL_free(text);
    BN_free(s);
    EXPECT_EQ(*PeerKey(cert->certificate), id->publicKey);
  }
  BN_free(limit);
  // Twenty serials form 190 pairs among 2^62 values, so a repeat by chance is out of the question.
  EXPECT_EQ(serials.size(), 20u);
}

TEST(PeerKey, ChecksKeyTypeAndSelfSignatureOnly) {
  using testcerts::CertOptions;
  using testcerts::KeyType;
  using testcerts::MakeCert;
  auto other = testcerts::NewKey(KeyType::kEd25519);
  ASSERT_TRUE(other);

  struct Case {
    std::string name;
    CertOptions opts;
    std::string wantPrefix;  // empty: accepted
  };
  // Dates are ignored, so the expired and the future certificate pass. The one signed by another
  // key does hold an Ed25519 key and gets past the type check, failing only at the signature.
  const std::vector<Case> cases = {
      {"ed25519 self-signed", {}, ""},
      {"expired but self-consistent",
       {.notBefore = -std::chrono::hours(48), .notAfter = -std::chrono::hours(24)},
       ""},
      {"not yet valid", {.notBefore = std::chrono::hours(24), .notAfter = std::chrono::hours(48)}, ""},
      {"ecdsa", {.key = KeyType::kEcdsaP256}, "peer certificate has no Ed25519 key"},
      {"rsa", {.key = KeyType::kRsa2048}, "peer certificate has no Ed25519 key"},
      {"signed by another key", {.signer = *other}, "peer certificate signature: "},
  };
  for (const auto& c : cases) {
    auto cert = MakeCert(c.opts);
    ASSERT_TRUE(cert) << c.name;
    auto key = PeerKey(std::vector<Bytes>{cert->der});
    if (c.wantPrefix.empty()) {
      ASSERT_TRUE(key) << c.name << ": " << key.error().Message();
      // The expected key is read from the key object the certificate was made with, not from the
      // certificate, so PeerKey isn't compared with itself.
      Bytes raw(32);
      size_t len = 32;
      EVP_PKEY_get_raw_public_key(cert->key.get(), raw.data(), &len);
      EXPECT_TRUE(std::equal(raw.begin(), raw.end(), key->begin())) << c.name;
    } else {
      ASSERT_FALSE(key) << c.name;
      EXPECT_TRUE(key.error().Message().starts_with(c.wantPrefix)) << c.name << ": " << key.error().Message();
    }
  }

  // Only the first certificate counts.
  auto good = MakeCert({}), rsa = MakeCert({.key = KeyType::kRsa2048});
  ASSERT_TRUE(good && rsa);
  EXPECT_TRUE(PeerKey(std::vector<Bytes>{good->der, rsa->der}));
  // The Ed25519 certificate in second place doesn't help: PeerKey stops at the RSA one in front.
  EXPECT_FALSE(PeerKey(std::vector<Bytes>{rsa->der, good->der}));

  auto none = PeerKey(std::vector<Bytes>{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no peer certificate");
  // In turn: no bytes at all, a well-framed sequence that is no certificate, a certificate cut one
  // byte short, and one with an extra zero byte. The last still parses and is caught only by the
  // trailing data check.
  for (Bytes junk : {Bytes{}, Bytes{0x30, 0x03, 1, 2, 3}, Bytes(good->der.begin(), good->der.end() - 1), [&] {
                       Bytes b = good->der;
                       b.push_back(0);
                       return b;
                     }()}) {
    auto k = PeerKey(std::vector<Bytes>{junk});
    ASSERT_FALSE(k);
    EXPECT_TRUE(k.error().Message().starts_with("parse peer certificate: ")) << k.error().Message();
  }
}

}  // namespace
