// The Noise transport's framing and decryption: messages cut where the
// writer's pieces ask, decrypted straight into the reader's buffers.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <numeric>
#include <thread>

#include "base/crypto.h"
#include "p2p/conn.h"

using namespace tavik;
using namespace tavik::p2p;
using namespace std::chrono_literals;

namespace {

// Deterministic test bytes: each step adds 131 before the shift, so neighbours differ by about 16,
// and with seed 5 the first three are 0, 17 and 33. Close seeds give nearly equal data, and in a
// one-byte piece seeds 0 to 7 all give 0.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 131 + seed) >> 3);
  return b;
}

TEST(Noise, SplitDecryptionPutsEachPartWhereAskedAndChecksTheTag) {
  const std::array<uint8_t, 32> key = {7, 1, 2, 3};
  // Both states live through all rounds of the first loop, so each message must be opened exactly
  // once and in order to keep the two nonce counters in step.
  detail::CipherState enc, dec;
  enc.SetKey(key);
  dec.SetKey(key);
  const Bytes plain = pattern(1000, 5);
  for (size_t head :
       {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{500}, size_t{1000}, size_t{5000}}) {
    Bytes cipher(plain.size() + detail::kNoiseTagSize);
    std::span<const uint8_t> parts[] = {plain};
    ASSERT_TRUE(enc.Encrypt({}, parts, cipher.data()));
    Bytes first(std::min(head, plain.size()));
    // `head` goes in unclamped: at 5000 the whole 1000-byte message fits in `first` and nothing is
    // left for the second part. The rest is decrypted in place, so plaintext byte i lands at
    // cipher[i]; with head 64 the second part starts at cipher[64].
    ASSERT_TRUE(dec.DecryptSplit({}, cipher, first.data(), head, cipher.data() + first.size())) << head;
    EXPECT_TRUE(std::equal(first.begin(), first.end(), plain.begin())) << head;
    EXPECT_TRUE(std::equal(plain.begin() + static_cast<ptrdiff_t>(first.size()), plain.end(),
                           cipher.begin() + static_cast<ptrdiff_t>(first.size())))
        << head;
  }
  // A changed byte of the body (in either part) or of the tag fails.
  for (size_t at : {size_t{0}, size_t{999}, size_t{1000}, size_t{1015}}) {
    // A new pair for each position starts both counters equal, so a failure comes from the changed
    // byte and not from a nonce left behind by an earlier round.
    detail::CipherState e, d;
    e.SetKey(key);
    d.SetKey(key);
    Bytes cipher(plain.size() + detail::kNoiseTagSize);
    std::span<const uint8_t> parts[] = {plain};
    ASSERT_TRUE(e.Encrypt({}, parts, cipher.data()));
    cipher[at] ^= 0x40;
    Bytes first(10);
    EXPECT_FALSE(d.DecryptSplit({}, cipher, first.data(), first.size(), cipher.data() + first.size())) << at;
  }
}

// A handshaken pair of Noise connections over a socket pair.
std::pair<std::unique_ptr<detail::SecureConn>, std::unique_ptr<detail::SecureConn>> securePair() {
  int fds[2];
  // EXPECT is used throughout here because ASSERT returns without a value, which this function's
  // return type doesn't allow.
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  auto a = std::make_unique<detail::SecureConn>(
      std::make_unique<detail::TcpConn>(fds[0], Multiaddr(), Multiaddr()));
  auto b = std::make_unique<detail::SecureConn>(
      std::make_unique<detail::TcpConn>(fds[1], Multiaddr(), Multiaddr()));
  auto deadline = std::chrono::steady_clock::now() + 20s;
  a->Raw().SetDeadline(deadline);
  b->Raw().SetDeadline(deadline);
  auto ka = *PrivateKey::Generate(KeyType::kEd25519), kb = *PrivateKey::Generate(KeyType::kEd25519);
  Status hb;
  // Each side waits for the other's handshake messages, so they need two threads. `hb` is read
  // only after the join.
  std::thread t([&] { hb = b->Handshake(kb, false, std::nullopt); });
  EXPECT_TRUE(a->Handshake(ka, true, std::nullopt));
  t.join();
  EXPECT_TRUE(hb);
  return {std::move(a), std::move(b)};
}

