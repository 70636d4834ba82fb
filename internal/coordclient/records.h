// The JSON records of the coordinator API, shared by the client and by the
// coordinator service. Encoding keeps the member order below; decoding is
// lenient as the agent needs it: unknown members are ignored and missing (or
// null) members take the empty value. A member of the wrong JSON type is an
// error ("field \"x\": ...").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"

namespace tavik::coordclient {

using Json = nlohmann::ordered_json;

struct Account {
  std::string email;
  bool operator==(const Account&) const = default;
};

struct Hello {
  std::string name;
  std::string platform;
  std::string version;
  std::string peerId;                  // left out when empty
  std::vector<std::string> addresses;  // left out when empty
  bool operator==(const Hello&) const = default;
};

struct HelloResult {
  std::string deviceId;
  bool linked = false;
  std::optional<Account> account;
  bool operator==(const HelloResult&) const = default;
};

struct LoginRequest {
  std::string id;
  std::string code;
  std::string url;
  Time expiresAt{};
  bool needsCode = false;
  bool operator==(const LoginRequest&) const = default;
};

struct LoginStatus {
  std::string status;
  std::optional<Account> account;
  bool operator==(const LoginStatus&) const = default;
};

struct Invite {
  std::string code;
  std::string url;
  Time expiresAt{};
  bool operator==(const Invite&) const = default;
};

struct EmailInvite {
  std::string email;
  Time expiresAt{};
  bool operator==(const EmailInvite&) const = default;
};

struct IncomingInvite {
  std::string id;
  std::string fromDevice;
  std::string fromEmail;
  int64_t quotaBytes = 0;
  Time expiresAt{};
  bool operator==(const IncomingInvite&) const = default;
};

struct OutgoingInvite {
  std::string id;
  std::string email;
  int64_t quotaBytes = 0;
  Time expiresAt{};
  bool operator==(const OutgoingInvite&) const = default;
};

struct OpenInvites {
  std::vector<IncomingInvite> incoming;
  std::vector<OutgoingInvite> outgoing;
  bool operator==(const OpenInvites&) const = default;
};

struct PairingPeer {
  std::string deviceId;
  std::string name;
  std::string publicKey;  // 64 hexadecimal digits
  bool operator==(const PairingPeer&) const = default;
};

struct Pairing {
  std::string id;
  std::string role;  // "inviter" or "invitee"
  std::string status;
  PairingPeer peer;
  int64_t myQuotaBytes = 0;
  int64_t peerQuotaBytes = 0;
  std::string commitment;
  std::string inviterNonce;
  std::string inviteeNonce;
  bool myConfirmed = false;
  bool peerConfirmed = false;
  Time createdAt{};
  bool operator==(const Pairing&) const = default;
};

struct Command {
  std::string id;
  std::string kind;
  std::string payload;  // raw JSON text ("null" when absent)
  bool operator==(const Command&) const = default;
};

struct PeerInfo {
  std::string deviceId;
  std::string publicKey;
  std::string peerId;
  std::vector<std::string> addresses;
  bool operator==(const PeerInfo&) const = default;
};

struct StorageBuddy {
  std::string id;
  std::string name;
  int64_t quotaBytes = 0;
  int64_t usedBytes = 0;
  bool operator==(const StorageBuddy&) const = default;
};

struct StorageRequest {
  std::string id;
  std::string name;
  std::string code;
  bool operator==(const StorageRequest&) const = default;
};

struct Storage {
  std::string location;
  std::vector<std::string> candidates;
  int64_t freeBytes = 0;
  int64_t usableBytes = 0;
  std::vector<StorageBuddy> buddies;
  std::vector<StorageRequest> requests;
  bool operator==(const Storage&) const = default;
};

struct StatusReport {
  std::string health;
  std::vector<std::string> reasons;
  std::optional<Time> lastBackupAt;
  std::optional<Time> lastVerifyAt;
  int64_t backedUpBytes = 0;
  int64_t hostedBytes = 0;
  int64_t sources = 0;
  int64_t buddies = 0;
  std::optional<Storage> storage;  // left out when absent
  bool operator==(const StatusReport&) const = default;
};

// Encoders (member order as above).
Json ToJson(const Account& v);
Json ToJson(const Hello& v);
Json ToJson(const HelloResult& v);
Json ToJson(const LoginRequest& v);
Json ToJson(const LoginStatus& v);
Json ToJson(const Invite& v);
Json ToJson(const EmailInvite& v);
Json ToJson(const IncomingInvite& v);
Json ToJson(const OutgoingInvite& v);
Json ToJson(const OpenInvites& v);
Json ToJson(const PairingPeer& v);
Json ToJson(const Pairing& v);
Json ToJson(const Command& v);
Json ToJson(const PeerInfo& v);
Json ToJson(const StorageBuddy& v);
Json ToJson(const StorageRequest& v);
Json ToJson(const Storage& v);
Json ToJson(const StatusReport& v);

// Decoders: `j` must be an object (or null, which gives the empty record).
Status FromJson(const Json& j, Account& v);
Status FromJson(const Json& j, Hello& v);
Status FromJson(const Json& j, HelloResult& v);
Status FromJson(const Json& j, LoginRequest& v);
Status FromJson(const Json& j, LoginStatus& v);
Status FromJson(const Json& j, Invite& v);
Status FromJson(const Json& j, EmailInvite& v);
Status FromJson(const Json& j, IncomingInvite& v);
Status FromJson(const Json& j, OutgoingInvite& v);
Status FromJson(const Json& j, OpenInvites& v);
Status FromJson(const Json& j, PairingPeer& v);
Status FromJson(const Json& j, Pairing& v);
Status FromJson(const Json& j, Command& v);
Status FromJson(const Json& j, PeerInfo& v);
Status FromJson(const Json& j, StorageBuddy& v);
Status FromJson(const Json& j, StorageRequest& v);
Status FromJson(const Json& j, Storage& v);
Status FromJson(const Json& j, StatusReport& v);

// Member readers for small bodies without a record of their own (the same
// leniency: absent or null gives the empty value, another type fails).
Status GetText(const Json& obj, std::string_view key, std::string& out);
Status GetInt(const Json& obj, std::string_view key, int64_t& out);
Status GetBool(const Json& obj, std::string_view key, bool& out);

// Time as JSON carries it: RFC 3339 in UTC with fractional seconds when the
// time is not a whole second.
std::string TimeText(Time t);

}  // namespace tavik::coordclient
