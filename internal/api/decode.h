// Request bodies of the API and their strict decoding: one JSON value whose
// members must all be known to the body's type, each of its JSON type (null
// leaves a member unset, as if absent).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/store.h"

namespace tavik::api {

struct credentials {
  std::string email, password;
};
struct pollRequest {
  std::string loginId;
};
struct unlockRequest {
  std::string passphrase;
};
struct pickRequest {
  std::string title, initial;
};
struct addBuddyRequest {
  std::string name, code, address;
  double quotaGiB = 0;
};
struct quotaBody {
  double quotaGiB = 0;
};
struct sourcesBody {
  std::vector<store::Source> sources;
};
struct scheduleBody {
  std::string time;
  int64_t bandwidthKBps = 0;
};
struct diskView {
  int64_t freeBytes = 0, totalBytes = 0, usableBytes = 0, promisedBytes = 0;
};
struct hostingBody {
  std::string location;
  bool restartRequired = false;
  std::optional<diskView> disk;
};
struct passphraseBody {
  std::string passphrase;
};
struct restoreRequest {
  std::string buddyId, snapshotId, path, target;
  bool overwrite = false;
};
struct inviteRequest {
  std::string email;
  double quotaGiB = 0;
};

struct createShareRequest {
  std::string name, path, buddyId;
  std::vector<std::string> buddyIds, emails;
  double quotaGiB = 0;
};
struct acceptShareRequest {
  std::string buddyId, shareId, path;
  double quotaGiB = 0;
};
struct groupEmailRequest {
  std::string email;
};
struct shareMemberRequest {
  std::string buddyId;
};
struct shareExcludesRequest {
  std::vector<std::string> paths;
};

// Decodes one body; the error names what was wrong (for logs; clients get
// "invalid JSON body").
template <class T>
Result<T> decodeBody(std::string_view body);

}  // namespace tavik::api