TEST(Noise, TransportKeepsTheBytesWhateverTheWriteAndReadSizes) {
  struct Case {
    std::string name;
    std::vector<std::vector<size_t>> writes;  // the pieces of each WriteParts call
    std::vector<size_t> reads;                // ReadFull sizes, in turn (repeated)
  };
  const size_t m = detail::kNoiseMaxPlaintext;
  // Sizes sit on and around message limits: 12 + (2m - 12) is exactly 2m, while m + 1 forces a
  // second message for a single byte.
  const std::vector<Case> cases = {
      {"frames filling two messages", {{12, 2 * m - 12, 12, 2 * m - 12, 12, 2 * m - 12}}, {12, 2 * m - 12}},
      {"frames across messages", {{12, 131072, 12, 131072}, {12, 40}}, {12, 131072, 12, 131072, 12, 40}},
      {"many small writes", std::vector<std::vector<size_t>>(300, {1, 2}), {7}},
      {"a message and one byte more", {{m}, {m + 1}, {1}}, {4096}},
      {"large reads of small pieces", {{5, 9, 3}, {200000}}, {150000}},
      {"header, data and a control frame", {{12, 70000, 12}, {12, 70000}}, {12, 70000}},
  };
  for (const auto& c : cases) {
    auto [a, b] = securePair();
    Bytes sent;
    std::vector<std::vector<Bytes>> pieces;
    uint8_t seed = 0;
    for (const auto& w : c.writes) {
      auto& call = pieces.emplace_back();
      for (size_t n : w) {
        call.push_back(pattern(n, seed++));
        sent.insert(sent.end(), call.back().begin(), call.back().end());
      }
    }
    // Writing needs its own thread: a case can exceed what the socket buffers, and then WriteParts
    // can't finish until this thread reads.
    std::thread writer([&] {
      for (const auto& call : pieces) {
        std::vector<std::span<const uint8_t>> parts(call.begin(), call.end());
        ASSERT_TRUE(a->WriteParts(parts));
      }
    });
    Bytes got;
    for (size_t i = 0; got.size() < sent.size(); ++i) {
      // ReadFull waits for a full buffer, so the last read is cut to what remains: 900 bytes read
      // by 7 end with a read of 4.
      Bytes buf(std::min(c.reads[i % c.reads.size()], sent.size() - got.size()));
      ASSERT_TRUE(b->ReadFull(buf)) << c.name;
      got.insert(got.end(), buf.begin(), buf.end());
    }
    writer.join();
    EXPECT_TRUE(got == sent) << c.name;
  }
}

// Messages laid out by hand: their plaintext sizes, sealed with reserved
// nonces as the yamux writer does.
Status sendMessages(detail::SecureConn& c, const std::vector<Bytes>& msgs, bool tamperLast = false) {
  Bytes wire;
  // Reserves one nonce per message in a single step; `n` is the first. Messages must lie on the
  // wire in nonce order, as the receiver counts along.
  TAVIK_ASSIGN(uint64_t n, c.ReserveSend(msgs.size()));
  for (const auto& m : msgs) {
    size_t at = wire.size();
    // The resize may move the buffer, so the write position is kept as an offset and turned into a
    // pointer only afterwards.
    wire.resize(at + detail::SecureConn::WireSize(m.size()));
    std::span<const uint8_t> one[] = {m};
    TAVIK_TRY(c.SealAt(n++, one, wire.data() + at));
  }
  // The third byte from the end lies in the last message's tag, so the earlier messages still
  // open.
  if (tamperLast) wire[wire.size() - 3] ^= 0x10;
  std::span<const uint8_t> all[] = {wire};
  return c.WriteRaw(all);
}

TEST(Noise, ReadSplitLeavesTheSecondOfTwoMessagesThatHoldTheBuffer) {
  struct Case {
    std::string name;
    std::vector<size_t> messages;
    size_t want;  // bytes ReadSplit is asked for
    bool split;
  };
  // A split is expected only when exactly two messages add up to `want`: 20000 + 20001 leaves one
  // byte over and is refused.
  const std::vector<Case> cases = {
      {"two halves", {20000, 20000}, 40000, true},
      {"uneven parts", {1, 39999}, 40000, true},
      {"one message holds it all", {40000, 5}, 40000, false},
      {"two messages hold more", {20000, 20001}, 40000, false},
      {"three messages", {10000, 10000, 20000}, 40000, false},
  };
  for (const auto& c : cases) {
    auto [a, b] = securePair();
    std::vector<Bytes> msgs;
    Bytes sent;
    for (size_t i = 0; i < c.messages.size(); ++i) {
      msgs.push_back(pattern(c.messages[i], static_cast<uint8_t>(i)));
      sent.insert(sent.end(), msgs.back().begin(), msgs.back().end());
    }
    // Sent whole before anything reads, so a much larger case could block here.
    ASSERT_TRUE(sendMessages(*a, msgs)) << c.name;
    // The extra room takes the second message's tag, which arrives along with its ciphertext.
    Bytes buf(c.want + detail::kNoiseTagSize);
    auto d = b->ReadSplit(buf);
    ASSERT_TRUE(d) << c.name;
    // A refused split is a success holding an empty optional, not an error.
    EXPECT_EQ(d->has_value(), c.split) << c.name;
    if (*d) {
      ASSERT_TRUE(b->OpenDeferred(**d, buf.data())) << c.name;
    } else {
      // After a refusal no byte may have been consumed: this read must still start at the first
      // one.
      ASSERT_TRUE(b->ReadFull(std::span(buf).subspan(0, c.want))) << c.name;
    }
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(c.want), sent.begin()))
        << c.name;
    // What follows is read as usual.
    Bytes rest(sent.size() - c.want);
    ASSERT_TRUE(b->ReadFull(rest)) << c.name;
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), sent.begin() + static_cast<ptrdiff_t>(c.want)))
        << c.name;
  }
  // A changed second message is found when it is decrypted.
  auto [a, b] = securePair();
  ASSERT_TRUE(sendMessages(*a, {pattern(100, 1), pattern(100, 2)}, true));
  Bytes buf(200 + detail::kNoiseTagSize);
  auto d = b->ReadSplit(buf);
  // ReadSplit succeeds despite the changed tag, since the second message is still sealed; its
  // bytes count only once OpenDeferred has succeeded.
  ASSERT_TRUE(d && *d);
  EXPECT_FALSE(b->OpenDeferred(**d, buf.data()));
}

}  // namespace
