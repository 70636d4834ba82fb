// Test helper: a real tavik-coordinator process on a free loopback port with
// its data in a temporary folder, and the browser side of its pages (the
// confirmation link in the outbox, the approval form).
//
//   coordtest::Coordinator coord;            // plain HTTP, fast password hashes
//   ASSERT_TRUE(coord.Ready());
//   ... sign up through a client ...
//   ASSERT_TRUE(coord.Confirm("anna@example.org"));
//   coord.Stop();                            // SIGTERM, then the exit code
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/testutil.h"
#include "coordclient/coordclient.h"

namespace tavik::coordtest {

// The path of the built tavik-coordinator program.
const char* Binary();

int FreePort();
// Starts `argv` with standard output and error appended to `log`; -1 on failure.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& log);
// Waits up to `limit` for the process; its exit code, or -1.
int WaitExit(pid_t pid, std::chrono::milliseconds limit);

// One HTTP request as a browser sends it (a form body for POST): the status
// (0 when there was no answer) and the body (or the error text).
std::pair<int, std::string> Fetch(const std::string& method, const std::string& url,
                                  const std::string& form = "");
// Form encoding of one value.
std::string FormEscape(std::string_view s);

class Coordinator {
 public:
  // `extraConfig` is appended to the YAML configuration; "https" needs a
  // "tls:" section in it.
  explicit Coordinator(std::string extraConfig = "", std::string scheme = "http");
  ~Coordinator();
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  // True once the service answers a hello (up to 6 s); fails the test otherwise.
  bool Ready(const coordclient::Options& opts = {});
  // SIGTERM and the exit code (-1 when it had to be killed).
  int Stop();
  // Runs an administration command ("unlink-device", ID) on the same data
  // beside the running service; its exit code.
  int Admin(const std::vector<std::string>& args) const;

  std::string url() const { return scheme_ + "://" + host() + ":" + std::to_string(port_); }
  std::string host() const { return scheme_ == "https" ? "localhost" : "127.0.0.1"; }
  std::filesystem::path data() const { return dir_.path() / "data"; }
  std::string log() const { return (dir_.path() / "coordinator.log").string(); }
  const testutil::TempDir& dir() const { return dir_; }

  // The first link in the newest outbox mail to `to` ("" when none).
  std::string OutboxLink(const std::string& to) const;
  // Waits up to `limit` for such a link.
  std::string WaitOutboxLink(const std::string& to,
                             std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  // Confirms the account of `email` through the link of its confirmation mail.
  bool Confirm(const std::string& email) const;
  // Approves a device sign-in on its page (url from CreateLoginRequest) as a
  // browser does; the page's answer status.
  int Approve(const std::string& pageURL, const std::string& email, const std::string& password,
              const std::string& code) const;

 private:
  testutil::TempDir dir_;
  std::string config_;
  int port_;
  std::string scheme_;
  pid_t pid_ = -1;
  int exit_ = -1;
};

}  // namespace tavik::coordtest
