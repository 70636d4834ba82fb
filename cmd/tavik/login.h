// Linking this device to an account from the console: "tavik login".
#pragma once

#include <chrono>
#include <iosfwd>
#include <string>

#include "base/error.h"
#include "config/config.h"

namespace tavik::cmd {

// Time limits of the console sign-in (tests shorten them).
struct LoginTiming {
  std::chrono::milliseconds limit = std::chrono::minutes(31);  // the whole command
  std::chrono::milliseconds pollEvery = std::chrono::seconds(2);
};

// Prints the approval page's address (and the code when asked), waits for
// the approval and stores the account's e-mail as the setting
// "account_email". Returns the exit code: 0 when the device is linked at the
// end, else 1 (one German line on `err`).
int runLogin(const std::string& cfgPath, std::ostream& out, std::ostream& err,
             const config::Lookup& env = config::ProcessEnv, LoginTiming timing = {});

}  // namespace tavik::cmd
