// Router port mapping: the node's IPv4 TCP listening port mapped on the
// home router, by NAT-PMP (libnatpmp; PCP routers answer it too) or else
// UPnP IGD (miniupnpc); renewed at half its lifetime, removed when the node
// closes, and the mapped address announced with the node's own.
#include <arpa/inet.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#define ENABLE_STRNATPMPERR 1  // libnatpmp declares its error texts only on request
#include <natpmp.h>
#include <sys/select.h>

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "p2p/node_impl.h"

namespace tavik::p2p {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint32_t kLifetime = 3600;  // seconds asked for
// Bounds one exchange. A mapping takes two, the public address and then the port, so natpmp can
// run for up to 4 s.
constexpr SteadyDuration kNatPmpWait = 2s;
constexpr int kDiscoverMs = 2000;
constexpr SteadyDuration kRetryEvery = 60s;
// As long as a NAT-PMP removal can take: two exchanges of 2 s each.
constexpr SteadyDuration kRemoveWait = 4s;
constexpr const char* kDescription = "Tavik";

// Addresses a mapping on a router behind another router does not help with.
bool privateIPv4(const in_addr& a) {
  uint32_t ip = ntohl(a.s_addr);
  return (ip >> 24) == 10 || (ip >> 20) == (172 << 4 | 1) || (ip >> 16) == (192 << 8 | 168) ||
         (ip >> 22) == (100 << 2 | 1) || (ip >> 16) == (169 << 8 | 254) || (ip >> 24) == 127 || ip == 0;
}

Multiaddr tcpAddr(const in_addr& ip, uint16_t port) {
  // in_addr is already in network order, so its bytes are copied as they lie; the port is split
  // high byte first, 4001 (0x0FA1) becoming 0F A1.
  const auto* b = reinterpret_cast<const uint8_t*>(&ip);
  return Multiaddr::FromComponents(
      {{Proto::kIP4, Bytes(b, b + 4)},
       {Proto::kTCP, Bytes{static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)}}});
}

// One NAT-PMP exchange: the answer within kNatPmpWait.
Result<natpmpresp_t> natpmpAnswer(natpmp_t& n, const Context& life) {
  auto until = Clock::now() + kNatPmpWait;
  for (;;) {
    timeval tv{};
    getnatpmprequesttimeout(&n, &tv);
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now());
    if (left.count() <= 0 || life.Done()) return Fail("NAT-PMP: no answer from the router");
    // Sleeps for the shortest of the library's resend timer, the time left and 100 ms. The 100 ms
    // cap is what lets the loop notice the end of life soon.
    int64_t us = std::min<int64_t>({int64_t(tv.tv_sec) * 1000000 + tv.tv_usec, left.count(), 100000});
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(n.s, &fds);
    // The result is not needed: after a timeout too, the call below must run, because it is what
    // resends the request when its timer has passed.
    select(n.s + 1, &fds, nullptr, nullptr, &tv);
    natpmpresp_t resp{};
    int r = readnatpmpresponseorretry(&n, &resp);
    if (r == 0) return resp;
    if (r != NATPMP_TRYAGAIN) return Fail(Errorf("NAT-PMP: {}", strnatpmperr(r)));
  }
}

}  // namespace

// State of the mapping task. The task alone uses the method, port, address and UPnP fields once it
// runs, so they need no lock; mapped and done are shared with other threads under mu.
struct Node::Impl::PortMapper {
  uint16_t port = 0;  // the listening port
  enum class Method { kNone, kNatPmp, kUPnP } method = Method::kNone;
  uint16_t external = 0;
  in_addr publicIP{};
  // UPnP: the router found by discovery.
  bool haveIGD = false;
  UPNPUrls urls{};
  IGDdatas data{};
  char lanAddr[64] = {};

  std::mutex mu;
  std::vector<Multiaddr> mapped;
  std::condition_variable doneCv;
  bool done = false;

