// Parts of the layer that are still being written: each fails with an error.
#include "http/http.h"

namespace tavik::http {

namespace {
// Gives the router, listener, server, dialer and client entry points bodies that do no network
// work. Calls that can report failure return an error built by one helper, such as "http: listen
// not available yet", while most others return a neutral value: null, zero or Ok. Listener does
// hold state: its descriptor number and address move from object to object, with -1 meaning none.
Error NotYet(std::string_view what) { return Errorf("http: {} not available yet", what); }
}  // namespace

struct Router::Impl {};
Router::Router() : impl_(std::make_shared<Impl>()) {}
Status Router::Handle(std::string_view, Handler) { return Fail(NotYet("router")); }
// Handle registers nothing, so there is no table to consult and a request gets the plain 404.
void Router::ServeHTTP(Request& r, ResponseWriter& w) const { NotFound(r, w); }

// The source is left at -1, so two listeners do not hold the same descriptor number.
Listener::Listener(Listener&& o) noexcept : fd_(std::exchange(o.fd_, -1)), addr_(std::move(o.addr_)) {}
Listener& Listener::operator=(Listener&& o) noexcept {
  // Without this test a self-move would run Close first and lose the number it is about to take.
  if (this != &o) {
    Close();
    fd_ = std::exchange(o.fd_, -1);
    addr_ = std::move(o.addr_);
  }
  return *this;
}
Listener::~Listener() { Close(); }
std::string Listener::Addr() const { return addr_; }
void Listener::Close() { fd_ = -1; }
Result<Listener> Listen(std::string_view) { return Fail(NotYet("listen")); }

// The signature has no way to carry an error, so callers must test for null before using the
// stream.
std::unique_ptr<Stream> NewSocketStream(int) { return nullptr; }
Result<std::shared_ptr<SSL_CTX>> NewTlsContext(const TlsContextOptions&) { return Fail(NotYet("tls")); }

struct Server::Impl {};
Server::Server(Handler, ServerOptions) : impl_(std::make_shared<Impl>()) {}
Server::~Server() = default;
Status Server::Serve(const Context&, Listener) { return Fail(NotYet("server")); }
Status Server::ServeConn(const Context&, std::unique_ptr<Stream>) { return Fail(NotYet("server")); }
Status Server::Shutdown(const Context&) { return Ok(); }
void Server::Close() {}
size_t Server::OpenConnections() const { return 0; }

// Null here too: test the pointer before dialing.
std::shared_ptr<Dialer> NewTcpDialer(TcpDialerOptions) { return nullptr; }

struct ClientResponse::Body {};
ClientResponse::ClientResponse() = default;
ClientResponse::ClientResponse(ClientResponse&&) noexcept = default;
ClientResponse& ClientResponse::operator=(ClientResponse&&) noexcept = default;
ClientResponse::~ClientResponse() = default;
Result<size_t> ClientResponse::Read(std::span<uint8_t>) { return Fail(NotYet("client")); }
Result<std::string> ClientResponse::ReadAll(size_t) { return Fail(NotYet("client")); }
void ClientResponse::Close() {}

struct Client::Impl {};
Client::Client(ClientOptions) : impl_(std::make_shared<Impl>()) {}
Client::~Client() = default;
Result<ClientResponse> Client::Do(const Context&, ClientRequest) { return Fail(NotYet("client")); }
Result<ClientResponse> Client::Get(const Context&, std::string) { return Fail(NotYet("client")); }
Result<ClientResponse> Client::PostJSON(const Context&, std::string, std::string) { return Fail(NotYet("client")); }
Result<ClientResponse> Client::Put(const Context&, std::string, std::string, std::string) {
  return Fail(NotYet("client"));
}
void Client::CloseIdleConnections() {}
size_t Client::IdleConnections() const { return 0; }

}  // namespace tavik::http
