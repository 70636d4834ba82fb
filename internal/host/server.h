// The serving side of the host blob protocol (routes in host/protocol.h): a
// buddy stores, reads, lists, deletes and challenges its blobs in this
// device's Store. Every request is scoped to its sender: the owner is always
// the authenticated peer's device ID that the transport put into the
// request's context (transport::PeerID); no request can name another owner.
//
//   auto h = host::NewHandler(store, grant, onSeen, log);
//   h->onDiskFull = [&](const Context& ctx, std::string_view peer) { ... };
//   peerRouter.Handle("/", h->HTTP());
//
// Gate, for every request: no peer ID -> 401 "unauthenticated"; `grant`
// fails -> 403 "no hosting agreement"; then `onSeen`; then the route. A
// read-only grant (hosting paused) refuses PUT and DELETE with 403 "hosting
// paused" and serves everything else.
//
// Threading: requests of many peers run at once on the server's threads; the
// handler keeps no state of its own. `grant`, `onSeen` and `OnDiskFull` are
// called on the request's thread and must be safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "host/protocol.h"
#include "host/store.h"
#include "http/http.h"

namespace tavik::host {

// The hosting agreement with one peer.
struct Grant {
  int64_t quota = 0;      // bytes this peer may use here
  bool readOnly = false;  // hosting paused: no uploads, no deletions
  bool operator==(const Grant&) const = default;
};

// The agreement for a peer; an error means there is none.
using GrantFunc = std::function<Result<Grant>(const Context& ctx, std::string_view peerID)>;
using PeerFunc = std::function<void(const Context& ctx, std::string_view peerID)>;

class Handler : public std::enable_shared_from_this<Handler> {
 public:
  // Called when an upload failed because this device's disk is too full.
  // Set before serving.
  PeerFunc onDiskFull;

  Handler(std::shared_ptr<Store> store, GrantFunc grant, PeerFunc onSeen, Logger log);
  void ServeHTTP(http::Request& r, http::ResponseWriter& w) const;
  void operator()(http::Request& r, http::ResponseWriter& w) const { ServeHTTP(r, w); }
  // This handler as an http::Handler (keeps it alive).
  http::Handler HTTP();

 private:
  void ping(http::Request& r, http::ResponseWriter& w) const;
  void list(http::Request& r, http::ResponseWriter& w) const;
  void stat(http::Request& r, http::ResponseWriter& w) const;
  void get(http::Request& r, http::ResponseWriter& w) const;
  void put(http::Request& r, http::ResponseWriter& w) const;
  void del(http::Request& r, http::ResponseWriter& w) const;
  void challenge(http::Request& r, http::ResponseWriter& w) const;
  void fail(http::Request& r, http::ResponseWriter& w, const Error& err) const;

  std::shared_ptr<Store> store_;
  GrantFunc grant_;
  PeerFunc onSeen_;
  Logger log_;
  http::Router mux_;
};

std::shared_ptr<Handler> NewHandler(std::shared_ptr<Store> store, GrantFunc grant, PeerFunc onSeen,
                                    Logger log);

}  // namespace tavik::host