  ~PortMapper() {
    // urls holds memory from miniupnpc exactly while haveIGD is set; upnp clears the flag when it
    // frees them itself.
    if (haveIGD) FreeUPNPUrls(&urls);
  }

  // A mapping by NAT-PMP (a renewal keeps the external port).
  Status natpmp(const Context& life, uint32_t lifetime, SteadyDuration& renewIn) {
    natpmp_t n;
    if (int r = initnatpmp(&n, 0, 0); r < 0) return Fail(Errorf("NAT-PMP: {}", strnatpmperr(r)));
    auto close = [&] { closenatpmp(&n); };
    if (sendpublicaddressrequest(&n) < 0) {
      close();
      return Fail("NAT-PMP: cannot send");
    }
    auto pub = natpmpAnswer(n, life);
    if (!pub) {
      close();
      return Fail(pub.error());
    }
    // Asks again for the port granted last time, so that the announced address stays valid; the
    // first request asks for the listening port's own number.
    uint16_t want = external ? external : port;
    if (sendnewportmappingrequest(&n, NATPMP_PROTOCOL_TCP, port, want, lifetime) < 0) {
      close();
      return Fail("NAT-PMP: cannot send");
    }
    auto m = natpmpAnswer(n, life);
    close();
    if (!m) return Fail(m.error());
    // Stored only after both answers arrived, so a failed attempt leaves the last port in external
    // for the next request.
    publicIP = pub->pnu.publicaddress.addr;
    external = m->pnu.newportmapping.mappedpublicport;
    // Follows the lifetime the router granted, not the one asked for: 3600 gives 1800 s, while 40
    // gives 30 s through the floor, which keeps a tiny grant from causing a busy loop.
    renewIn = std::chrono::seconds(std::max<uint32_t>(m->pnu.newportmapping.lifetime / 2, 30));
    method = Method::kNatPmp;
    return Ok();
  }

  // A mapping by UPnP IGD (discovery first, once).
  Status upnp(SteadyDuration& renewIn) {
    if (!haveIGD) {
      int err = 0;
      UPNPDev* devs = upnpDiscover(kDiscoverMs, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &err);
      if (!devs) return Fail("UPnP: no router answered");
      int r = UPNP_GetValidIGD(devs, &urls, &data, lanAddr, sizeof lanAddr);
      freeUPNPDevlist(devs);
      if (r == 0) return Fail("UPnP: no gateway device");
      haveIGD = true;
      // Only 1 means a connected gateway. Other nonzero results have filled urls as well, so they
      // are freed here and the next attempt discovers afresh.
      if (r != 1) {
        FreeUPNPUrls(&urls);
        haveIGD = false;
        return Fail("UPnP: the gateway is not connected");
      }
    }
    char ext[40] = {};
    if (int r = UPNP_GetExternalIPAddress(urls.controlURL, data.first.servicetype, ext); r != 0)
      return Fail(Errorf("UPnP: external address: {}", strupnperror(r)));
    // The address is parsed before a port is mapped, so no mapping is made that could not be
    // announced.
    in_addr ip{};
    if (inet_pton(AF_INET, ext, &ip) != 1) return Fail(Errorf("UPnP: external address {}", Quote(ext)));
    std::string in = std::to_string(port), lease = std::to_string(kLifetime);
    // The listening port outside too when it is free, else a few others.
    std::vector<uint16_t> tries = {external ? external : port};
    // With listening port 4001 and no earlier mapping the order is 4001, 4002, 4003, 4011. A
    // renewal starts with the port already held.
    for (uint16_t p : {uint16_t(port + 1), uint16_t(port + 2), uint16_t(port + 10)}) tries.push_back(p);
    int last = 0;
    for (uint16_t e : tries) {
      std::string es = std::to_string(e);
      last = UPNP_AddPortMapping(urls.controlURL, data.first.servicetype, es.c_str(), in.c_str(), lanAddr,
                                 kDescription, "TCP", nullptr, lease.c_str());
      if (last == 0) {
        publicIP = ip;
        external = e;
        renewIn = std::chrono::seconds(kLifetime / 2);
        method = Method::kUPnP;
        return Ok();
      }
    }
    return Fail(Errorf("UPnP: add port mapping: {}", strupnperror(last)));
  }

