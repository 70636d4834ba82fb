// The host blob protocol's wire forms, shared by the serving side
// (host/server.h) and the client in the backup engine.
//
//   GET    /v1/ping                     200 PingResponse
//   GET    /v1/blobs?prefix=<p>         200 [Meta...] in name order ([] when none)
//   HEAD   /v1/blobs/{id}               200 + metadata headers
//   GET    /v1/blobs/{id}[?offset=&length=]  200 bytes + metadata headers
//   PUT    /v1/blobs/{id}[?doNotRecreate=1]  201 + metadata headers (Content-Length required)
//   DELETE /v1/blobs/{id}               204
//   POST   /v1/blobs/{id}/challenge     200 ChallengeResponse for a ChallengeRequest
//
// Refusals: 401 "unauthenticated", 403 "no hosting agreement" / "hosting
// paused", 404, 409, 411, 413, 416, 400; 507 with {"error":{"code":"quota"}}
// or {"error":{"code":"disk_full"}}. Byte arrays in JSON are standard base64
// with padding; times RFC 3339 in UTC with up to nine fractional digits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec.h"
#include "base/error.h"
#include "host/store.h"

namespace tavik::host {

inline constexpr std::string_view kPingPath = "/v1/ping";
inline constexpr std::string_view kBlobsPath = "/v1/blobs";
inline constexpr std::string_view kLengthHeader = "X-Blob-Length";
inline constexpr std::string_view kModTimeHeader = "X-Blob-Modtime";
// Most bytes of a challenge request body the host reads.
inline constexpr size_t kMaxChallengeBody = 1024;

struct PingResponse {
  int64_t quotaBytes = 0;
  int64_t usedBytes = 0;
  bool diskFull = false;
  bool operator==(const PingResponse&) const = default;
};

struct ChallengeRequest {
  Bytes nonce;
};

struct ChallengeResponse {
  Bytes hash;
};

// JSON texts (members in protocol order, no line feed) and their decoders;
// a decoder fails with a short error for anything malformed.
std::string EncodePing(const PingResponse& p);
Result<PingResponse> DecodePing(std::string_view text);
std::string EncodeMeta(const Meta& m);
std::string EncodeMetaList(const std::vector<Meta>& list);
Result<std::vector<Meta>> DecodeMetaList(std::string_view text);
std::string EncodeChallengeRequest(const ChallengeRequest& r);
Result<ChallengeRequest> DecodeChallengeRequest(std::string_view text);
std::string EncodeChallengeResponse(const ChallengeResponse& r);
Result<ChallengeResponse> DecodeChallengeResponse(std::string_view text);

}  // namespace tavik::host
