// The share protocol between members: three read-only routes a device serves
// for its shared folders, and the client another member calls them with.
//
//   GET /v1/shares                       {"shares":[offer...]} for the caller
//   GET /v1/shares/{id}/index            {"entries":[entry...]}
//   GET /v1/shares/{id}/file?path=<rel>  the file's bytes
//
// Serving side:
//   mux.Handle("/v1/shares", h); mux.Handle("/v1/shares/", h);
//   with h = share::Handler(provider, transport::PeerID, log);
// Calling side:
//   share::Client c{pc.client, pc.baseURL};
//   auto remote = c.Remote(shareID);
//   folder.SyncWith(ctx, buddyID, *remote, opts);
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "http/http.h"
#include "share/folder.h"

namespace tavik::share {

// "shared folder not available at the member": any answer other than 200.
extern const Error ErrMemberUnavailable;

// Limits of the answers read from a member.
inline constexpr int64_t kMaxOffersAnswer = 1 << 20;            // 1 MiB
inline constexpr int64_t kMaxIndexAnswer = int64_t{512} << 20;  // 512 MiB

// A shared folder offered to a member.
struct Offer {
  std::string id;
  std::string name;
  std::vector<std::string> members;  // buddy IDs
  bool operator==(const Offer&) const = default;
};

// What the serving device knows about its shares and their members.
class Provider {
 public:
  virtual ~Provider() = default;
  // The folder of share `shareID` when `peerID` is one of its members, else
  // null (also for an unknown share).
  virtual std::shared_ptr<share::Folder> Folder(const Context& ctx, std::string_view peerID,
                                                std::string_view shareID) = 0;
  // The shares offered to `peerID`.
  virtual std::vector<Offer> Offers(const Context& ctx, std::string_view peerID) = 0;
};

// The calling peer's buddy ID ("" for none).
using PeerIDFunc = std::function<std::string(const http::Request&)>;

// The handler of the share routes.
http::Handler Handler(std::shared_ptr<Provider> provider, PeerIDFunc peerID, Logger log);

// Calls one member.
struct Client {
  std::shared_ptr<http::Client> http;
  std::string base;                      // base URL of the member; paths are appended
  int64_t indexLimit = kMaxIndexAnswer;  // most bytes of an index answer read

  Result<std::vector<Offer>> Offers(const Context& ctx) const;
  // The member's copy of one shared folder.
  std::unique_ptr<share::Remote> Remote(std::string_view shareID) const;
};

}  // namespace tavik::share
