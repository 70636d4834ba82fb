// The HTTP/1.1 layer every protocol of the agent runs on: the local API, the
// peer protocols, pairing and shares.
//
//   Server  - serves a Handler on a TCP listener (optionally TLS with a peer
//             check) or over any bidirectional Stream; time-outs, header
//             limits, connections bounded by the descriptor limit, graceful
//             shutdown (http/server.h).
//   Router  - method and path patterns ("GET /api/v1/buddies/{id}"), the most
//             specific pattern wins, GET also answers HEAD, 405 with Allow
//             (http/router.h).
//   Client  - per-peer keep-alive connection pools over a Dialer (TCP, TLS or
//             a stream supplied by another transport) (http/client.h).
//
// Handlers are blocking functions run on a worker thread; connections waiting
// for a request hold no thread. Request and response bodies are streamed: the
// layer never holds a whole body.
//
//   http::Router r;
//   r.Handle("GET /v1/ping", [](http::Request& req, http::ResponseWriter& w) {
//     w.Headers().Set("Content-Type", "application/json");
//     w.Write("{}");
//   });
//   TAVIK_ASSIGN(auto ln, http::Listen("127.0.0.1:0"));
//   http::Server srv(r, {.readHeaderTimeout = 10s});
//   std::thread t([&] { srv.Serve(ctx, std::move(ln)); });
//   ...
//   srv.Shutdown(shutdownCtx);
#pragma once

#include "http/client.h"    // IWYU pragma: export
#include "http/errors.h"    // IWYU pragma: export
#include "http/header.h"    // IWYU pragma: export
#include "http/request.h"   // IWYU pragma: export
#include "http/response.h"  // IWYU pragma: export
#include "http/router.h"    // IWYU pragma: export
#include "http/server.h"    // IWYU pragma: export
#include "http/stream.h"    // IWYU pragma: export
#include "http/tls.h"       // IWYU pragma: export