  void remove(const Context& life) {
    if (method == Method::kNatPmp) {
      SteadyDuration ignored;
      // remove runs once life has ended, and natpmpAnswer gives up at once on an ended context;
      // this one lets the exchange run to its own time limit. Lifetime 0 asks for deletion.
      Context bounded = WithoutCancel(life);
      (void)natpmp(bounded, 0, ignored);
    } else if (method == Method::kUPnP) {
      std::string es = std::to_string(external);
      UPNP_DeletePortMapping(urls.controlURL, data.first.servicetype, es.c_str(), "TCP", nullptr);
    }
    method = Method::kNone;
  }
};

void Node::Impl::startPortMapping() {
  uint16_t port = dialPort(false);
  if (port == 0) return;  // no IPv4 listener to map
  mapper = std::make_shared<PortMapper>();
  mapper->port = port;
  auto self = shared_from_this();
  auto pm = mapper;
  // The task holds references to the node and the mapper, so both outlive it.
  bool started = tasks.Go([self, pm] {
    while (!self->life.Done()) {
      SteadyDuration renewIn = kRetryEvery;
      Status st = Fail("no mapping");
      // The method that worked before first (a renewal), else both in turn.
      if (pm->method != PortMapper::Method::kUPnP) st = pm->natpmp(self->life, kLifetime, renewIn);
      Status viaNatPmp = st;
      // Reached when NAT-PMP failed or was skipped for a working UPnP mapping. renewIn changes
      // only on success, so after two failures it is still kRetryEvery.
      if (!st && !self->life.Done()) st = pm->upnp(renewIn);
      {
        std::lock_guard lock(pm->mu);
        pm->mapped.clear();
        // A mapping with a private outer address is kept and renewed, but not announced.
        if (st && !privateIPv4(pm->publicIP)) pm->mapped.push_back(tcpAddr(pm->publicIP, pm->external));
      }
      if (st) {
        char ip[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &pm->publicIP, ip, sizeof ip);
        self->log.Info("port mapping",
                       {{"method", pm->method == PortMapper::Method::kNatPmp ? "NAT-PMP" : "UPnP"},
                        {"addr", fmt::format("{}:{}", ip, pm->external)},
                        {"private", privateIPv4(pm->publicIP)}});
      } else {
        // Forgetting the method makes the next round try NAT-PMP first again.
        pm->method = PortMapper::Method::kNone;
        self->log.Debug("no port mapping", {{"natpmp", viaNatPmp.error()}, {"err", st.error()}});
      }
      if (self->life.WaitFor(renewIn)) break;
    }
    pm->remove(self->life);
    std::lock_guard lock(pm->mu);
    pm->mapped.clear();
    pm->done = true;
    pm->doneCv.notify_all();
  });
  // With no task nobody would set done, and stopPortMapping would wait out its full time.
  if (!started) mapper = nullptr;
}

void Node::Impl::stopPortMapping() {
  auto pm = mapper;
  if (!pm) return;
  // Must come before the wait: it ends the task's sleep between renewals, and only then is the
  // mapping removed.
  endLife();
  std::unique_lock lock(pm->mu);
  // The predicate covers a task that finished before this wait began, whose notification is
  // already gone.
  if (!pm->doneCv.wait_for(lock, kRemoveWait, [&] { return pm->done; }))
    log.Warn("port mapping: not removed in time");
}

std::vector<Multiaddr> Node::Impl::mappedAddrs() const {
  auto pm = mapper;
  if (!pm) return {};
  std::lock_guard lock(pm->mu);
  return pm->mapped;
}

std::vector<Multiaddr> Node::MappedAddrs() const { return impl_->mappedAddrs(); }

}  // namespace tavik::p2p
