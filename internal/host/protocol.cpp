/*
 * Turns ping figures, blob metadata and challenge values into JSON text and back. The encoders
 * build ordered objects, so members come out in the order written here rather than sorted by name.
 * Each decoder parses the text first, then picks its members, and hands a mistyped one back as a
 * failed Result.
 */
#include "host/protocol.h"

#include <sstream>

#include <nlohmann/json.hpp>

#include "base/timefmt.h"

namespace tavik::host {

namespace {

using ojson = nlohmann::ordered_json;

// Parses one JSON value at the start of `text` (what follows it is ignored).
Result<nlohmann::json> parseValue(std::string_view text) {
  try {
    // Stream extraction stops after one value, where json::parse would reject the text that
    // follows.
    std::istringstream in{std::string(text)};
    nlohmann::json j;
    in >> j;
    return j;
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

// A base64 member; missing or null reads as empty (as an absent byte array).
Result<Bytes> bytesMember(const nlohmann::json& j, const char* key) {
  // contains() is false for anything but an object, so without this check an array or a number
  // would pass as a missing member.
  if (!j.is_object()) return Fail("not an object");
  if (!j.contains(key) || j[key].is_null()) return Bytes{};
  if (!j[key].is_string()) return Fail(Errorf("{} is not a string", key));
  auto b = Base64Decode(j[key].get<std::string>());
  if (!b) return Fail(Wrap(b.error(), key));
  return *b;
}

ojson metaJSON(const Meta& m) {
  return ojson{{"id", m.id}, {"length", m.length}, {"modTime", FormatRFC3339Nano(m.modTime)}};
}

}  // namespace

std::string EncodePing(const PingResponse& p) {
  return ojson{{"quotaBytes", p.quotaBytes}, {"usedBytes", p.usedBytes}, {"diskFull", p.diskFull}}.dump();
}

Result<PingResponse> DecodePing(std::string_view text) {
  TAVIK_ASSIGN(auto j, parseValue(text));
  try {
    return PingResponse{j.at("quotaBytes").get<int64_t>(), j.at("usedBytes").get<int64_t>(),
                        j.at("diskFull").get<bool>()};
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

std::string EncodeMeta(const Meta& m) { return metaJSON(m).dump(); }

std::string EncodeMetaList(const std::vector<Meta>& list) {
  ojson a = ojson::array();
  for (const auto& m : list) a.push_back(metaJSON(m));
  return a.dump();
}

Result<std::vector<Meta>> DecodeMetaList(std::string_view text) {
  TAVIK_ASSIGN(auto j, parseValue(text));
  // Looping over null would give an empty list and over an object its values, so both are refused
  // here.
  if (!j.is_array()) return Fail("not an array");
  std::vector<Meta> out;
  out.reserve(j.size());
  try {
    for (const auto& e : j) {
      // One entry with a bad time fails the whole list; nothing decoded before it is returned.
      TAVIK_ASSIGN(Time t, ParseRFC3339(e.at("modTime").get<std::string>()));
      out.push_back(Meta{e.at("id").get<std::string>(), e.at("length").get<int64_t>(), t});
    }
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return out;
}

std::string EncodeChallengeRequest(const ChallengeRequest& r) {
  return ojson{{"nonce", Base64Encode(r.nonce)}}.dump();
}

Result<ChallengeRequest> DecodeChallengeRequest(std::string_view text) {
  TAVIK_ASSIGN(auto j, parseValue(text));
  // A body of {} passes and gives an empty nonce.
  TAVIK_ASSIGN(auto nonce, bytesMember(j, "nonce"));
  return ChallengeRequest{std::move(nonce)};
}

std::string EncodeChallengeResponse(const ChallengeResponse& r) {
  return ojson{{"hash", Base64Encode(r.hash)}}.dump();
}

Result<ChallengeResponse> DecodeChallengeResponse(std::string_view text) {
  TAVIK_ASSIGN(auto j, parseValue(text));
  // A missing hash decodes as empty bytes, not as an error.
  TAVIK_ASSIGN(auto hash, bytesMember(j, "hash"));
  return ChallengeResponse{std::move(hash)};
}

}  // namespace tavik::host
