// The backup passphrase, the recovery kit and the health the agent reports.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/timefmt.h"
#include "core/testutil.h"

namespace tavik::core {
namespace {

using namespace testing;

// Checks the passphrase rules and the recovery kit on whole devices. The passphrase tests cover
// its length limits, that the first one set stays even when several threads compete, and that
// neither file nor log shows it. The kit test then follows one device from setting a passphrase
// through adding a buddy to confirming the kit, and watches the health reasons change.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The minimum counts code points and the maximum counts bytes. Twelve "ä" are 24 bytes but 12
// characters and pass, while 1025 times "x" is one byte over the maximum.
TEST(Passphrase, LengthIsCheckedInCharactersAndBytes) {
  struct Case {
    std::string what, passphrase;
    bool ok;
  } cases[] = {
      {"11 characters", "abcdefghijk", false},
      {"12 characters of two bytes each", repeat("ä", 12), true},
      {"1024 bytes", std::string(1024, 'x'), true},
      {"1025 bytes", std::string(1025, 'x'), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh device: after the first accepted passphrase a shared one would
    // answer ErrPassphraseSet whatever the length.
    Device d("Anna");
    auto st = d.agent->SetPassphrase(bg, c.passphrase);
    EXPECT_EQ(bool(st), c.ok) << c.what;
    if (!c.ok) {
      EXPECT_TRUE(st.error().Is(ErrPassphraseTooShort)) << c.what;
      EXPECT_EQ(st.error().Message(), "passphrase must have at least 12 characters");
      EXPECT_FALSE(d.agent->PassphraseSet());
    }
  }
}

TEST(Passphrase, SetOnceKeptProtectedNeverReplaced) {
  Device d("Anna");
  EXPECT_FALSE(d.agent->PassphraseSet());
  EXPECT_EQ(*d.agent->Passphrase(), "");
  const std::string secret = "Pferd Batterie Heftklammer";
  ASSERT_TRUE(d.agent->SetPassphrase(bg, secret));
  EXPECT_TRUE(d.agent->PassphraseSet());
  EXPECT_EQ(*d.agent->Passphrase(), secret);
  EXPECT_EQ(d.Events("passphrase_set").size(), 1u);

  auto again = d.agent->SetPassphrase(bg, "something else entirely");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrPassphraseSet));
  EXPECT_EQ(*d.agent->Passphrase(), secret);

  // Neither the file nor the log holds it in the clear.
  auto file = ReadFile(d.dir.path() / "secrets" / "passphrase.bin");
  ASSERT_TRUE(file);
  // Looking for one distinctive word also catches a passphrase that was written only in part.
  EXPECT_EQ(file->find("Heftklammer"), std::string::npos);
  for (const auto& r : d.logs->Records()) {
    std::string line = r.message;
    // Attribute values are joined to the message because a secret could slip into either.
    for (const auto& a : r.attrs) line += " " + a.value.Text();
    EXPECT_EQ(line.find("Heftklammer"), std::string::npos) << line;
  }
}

TEST(Passphrase, ConcurrentSettersCannotReplaceEachOther) {
  Device d("Anna");
  std::vector<std::thread> threads;
  // The count alone would miss a loser that overwrote the file, so the winner's index is kept too
  // and compared with what is stored. Every candidate has 19 characters, so length cannot be what
  // refuses the other seven.
  std::atomic<int> won{-1}, wins{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      if (d.agent->SetPassphrase(bg, "passphrase number " + std::to_string(i))) {
        won = i;
        ++wins;
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(wins, 1);
  EXPECT_EQ(*d.agent->Passphrase(), "passphrase number " + std::to_string(won));
}

TEST(RecoveryKit, HoldsWhatRecoveryNeedsAndConfirmationClearsTheHealthReason) {
  auto clock = std::make_shared<FakeClock>(*ParseRFC3339("2026-06-10T10:15:30.25Z"));
  Device a("Anna", {.agent = {.clock = clock}}), b("Bert");
  ASSERT_TRUE(a.agent->SetPassphrase(bg, "Pferd Batterie Heftklammer"));
  // The store gets the agent's fake clock as well, so that both work with the same fixed time.
  a.db->SetClock(clock);
  ASSERT_TRUE(a.agent->AddBuddy(bg, a.BuddyRequest(b)));
  ASSERT_TRUE(a.agent->WaitIdle(10s));  // its first ping: seen (though not accepted yet)

  auto kit = a.agent->RecoveryKit(bg);
  ASSERT_TRUE(kit);
  // The ordered JSON type keeps insertion order, so comparing the dumps checks the order of the
  // keys as well as their values.
  nlohmann::ordered_json j = *kit;
  EXPECT_EQ(j.dump(), nlohmann::ordered_json(
                          {{"passphrase", "Pferd Batterie Heftklammer"},
                           {"deviceName", "Anna"},
                           {"deviceId", a.ID()},
                           {"deviceCode", a.Code()},
                           {"buddies", {{{"name", "Bert"}, {"address", b.address}, {"code", b.Code()}}}},
                           {"createdAt", "2026-06-10T10:15:30.25Z"}})
                          .dump());

  auto before = a.agent->CurrentHealth(bg);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->level, Level::kRed);
  EXPECT_EQ(before->reasons.front(), "recovery_kit_not_confirmed");

  ASSERT_TRUE(a.agent->ConfirmRecoveryKit(bg));
  // The stored confirmation time has whole seconds: 30.25 becomes 30, whereas createdAt in the kit
  // keeps the fraction.
  EXPECT_EQ(*a.db->Setting(bg, kKitConfirmedAt), "2026-06-10T10:15:30Z");
  EXPECT_EQ(a.Events("recovery_kit_confirmed").size(), 1u);
  auto after = a.agent->CurrentHealth(bg);
  ASSERT_TRUE(after);
  // Comparing the whole list shows that confirming removed its reason and that only the missing
  // backup remains.
  EXPECT_EQ(after->reasons, (std::vector<std::string>{"no_recent_backup"}));
}

}  // namespace
}  // namespace tavik::core
