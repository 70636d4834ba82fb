// Linking this device to an account from the console.
#pragma once

#include <iosfwd>
#include <string>

#include "base/error.h"
#include "config/config.h"

namespace tavik::cmd {

extern const Error ErrNoConsoleSignIn;

// Returns the exit code: 0 when the device is linked at the end, else 1.
int runLogin(const std::string& cfgPath, std::ostream& out, std::ostream& err,
             const config::Lookup& env = config::ProcessEnv);

}  // namespace tavik::cmd
