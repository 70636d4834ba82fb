#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/codec.h"
#include "p2p/conn.h"
#include "p2p/p2p.h"
#include "p2p/wire.h"

using namespace tavik;
using namespace tavik::p2p;

namespace {

// The device key of a fixed seed and the peer ID js-libp2p derives for it
// (peerIdFromPrivateKey of the same 64-byte Ed25519 key).
constexpr std::string_view kSeedHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

Bytes deviceKey() {
  Bytes seed = *HexDecode(kSeedHex);
  // The public half via OpenSSL (FromEd25519 checks it against the seed).
  EVP_PKEY* p = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32);
  Bytes pub(32);
  size_t len = 32;
  EVP_PKEY_get_raw_public_key(p, pub.data(), &len);
  EVP_PKEY_free(p);
  seed.insert(seed.end(), pub.begin(), pub.end());
  return seed;
}

TEST(Keys, PeerIDOfTheDeviceKey) {
  auto key = PrivateKey::FromEd25519(deviceKey());
  ASSERT_TRUE(key) << key.error().Message();
  auto id = PeerID::FromPublicKey(key->Public());
  ASSERT_TRUE(id);
  EXPECT_EQ(id->String(), "12D3KooWA4Xop1JaT3MHxwYMkCepYsv4iPVopMXwCz5iHYdBfeSB");
  EXPECT_EQ(id->ToBytes().size(), 38u);
  EXPECT_EQ(*PeerID::FromEd25519(key->Public().Raw()), *id);

  // Text, bytes and the CID form all come back to the same ID and key.
  EXPECT_EQ(*PeerID::Parse(id->String()), *id);
  EXPECT_EQ(*PeerID::FromBytes(id->ToBytes()), *id);
  auto extracted = id->ExtractPublicKey();
  ASSERT_TRUE(extracted);
  EXPECT_EQ(extracted->Raw(), key->Public().Raw());
  EXPECT_EQ(extracted->Type(), KeyType::kEd25519);

  // The public half must belong to the seed.
  Bytes wrong = deviceKey();
  wrong[40] ^= 1;
  EXPECT_FALSE(PrivateKey::FromEd25519(wrong));
  EXPECT_FALSE(PrivateKey::FromEd25519(Bytes(32)));
}

TEST(Keys, OtherKeyTypesSignVerifyAndName) {
  struct Case {
    KeyType type;
    bool inlineKey;  // identity multihash (the key is in the ID)
    size_t raw;
  };
  for (const Case& c : {Case{KeyType::kEd25519, true, 32}, Case{KeyType::kSecp256k1, true, 33},
                        Case{KeyType::kECDSA, false, 91}}) {
    SCOPED_TRACE(static_cast<int>(c.type));
    auto key = PrivateKey::Generate(c.type);
    ASSERT_TRUE(key) << key.error().Message();
    EXPECT_EQ(key->Public().Raw().size(), c.raw);
    auto sig = key->Sign(AsBytes("message"));
    ASSERT_TRUE(sig);
    EXPECT_TRUE(key->Public().Verify(AsBytes("message"), *sig));
    EXPECT_FALSE(key->Public().Verify(AsBytes("massage"), *sig));
    EXPECT_EQ(*PublicKey::Unmarshal(key->Public().Marshal()), key->Public());

    auto id = *PeerID::FromPublicKey(key->Public());
    EXPECT_TRUE(id.Matches(key->Public()));
    auto extracted = id.ExtractPublicKey();
    EXPECT_EQ(extracted.has_value(), c.inlineKey);
    if (c.inlineKey) {
      EXPECT_EQ(*extracted, key->Public());
    } else {
      EXPECT_TRUE(extracted.error().Is(ErrNoInlineKey));
      EXPECT_TRUE(id.String().starts_with("Qm")) << id.String();
    }
  }
}

TEST(Keys, MalformedPeerIDsAndKeys) {
  for (std::string_view text : {"", "12D3KooW", "0OIl", "QmNotARealPeerIdBecauseItIsShort", "bafzzz",
                                "12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTNx"}) {
    EXPECT_FALSE(PeerID::Parse(text)) << text;
  }
  // An identity multihash whose content is no key.
  Bytes mh = {0x00, 0x03, 0x01, 0x02, 0x03};
  auto id = PeerID::FromBytes(mh);
  ASSERT_TRUE(id);
  EXPECT_TRUE(id->ExtractPublicKey().error().Is(ErrInvalidKey));
  // An Ed25519 key of the wrong length.
  EXPECT_FALSE(PublicKey::Unmarshal(PublicKey(KeyType::kEd25519, Bytes(31, 1)).Marshal()));
}

TEST(Keys, NoisePayloadBindsTheStaticKey) {
  auto key = *PrivateKey::Generate(KeyType::kEd25519);
  Bytes staticKey(32, 7), other(32, 8);
  auto payload = detail::MakeNoisePayload(key, staticKey);
  ASSERT_TRUE(payload);
  auto got = detail::VerifyNoisePayload(*payload, staticKey);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, key.Public());
  // Signed for another static key, or cut short: refused.
  EXPECT_FALSE(detail::VerifyNoisePayload(*payload, other));
  EXPECT_FALSE(detail::VerifyNoisePayload(std::span(*payload).subspan(0, payload->size() - 1), staticKey));
}

TEST(Wire, VarintsAndBase58) {
  for (uint64_t v : {0ull, 1ull, 127ull, 128ull, 300ull, 16383ull, 16384ull, (1ull << 62)}) {
    Bytes b;
    wire::PutUvarint(b, v);
    std::span<const uint8_t> in(b);
    EXPECT_EQ(wire::ReadUvarint(in), v);
    EXPECT_TRUE(in.empty());
  }
  Bytes notMinimal = {0x80, 0x00};
  std::span<const uint8_t> in(notMinimal);
  EXPECT_FALSE(wire::ReadUvarint(in));
  Bytes cut = {0x80};
  in = cut;
  EXPECT_FALSE(wire::ReadUvarint(in));

  // Leading zero bytes are leading '1's.
  Bytes data = {0, 0, 1, 2, 255};
  std::string text = wire::Base58Encode(data);
  EXPECT_TRUE(text.starts_with("11"));
  EXPECT_EQ(*wire::Base58Decode(text), data);
  EXPECT_EQ(wire::Base58Encode(AsBytes("hello world")), "StV1DL6CwTryKyV");
}

}  // namespace
