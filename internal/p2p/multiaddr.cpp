// Multiaddresses: binary form (varint protocol code, value) and text form
// ("/ip4/1.2.3.4/tcp/80"), for the protocols this node deals in.
#include <arpa/inet.h>

#include <charconv>

#include "base/format.h"
#include "p2p/p2p.h"
#include "p2p/wire.h"

namespace tavik::p2p {

// Converts multiaddresses between text, packed bytes and lists of components, with the bytes as
// the stored form. Parse and FromBytes are the checked ways in: both look protocols up in kProtos,
// test values with validValue and keep the size limit. Components walks the stored bytes again on
// each call, and String, SplitP2P and IsRelayed are built on that walk. FromComponents and Join
// assemble bytes without checking them again. ParseAddrInfo combines Parse and SplitP2P to get a
// peer ID with its address.
const Error ErrInvalidMultiaddr = Error::Sentinel("invalid multiaddr");

namespace {

// Longest address accepted: 1 KiB binary (its text is at most ~2.7 KiB).
constexpr size_t kMaxBinary = 1024;
constexpr size_t kMaxText = 4096;

// Size of a protocol's value: >= 0 fixed, -1 varint length prefix.
struct ProtoDef {
  Proto code;
  std::string_view name;
  int size;
};

// A protocol absent from this table is refused by both parsers. A new entry that carries a value
// also needs a case in valueFromText, whose default yields no bytes, and, where its form matters,
// in validValue and ValueString.
constexpr ProtoDef kProtos[] = {
    {Proto::kIP4, "ip4", 4},          {Proto::kTCP, "tcp", 2},        {Proto::kDNS, "dns", -1},
    {Proto::kDNS4, "dns4", -1},       {Proto::kDNS6, "dns6", -1},     {Proto::kIP6, "ip6", 16},
    {Proto::kIP6Zone, "ip6zone", -1}, {Proto::kUDP, "udp", 2},        {Proto::kP2PCircuit, "p2p-circuit", 0},
    {Proto::kP2P, "p2p", -1},         {Proto::kQUICv1, "quic-v1", 0},
};

const ProtoDef* byCode(uint64_t code) {
  for (const auto& p : kProtos) {
    if (static_cast<uint64_t>(p.code) == code) return &p;
  }
  return nullptr;
}

const ProtoDef* byName(std::string_view name) {
  // "ipfs" is accepted as another name for p2p on input; String prints "p2p", the name in the
  // table.
  if (name == "ipfs") name = "p2p";
  for (const auto& p : kProtos) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// Wraps the sentinel, so callers can test for ErrInvalidMultiaddr whatever the detail says.
Error invalid(std::string_view why) {
  return Error::Wrapped(fmt::format("invalid multiaddr: {}", why), ErrInvalidMultiaddr);
}

// The binary value of a text value.
Result<Bytes> valueFromText(const ProtoDef& p, std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  switch (p.code) {
    case Proto::kIP4: {
      Bytes b(4);
      if (inet_pton(AF_INET, s.c_str(), b.data()) != 1)
        return Fail(invalid(fmt::format("bad ip4 {}", Quote(text))));
      return b;
    }
    case Proto::kIP6: {
      Bytes b(16);
      if (inet_pton(AF_INET6, s.c_str(), b.data()) != 1)
        return Fail(invalid(fmt::format("bad ip6 {}", Quote(text))));
      return b;
    }
    case Proto::kTCP:
    case Proto::kUDP: {
      unsigned port = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
      // The end check refuses "80x", and the leading-zero check refuses "080" while allowing "0",
      // so a port has a single spelling. Overflow is reported through ec.
      if (ec != std::errc() || end != text.data() + text.size() || text.empty() || port > 65535 ||
          (text.size() > 1 && text[0] == '0')) {
        return Fail(invalid(fmt::format("bad port {}", Quote(text))));
      }
      // High byte first: 4001 is 0x0FA1 and is stored as 0x0F, 0xA1.
      return Bytes{static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
    }
    case Proto::kP2P: {
      // Both text forms of a peer ID, Base58 and CID, end up as the same multihash bytes here.
      auto id = PeerID::Parse(text);
      if (!id) return Fail(invalid(fmt::format("bad peer id {}", Quote(text))));
      return id->ToBytes();
    }
    case Proto::kIP6Zone:
    case Proto::kDNS:
    case Proto::kDNS4:
    case Proto::kDNS6:
      if (text.empty()) return Fail(invalid(fmt::format("empty {} value", p.name)));
      return Bytes(text.begin(), text.end());
    // Left for protocols without a value, which Parse skips before calling this.
    default:
      return Bytes{};
  }
}

// Checks a binary value.
bool validValue(const ProtoDef& p, std::span<const uint8_t> v) {
  switch (p.code) {
    case Proto::kP2P:
      return PeerID::FromBytes(v).has_value();
    case Proto::kIP6Zone:
    case Proto::kDNS:
    case Proto::kDNS4:
    case Proto::kDNS6:
      // A '/' inside a name would be read as a separator once the address is printed and parsed
      // again.
      return !v.empty() && std::find(v.begin(), v.end(), '/') == v.end();
    default:
      return true;
  }
}

}  // namespace

std::string_view Component::Name() const {
  const ProtoDef* p = byCode(static_cast<uint64_t>(proto));
  return p ? p->name : "unknown";
}

std::string Component::ValueString() const {
  switch (proto) {
    case Proto::kIP4:
    case Proto::kIP6: {
      char buf[INET6_ADDRSTRLEN] = {};
      // One buffer serves both families, as INET6_ADDRSTRLEN also covers the shorter IPv4 text.
      if (!inet_ntop(proto == Proto::kIP4 ? AF_INET : AF_INET6, value.data(), buf, sizeof buf)) return "";
      return buf;
    }
    case Proto::kTCP:
    case Proto::kUDP:
      // Joins the bytes high one first: 0x0F, 0xA1 gives 15 * 256 + 161 = 4001.
      return value.size() == 2 ? std::to_string((unsigned(value[0]) << 8) | value[1]) : "";
    case Proto::kP2P: {
      auto id = PeerID::FromBytes(value);
      return id ? id->String() : "";
    }
    default:
      // Names are stored as their own text; protocols without a value give an empty string.
      return std::string(AsText(value));
  }
}

// Walks the whole input before keeping a copy, so one bad component refuses the address and later
// walks can rely on the layout.
Result<Multiaddr> Multiaddr::FromBytes(std::span<const uint8_t> data) {
  if (data.empty()) return Fail(invalid("empty"));
  if (data.size() > kMaxBinary) return Fail(invalid("too long"));
  std::span<const uint8_t> in = data;
  while (!in.empty()) {
    auto code = wire::ReadUvarint(in);
    if (!code) return Fail(invalid("bad protocol code"));
    const ProtoDef* p = byCode(*code);
    if (!p) return Fail(invalid(fmt::format("unknown protocol {}", *code)));
    size_t size = static_cast<size_t>(p->size);
    // For -1 the cast above yields a huge number, which the length prefix must replace before size
    // is used.
    if (p->size < 0) {
      auto n = wire::ReadUvarint(in);
      // Compared as 64-bit before the cast, so a huge length cannot be narrowed into one that
      // fits.
      if (!n || *n > in.size()) return Fail(invalid("bad value length"));
      size = static_cast<size_t>(*n);
    }
    if (size > in.size()) return Fail(invalid("cut short"));
    if (!validValue(*p, in.subspan(0, size))) return Fail(invalid(fmt::format("bad {} value", p->name)));
    in = in.subspan(size);
  }
  Multiaddr m;
  m.b_.assign(data.begin(), data.end());
  return m;
}

Result<Multiaddr> Multiaddr::Parse(std::string_view text) {
  if (text.empty() || text.front() != '/') return Fail(invalid("must begin with /"));
  if (text.size() > kMaxText) return Fail(invalid("too long"));
  std::vector<std::string_view> parts;
  size_t pos = 1;
  // The <= matters: after a trailing slash pos equals the size, and one more round adds the empty
  // last part that is removed below. Without a trailing slash pos ends at size + 1.
  while (pos <= text.size()) {
    size_t slash = text.find('/', pos);
    if (slash == std::string_view::npos) slash = text.size();
    parts.push_back(text.substr(pos, slash - pos));
    pos = slash + 1;
  }
  if (!parts.empty() && parts.back().empty()) parts.pop_back();  // a trailing slash
  if (parts.empty()) return Fail(invalid("empty"));
  Multiaddr m;
  for (size_t i = 0; i < parts.size(); ++i) {
    const ProtoDef* p = byName(parts[i]);
    if (!p) return Fail(invalid(fmt::format("unknown protocol {}", Quote(parts[i]))));
    wire::PutUvarint(m.b_, static_cast<uint64_t>(p->code));
    if (p->size == 0) continue;
    // Steps on to the value, so the loop's own increment then lands on the next protocol name.
    // "/ip4" alone fails here.
    if (++i >= parts.size()) return Fail(invalid(fmt::format("{} needs a value", p->name)));
    TAVIK_ASSIGN(Bytes v, valueFromText(*p, parts[i]));
    if (!validValue(*p, v)) return Fail(invalid(fmt::format("bad {} value", p->name)));
    // The length goes before the value and just for variable sizes, as FromBytes and Components
    // expect.
    if (p->size < 0) wire::PutUvarint(m.b_, v.size());
    m.b_.insert(m.b_.end(), v.begin(), v.end());
  }
  // The text limit does not imply this one: a /dns/ name of 2000 characters passes the first check
  // and fails here.
  if (m.b_.size() > kMaxBinary) return Fail(invalid("too long"));
  return m;
}

std::vector<Component> Multiaddr::Components() const {
  std::vector<Component> out;
  std::span<const uint8_t> in(b_);
  while (!in.empty()) {
    auto code = wire::ReadUvarint(in);
    const ProtoDef* p = code ? byCode(*code) : nullptr;
    if (!p) break;  // cannot happen for a parsed address
    size_t size = static_cast<size_t>(p->size);
    if (p->size < 0) size = static_cast<size_t>(wire::ReadUvarint(in).value_or(0));
    // Keeps the iterator range and the subspan below within the remaining bytes.
    size = std::min(size, in.size());
    out.push_back({p->code, Bytes(in.begin(), in.begin() + static_cast<ptrdiff_t>(size))});
    in = in.subspan(size);
  }
  return out;
}

// The reverse of Components: the length prefix, which a Component does not hold, is put back for
// variable sizes. Values are copied as given.
Multiaddr Multiaddr::FromComponents(const std::vector<Component>& cs) {
  Multiaddr m;
  for (const auto& c : cs) {
    const ProtoDef* p = byCode(static_cast<uint64_t>(c.proto));
    wire::PutUvarint(m.b_, static_cast<uint64_t>(c.proto));
    if (p && p->size < 0) wire::PutUvarint(m.b_, c.value.size());
    m.b_.insert(m.b_.end(), c.value.begin(), c.value.end());
  }
  return m;
}

std::string Multiaddr::String() const {
  std::string out;
  for (const auto& c : Components()) {
    out += '/';
    out += c.Name();
    const ProtoDef* p = byCode(static_cast<uint64_t>(c.proto));
    // A protocol without a value prints as its name alone, as in "/p2p-circuit", because Parse
    // would take a further part for the next protocol.
    if (p && p->size != 0) {
      out += '/';
      out += c.ValueString();
    }
  }
  return out;
}

// Plain concatenation is enough, since a component's end follows from its protocol or its length
// prefix.
Multiaddr Multiaddr::Join(const Multiaddr& tail) const {
  Multiaddr m = *this;
  m.b_.insert(m.b_.end(), tail.b_.begin(), tail.b_.end());
  return m;
}

// Looks at the last component alone. In /p2p/A/p2p-circuit/p2p/B it returns B, the target, and
// leaves the relay A in the address.
std::pair<Multiaddr, std::optional<PeerID>> Multiaddr::SplitP2P() const {
  auto cs = Components();
  if (cs.empty() || cs.back().proto != Proto::kP2P) return {*this, std::nullopt};
  auto id = PeerID::FromBytes(cs.back().value);
  cs.pop_back();
  return {FromComponents(cs), id ? std::optional<PeerID>(*id) : std::nullopt};
}

// The circuit marker may stand anywhere, as the target's peer ID usually follows it.
bool Multiaddr::IsRelayed() const {
  for (const auto& c : Components()) {
    if (c.proto == Proto::kP2PCircuit) return true;
  }
  return false;
}

Result<AddrInfo> ParseAddrInfo(std::string_view text) {
  TAVIK_ASSIGN(Multiaddr m, Multiaddr::Parse(text));
  auto [rest, id] = m.SplitP2P();
  if (!id) return Fail(invalid("no /p2p/ peer id at the end"));
  AddrInfo ai{*id, {}};
  // A bare "/p2p/<id>" is accepted and gives a peer ID with an empty address list.
  if (!rest.Empty()) ai.addrs.push_back(rest);
  return ai;
}

}  // namespace tavik::p2p
