/*
 * Pins down the exact results of the base helpers: error wrapping, text formatting, codecs, time
 * conversion, contexts, address splitting and logging. Most checks run tables of input and
 * expected output, and the encoders are also run backwards to see that the input returns. Messages
 * are compared word for word, so a change of wording in the helpers shows up here. The tests share
 * no changing state; the error tests use common constants and two small helper functions. The
 * context tests depend on the order of registering, cancelling and checking, and one of them waits
 * for a real deadline.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "base/clock.h"
#include "base/codec.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/file.h"
#include "base/format.h"
#include "base/hostport.h"
#include "base/log.h"
#include "base/timefmt.h"

using namespace tavik;
using namespace std::chrono_literals;

namespace {
const Error ErrSentinel = Error::Sentinel("not found");
const Error ErrOther = Error::Sentinel("not found");  // same text, other identity

// A payload carried inside an error and found again by its type, whatever text is wrapped around
// it.
struct CodeDetail : ErrorDetail {
  int code = 0;
  explicit CodeDetail(int c) : code(c) {}
};
}  // namespace

TEST(Error, WrapKeepsIdentityThroughDepth) {
  // Each Wrap puts its text in front, so the outermost step is read first.
  Error e = Wrap(Wrap(ErrSentinel, "load buddy"), "open database");
  EXPECT_EQ(e.Message(), "open database: load buddy: not found");
  EXPECT_TRUE(e.Is(ErrSentinel));
  EXPECT_FALSE(e.Is(ErrOther));  // identity, not text
  // Wrapped takes a finished message and the cause separately, so the cause's text can stand in
  // the middle while Is still finds it.
  Error mid = Error::Wrapped(fmt::format("netsh: {}: {}", ErrSentinel, "output"), ErrSentinel);
  EXPECT_EQ(mid.Message(), "netsh: not found: output");
  EXPECT_TRUE(Wrap(mid, "x").Is(ErrSentinel));
}

TEST(Error, JoinListsEachAndStaysTestable) {
  Error a("first"), b = Wrap(ErrSentinel, "second");
  // Joined messages are separated by a line break, and the prefix added afterwards appears once,
  // not on each line.
  Error j = Wrap(Join({a, b}), "validate");
  EXPECT_EQ(j.Message(), "validate: first\nsecond: not found");
  EXPECT_TRUE(j.Is(a));
  EXPECT_TRUE(j.Is(ErrSentinel));
  // A single error comes back as itself, without a layer around it.
  EXPECT_EQ(Join({a}), a);
  // An empty list is success, so a validator can collect errors and return JoinAll without a check
  // of its own.
  EXPECT_TRUE(JoinAll({}).has_value());
  EXPECT_FALSE(JoinAll({a}).has_value());
}

TEST(Error, AsFindsDetailThroughWrapping) {
  Error e = Wrap(Error::WithDetail("api error", std::make_shared<CodeDetail>(409)), "pair");
  ASSERT_NE(e.As<CodeDetail>(), nullptr);
  EXPECT_EQ(e.As<CodeDetail>()->code, 409);
  EXPECT_EQ(Error("plain").As<CodeDetail>(), nullptr);
}

namespace {
Result<int> half(int x) {
  if (x % 2) return Fail(Errorf("odd {}", x));
  return x / 2;
}
// The first macro adds a prefix to a failure, the second passes it on unchanged. So 8 gives 4 and
// then 2, 6 gives 3 and fails with the bare "odd 3", and 5 fails at once with "first half: odd 5".
Result<int> quarter(int x) {
  TAVIK_ASSIGN_WRAP(int h, half(x), "first half");
  TAVIK_ASSIGN(int q, half(h));
  return q;
}
}  // namespace

TEST(Error, TryMacros) {
  EXPECT_EQ(*quarter(8), 2);
  EXPECT_EQ(quarter(6).error().Message(), "odd 3");
  EXPECT_EQ(quarter(5).error().Message(), "first half: odd 5");
}

// Printable text beyond ASCII stays readable, while a no-break or zero-width space is escaped by
// code point and a byte that is not UTF-8 as \x.
TEST(Format, QuoteLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\n", R"("tab\there\n")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"Grüße ✓", "\"Grüße ✓\""},
      {"\xff", R"("\xff")"},
      {"\u00a0", R"("\u00a0")"},
      {"\u200b", R"("\u200b")"},
      {"0.0.0.0:7420", R"("0.0.0.0:7420")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// The explicit length 6 keeps the final NUL in the input. Invalid input becomes replacement
// characters: one for the cut sequence, but three for the encoded surrogate, one for each of its
// bytes.
TEST(Format, JSONString) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {std::string("\t\n\r\x01\x7f\0", 6), R"("\t\n\r\u0001\u007f\u0000")"},
      {"Grüße ✓ 😀", "\"Grüße ✓ 😀\""},
      {"a\u2028b\u2029", R"("a\u2028b\u2029")"},
      // Not UTF-8: a lone continuation byte, a cut sequence, an encoded surrogate.
      {"\x80x\xc3", R"("\ufffdx\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    // Starting with a bracket shows that the function appends and leaves what is already in the
    // string.
    std::string out = "[";
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, "[" + c.want) << Quote(c.in);
  }
}

// A space becomes %20 and not a plus sign, a slash is escaped too, and "ü" is escaped as its two
// UTF-8 bytes.
TEST(Format, URLEscape) {
  EXPECT_EQ(URLEscape("aZ09-_.~"), "aZ09-_.~");
  EXPECT_EQ(URLEscape("a b/c?d=e&f%+"), "a%20b%2Fc%3Fd%3De%26f%25%2B");
  EXPECT_EQ(URLEscape("..\\x"), "..%5Cx");
  EXPECT_EQ(URLEscape("ü"), "%C3%BC");
}

TEST(Format, TrimSpaceAndCodePoints) {
  struct Case {
    std::string in, trimmed;
    // Counts characters and not bytes: "Grüße" is 7 bytes long but has 5 code points.
    size_t codePoints;  // of the trimmed text
  } cases[] = {
      {"", "", 0},
      {" \t\n", "", 0},
      {"  Laptop  ", "Laptop", 6},
      {"\u3000Grüße\u00a0", "Grüße", 5},  // ideographic and no-break space trimmed
      {"a\u200bb", "a\u200bb", 3},        // zero-width space is no white space
      {"\xff x \xfe", "\xff x \xfe", 5},  // invalid bytes stay and count one each
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.trimmed) << Quote(c.in);
    EXPECT_EQ(CodePoints(TrimSpace(c.in)), c.codePoints) << Quote(c.in);
  }
}

TEST(Codec, HexBase32Base64) {
  Bytes data = {0x00, 0x01, 0xfe, 0xff, 0x10};
  EXPECT_EQ(HexEncode(data), "0001feff10");
  // Decoding takes upper-case digits although encoding writes lower-case ones.
  EXPECT_EQ(*HexDecode("0001FEFF10"), data);
  EXPECT_FALSE(HexDecode("abc").has_value());
  EXPECT_FALSE(HexDecode("zz").has_value());

  // RFC 4648 test vectors, unpadded.
  std::pair<std::string, std::string> b32[] = {{"", ""},
                                               {"f", "MY"},
                                               {"fo", "MZXQ"},
                                               {"foo", "MZXW6"},
                                               {"foob", "MZXW6YQ"},
                                               {"fooba", "MZXW6YTB"},
                                               {"foobar", "MZXW6YTBOI"}};
  for (auto& [in, out] : b32) {
    EXPECT_EQ(Base32Encode(AsBytes(in)), out);
    auto d = Base32Decode(out);
    ASSERT_TRUE(d.has_value()) << out;
    EXPECT_EQ(AsText(*d), in);
  }
  // The decoder is strict: padding and lower-case letters are refused, and so is a single
  // character, whose 5 bits cannot fill a byte.
  EXPECT_FALSE(Base32Decode("MZXW6===").has_value());
  EXPECT_FALSE(Base32Decode("mzxw6").has_value());
  EXPECT_FALSE(Base32Decode("M").has_value());

  // The bytes fb ff encode to the values 62, 63 and 60, so they use the two characters in which
  // the standard and URL alphabets differ.
  std::pair<std::string, std::string> b64[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
                                               {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xfb\xff", "+/8="}};
  for (auto& [in, out] : b64) {
    EXPECT_EQ(Base64Encode(AsBytes(in)), out);
    EXPECT_EQ(AsText(*Base64Decode(out)), in);
  }
  EXPECT_EQ(Base64Encode(AsBytes("\xfb\xff"), Base64Alphabet::kUrl, false), "-_8");
  EXPECT_EQ(AsText(*Base64Decode("-_8", Base64Alphabet::kUrl, false)), "\xfb\xff");
  // With padding asked for, the length must be a multiple of 4; the same text would decode without
  // it.
  EXPECT_FALSE(Base64Decode("Zg", Base64Alphabet::kStd, true).has_value());
  EXPECT_FALSE(Base64Decode("Zh==").has_value());  // non-zero trailing bits
  EXPECT_FALSE(Base64Decode("-_8=").has_value());  // URL alphabet in std
}

TEST(TimeFmt, FormatAndParse) {
  Time t = FromUnixNanos(1700000000'123456789LL);
  EXPECT_EQ(FormatRFC3339Nano(t), "2023-11-14T22:13:20.123456789Z");
  EXPECT_EQ(FormatRFC3339(t), "2023-11-14T22:13:20Z");
  // Trailing zeros of the fraction are dropped, and a zero fraction disappears together with its
  // dot.
  EXPECT_EQ(FormatRFC3339Nano(FromUnixMillis(1700000000500)), "2023-11-14T22:13:20.5Z");
  EXPECT_EQ(FormatRFC3339Nano(FromUnixMillis(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(*ParseRFC3339("2023-11-14T22:13:20.123456789Z"), t);
  // The offset is subtracted: 23:13:20 at +01:00 is 22:13:20 UTC.
  EXPECT_EQ(*ParseRFC3339("2023-11-14T23:13:20.5+01:00"), FromUnixMillis(1700000000500));
  // Besides malformed text, the list has a fraction of ten digits, a day that does not exist, and
  // three dates outside what 64 bits of nanoseconds can hold.
  for (auto bad : {"2023-11-14 22:13:20Z", "2023-11-14T22:13:20", "2023-11-14T22:13:20.Z",
                   "2023-11-14T22:13:20.1234567891Z", "2023-02-30T00:00:00Z", "2023-11-14T22:13:20Zjunk",
                   "9999-12-31T23:59:59Z", "2262-04-12T00:00:00Z", "1677-09-21T00:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
  // The last whole second that fits, since INT64_MAX nanoseconds are about 9223372036.85 seconds
  // after 1970.
  EXPECT_EQ(FormatRFC3339(*ParseRFC3339("2262-04-11T23:47:16Z")), "2262-04-11T23:47:16Z");
}

TEST(Clock, TimesBeyondWhatATimeHoldsSaturate) {
  // 9223372036854, the largest count that still fits once multiplied by a million. The cases take
  // this value and the next one, on both sides of zero.
  constexpr int64_t kMaxMillis = INT64_MAX / 1'000'000;
  struct Case {
    int64_t millis;
    Time want;
  };
  for (auto [ms, want] :
       {Case{INT64_MAX, Time::max()}, Case{kMaxMillis + 1, Time::max()}, Case{INT64_MIN, Time::min()},
        Case{-kMaxMillis - 1, Time::min()}, Case{kMaxMillis, Time(std::chrono::milliseconds(kMaxMillis))},
        Case{-kMaxMillis, Time(std::chrono::milliseconds(-kMaxMillis))}}) {
    EXPECT_EQ(FromUnixMillis(ms), want) << ms;
  }
  EXPECT_EQ(UnixMillis(FromUnixMillis(kMaxMillis)), kMaxMillis);
  EXPECT_EQ(FromUnixSeconds(1700000000, 5), FromUnixNanos(1700000000'000000005LL));
  // Seconds out of range give nullopt instead of saturating, and a nanosecond part of a full
  // second is refused as well.
  EXPECT_FALSE(FromUnixSeconds(INT64_MAX / 1'000'000'000 + 1).has_value());
  EXPECT_FALSE(FromUnixSeconds(INT64_MIN / 1'000'000'000 - 1).has_value());
  EXPECT_FALSE(FromUnixSeconds(0, 1'000'000'000).has_value());
}

TEST(Context, CancelPropagatesToChildrenOnce) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithTimeout(parent, 1h);
  Context valued = WithValue(child, std::string("peer-1"));
  int calls = 0;
  // The registration must be kept in a variable, because destroying it removes the callback.
  auto reg = valued.OnDone([&] { ++calls; });
  EXPECT_FALSE(valued.Done());
  EXPECT_TRUE(valued.Err().has_value());
  cancelParent();
  // The second cancel must have no effect; the callback count below stays at 1.
  cancelParent();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(valued.Done());
  EXPECT_TRUE(valued.Cause().Is(ErrCanceled));
  EXPECT_EQ(calls, 1);
  ASSERT_NE(valued.Value<std::string>(), nullptr);
  EXPECT_EQ(*valued.Value<std::string>(), "peer-1");
  // Values are seen from the context they were added to downwards, not by its parent.
  EXPECT_EQ(child.Value<std::string>(), nullptr);
}

TEST(Context, DeadlineFiresCallbackAndWaitReturnsEarly) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  std::promise<void> fired;
  auto reg = ctx.OnDone([&] { fired.set_value(); });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ctx.WaitFor(5s));
  // The bound lies well above the 50 ms deadline, so a slow machine passes, and well below the 5 s
  // that WaitFor would take if it missed the deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(ctx.Cause().Is(ErrDeadlineExceeded));
  // Waits for the callback, so the test does not require that it ran before WaitFor returned.
  EXPECT_EQ(fired.get_future().wait_for(2s), std::future_status::ready);
}

TEST(Context, DetachedContextKeepsValuesButIgnoresTheParentsEnd) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // The value is added above the cut and the parent has already ended: the detached context must
  // keep the first and ignore the second.
  Context detached = WithoutCancel(WithValue(ctx, 7));
  EXPECT_FALSE(detached.Done());
  EXPECT_EQ(*detached.Value<int>(), 7);
}

TEST(Context, ChildOfAnEndedContextIsBornEnded) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto [late, cancelLate] = WithCancel(ctx);
  EXPECT_TRUE(late.Done());
}

TEST(Context, UnregisteredCallbackDoesNotRun) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool ran = false;
  {
    // The registration ends with this block, before the cancel.
    auto reg = ctx.OnDone([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
}

// An empty host or port is accepted, as splitting does not judge the parts. An IPv6 address needs
// its brackets, since in "::1:7420" nothing tells which colon starts the port.
TEST(HostPort, SplitLikeGo) {
  struct Case {
    std::string in, host, port;
    bool ok;
  } cases[] = {
      {"127.0.0.1:7420", "127.0.0.1", "7420", true},
      {"[::1]:7420", "::1", "7420", true},
      {":7421", "", "7421", true},
      {"localhost:", "localhost", "", true},
      {"127.0.0.1", "", "", false},
      {"::1:7420", "", "", false},
      {"[::1]", "", "", false},
      {"[::1:7420", "", "", false},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    }
  }
  EXPECT_EQ(SplitHostPort("127.0.0.1").error().Message(), "address 127.0.0.1: missing port in address");
  EXPECT_EQ(ParsePort("7421"), 7421);
  // Valid ports run from 1 to 65535 in plain digits: zero and a leading sign are refused.
  EXPECT_EQ(ParsePort("0"), std::nullopt);
  EXPECT_EQ(ParsePort("65536"), std::nullopt);
  EXPECT_EQ(ParsePort("+1"), std::nullopt);
}

TEST(Log, DurationTextAndAttributes) {
  // Hours are the largest unit, and the smaller units after them are written even when zero.
  EXPECT_EQ(FormatDuration(26h), "26h0m0s");
  EXPECT_EQ(FormatDuration(90s), "1m30s");
  EXPECT_EQ(FormatDuration(1500ms), "1.5s");
  EXPECT_EQ(FormatDuration(250ms), "250ms");
  EXPECT_EQ(FormatDuration(0s), "0s");
  EXPECT_EQ(FormatDuration(-90min), "-1h30m0s");
  auto sink = std::make_shared<CapturingSink>();
  Logger log(sink, Level::kInfo);
  log.With({{"buddy", "b1"}}).Warn("record event", {{"err", Error("boom")}});
  // Below the logger's level, so it must leave no record; the count of 1 below depends on that.
  log.Debug("hidden");
  auto recs = sink->Records();
  ASSERT_EQ(recs.size(), 1u);
  // Attributes bound by With come before those of the call, and an error is recorded as its
  // message.
  EXPECT_EQ(recs[0].attrs[0].key, "buddy");
  EXPECT_EQ(recs[0].attrs[1].value.Text(), "boom");
}
