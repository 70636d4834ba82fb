// YAML onto Config. yaml-cpp gives the node tree (and throws; everything it
// throws is caught here); typing follows the YAML 1.2 core schema: plain
// scalars resolve to null, bool, int, float or string, quoted scalars are
// always strings.
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "config/decode.h"

namespace tavik::config {
namespace {

// kSeq and kMap follow from the node's structure, while the other kinds are worked out by
// resolve() from the scalar's text and tag.
enum class Kind { kNull, kBool, kInt, kFloat, kStr, kSeq, kMap };

// i is filled only for kInt. f is filled for both kInt and kFloat, so real() can read it without
// asking which one it got.
struct Scalar {
  Kind kind = Kind::kStr;
  int64_t i = 0;
  double f = 0;
};

bool isNullText(const std::string& s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}
// Other YAML 1.1 words such as yes, no, on and off are not listed and so stay strings.
bool isBoolText(const std::string& s) {
  return s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE";
}

// Works on its own copy because underscores are removed first. "0x_1F" becomes "0x1F", selects
// base 16 and gives 31. A bare leading zero means octal, so "010" is 8. "08" fails here and then
// resolves as the float 8.
std::optional<int64_t> parseIntText(std::string s) {
  std::erase(s, '_');
  std::string_view v = s;
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  // A lone sign, or text made only of underscores, has no digits left.
  if (v.empty()) return std::nullopt;
  int base = 10;
  // The size checks demand at least one character after the prefix. A bare "0x" drops to the
  // leading-zero case, where "x" is no octal digit.
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X'))
    base = 16, v.remove_prefix(2);
  else if (v.size() > 2 && v[0] == '0' && (v[1] == 'o' || v[1] == 'O'))
    base = 8, v.remove_prefix(2);
  else if (v.size() > 2 && v[0] == '0' && (v[1] == 'b' || v[1] == 'B'))
    base = 2, v.remove_prefix(2);
  else if (v.size() > 1 && v[0] == '0')
    base = 8, v.remove_prefix(1);
  uint64_t u = 0;
  // from_chars accepts no sign for an unsigned type, so "--5" fails even after the first sign is
  // removed. The end pointer must reach the end of the text, which refuses "12ab".
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), u, base);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  // 2^63 is the magnitude of the lowest int64_t. It is therefore allowed after a minus sign but is
  // one too large without it.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if (neg) {
    if (u > kLimit) return std::nullopt;
    // Negating while still unsigned avoids signed overflow. For u = 2^63 the result is 2^63 again,
    // which converts to INT64_MIN.
    return static_cast<int64_t>(0 - u);
  }
  if (u >= kLimit) return std::nullopt;
  return static_cast<int64_t>(u);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? and the .inf/.nan words.
std::optional<double> parseFloatText(const std::string& s) {
  static const char* kInf[] = {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"};
  for (const char* w : kInf) {
    if (s == w) return std::numeric_limits<double>::infinity();
  }
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -std::numeric_limits<double>::infinity();
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  size_t i = 0;
  // Moves i past a run of digits and returns its length, so the caller can decide whether an empty
  // run is allowed.
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    // A leading point needs a digit after it, while "5." is accepted below because its digits come
    // first.
    if (digits() == 0) return std::nullopt;
  } else {
    if (digits() == 0) return std::nullopt;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  // Leftover text means this is no number, so "1.2.3" stays a string.
  if (i != s.size()) return std::nullopt;
  // strtod alone would also take hex floats, "inf" and leading blanks, so it runs only after the
  // whole text has matched the grammar.
  return std::strtod(s.c_str(), nullptr);
}

// yaml-cpp expands the "!!" shorthand to this prefix, so "!!int" arrives as the prefix followed by
// "int".
constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

// Tries null, bool, int, float and string in that order. An explicit core tag leaves only its own
// test open: "!!float 5" skips the int test and becomes the float 5. Text that does not fit its
// tag ends as kStr.
Scalar resolve(const YAML::Node& n) {
  if (n.IsNull()) return {Kind::kNull};
  if (n.IsSequence()) return {Kind::kSeq};
  if (n.IsMap()) return {Kind::kMap};
  const std::string& text = n.Scalar();
  const std::string& tag = n.Tag();
  std::string explicitTag;
  if (tag.starts_with(kCoreTag)) explicitTag = tag.substr(kCoreTag.size());
  // yaml-cpp gives quoted scalars the tag "!" and plain ones "?". That is how "5" in quotes stays
  // a string while a plain 5 becomes an int.
  if (tag == "!" || explicitTag == "str") return {Kind::kStr};
  if (tag != "?" && explicitTag.empty()) return {Kind::kStr};  // a local tag: keep the text
  if ((explicitTag.empty() || explicitTag == "null") && isNullText(text)) return {Kind::kNull};
  if ((explicitTag.empty() || explicitTag == "bool") && isBoolText(text)) return {Kind::kBool};
  // Int must come before float, because the float grammar also matches "12". An integer beyond the
  // int64_t range fails here and is picked up as a float.
  if (explicitTag.empty() || explicitTag == "int") {
    if (auto v = parseIntText(text)) return {Kind::kInt, *v, static_cast<double>(*v)};
  }
  if (explicitTag.empty() || explicitTag == "float") {
    if (auto v = parseFloatText(text)) return {Kind::kFloat, 0, *v};
  }
  return {Kind::kStr};
}

std::string_view tagName(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "!!null";
    case Kind::kBool:
      return "!!bool";
    case Kind::kInt:
      return "!!int";
    case Kind::kFloat:
      return "!!float";
    case Kind::kStr:
      return "!!str";
    case Kind::kSeq:
      return "!!seq";
    case Kind::kMap:
      return "!!map";
  }
  return "!!str";
}

// yaml-cpp counts lines from 0, messages count from 1.
int lineOf(const YAML::Node& n) { return n.Mark().line + 1; }

// Walks the node tree and writes straight into the Config. Type errors are collected so that one
// run reports them together, while the first bad duration goes into fatal and ends the walk. The
// scalar methods leave their target untouched on null and on error.
class Decoder {
 public:
  std::vector<std::string> typeErrors;
  std::optional<Error> fatal;

  void typeError(const YAML::Node& n, Kind k, std::string_view into) {
    std::string value;
    if (k != Kind::kSeq && k != Kind::kMap) {
      std::string text = n.IsScalar() ? n.Scalar() : "";
      // Texts over 10 bytes are cut to 7 plus dots, so "hello world" is shown as "hello w...".
      if (text.size() > 10) text = text.substr(0, 7) + "...";
      value = " `" + text + "`";
    }
    typeErrors.push_back(
        fmt::format("line {}: cannot unmarshal {}{} into {}", lineOf(n), tagName(k), value, into));
  }

  // Takes the text as written, whatever scalar kind it resolves to: a plain 010 is stored as "010"
  // and not as 8.
  void str(const YAML::Node& n, std::string& out) {
    Scalar s = resolve(n);
    if (s.kind == Kind::kNull) return;
    if (s.kind == Kind::kSeq || s.kind == Kind::kMap) return typeError(n, s.kind, "string");
    out = n.Scalar();
  }

  // Floats are not rounded. Both 3.0 and an integer too large for int64_t end as a type error
  // naming !!float.
  void integer(const YAML::Node& n, int64_t& out) {
    Scalar s = resolve(n);
    if (s.kind == Kind::kNull) return;
    if (s.kind == Kind::kInt) {
      out = s.i;
      return;
    }
    typeError(n, s.kind, "int");
  }

  void real(const YAML::Node& n, double& out) {
    Scalar s = resolve(n);
    if (s.kind == Kind::kNull) return;
    if (s.kind == Kind::kInt || s.kind == Kind::kFloat) {
      out = s.f;
      return;
    }
    typeError(n, s.kind, "float64");
  }

  // Hands the raw text to Duration::Parse, so a plain 10 fails for its missing unit while a plain
  // 0 is accepted.
  void duration(const YAML::Node& n, Duration& out) {
    Scalar s = resolve(n);
    if (s.kind == Kind::kNull) return;
    if (s.kind == Kind::kSeq || s.kind == Kind::kMap) return typeError(n, s.kind, "string");
    const std::string& text = n.Scalar();
    auto d = Duration::Parse(text);
    if (!d) {
      if (!fatal)
        fatal = Error::Wrapped(fmt::format("invalid duration {}: {}", Quote(text), d.error()), d.error());
      return;
    }
    out = *d;
  }

  // Unlike the scalar methods, null has an effect here: it empties the list.
  void strings(const YAML::Node& n, std::vector<std::string>& out) {
    Scalar s = resolve(n);
    if (s.kind == Kind::kNull) {
      out.clear();
      return;
    }
    if (s.kind != Kind::kSeq) return typeError(n, s.kind, "[]string");
    std::vector<std::string> items;
    for (const auto& item : n) {
      // A fresh string per item means a null item is kept as an empty string, so [a, ~, b] yields
      // three entries.
      std::string v;
      str(item, v);
      items.push_back(std::move(v));
    }
    out = std::move(items);
  }

  // Calls field(key, value) for each entry of a mapping, after refusing
  // duplicate keys. False when the node is null (nothing to do) or not a mapping.
  template <class F>
  void mapping(const YAML::Node& n, std::string_view into, F&& field) {
    // An empty document resolves to null too, so it leaves the Config as it was.
    Scalar s = resolve(n);
    if (s.kind == Kind::kNull) return;
    if (s.kind != Kind::kMap) return typeError(n, s.kind, into);
    std::vector<std::pair<YAML::Node, YAML::Node>> entries;
    for (auto it = n.begin(); it != n.end(); ++it) entries.emplace_back(it->first, it->second);
    // Counting from here lets only this mapping's own duplicates stop it. Type errors recorded
    // earlier in other sections do not.
    size_t before = typeErrors.size();
    for (size_t i = 0; i < entries.size(); ++i) {
      const auto& ki = entries[i].first;
      if (!ki.IsScalar()) continue;
      // Every pair is compared, so a key written three times gives three messages.
      for (size_t j = i + 1; j < entries.size(); ++j) {
        const auto& kj = entries[j].first;
        if (kj.IsScalar() && kj.Scalar() == ki.Scalar()) {
          typeErrors.push_back(fmt::format("line {}: mapping key {} already defined at line {}", lineOf(kj),
                                           Quote(kj.Scalar()), lineOf(ki)));
        }
      }
    }
    // With a duplicate present it is unclear which value counts, so no field of this mapping is
    // applied.
    if (typeErrors.size() > before) return;
    for (const auto& [k, v] : entries) {
      // A nested mapping that sets fatal returns normally, so this check is also what stops the
      // outer mappings.
      if (fatal) return;
      if (!k.IsScalar()) continue;
      field(k.Scalar(), v);
    }
  }

  // Keys are matched exactly, case included. Each section method gets a reference to the existing
  // member, which is how fields without a key keep their earlier value.
  void config(const YAML::Node& n, Config& c) {
    mapping(n, "config.Config", [&](const std::string& key, const YAML::Node& v) {
      if (key == "dataDir")
        str(v, c.dataDir);
      else if (key == "server")
        server(v, c.server);
      else if (key == "peer")
        peer(v, c.peer);
      else if (key == "log")
        log(v, c.log);
      else if (key == "health")
        health(v, c.health);
      else if (key == "coordinator")
        coordinator(v, c.coordinator);
    });
  }

  void server(const YAML::Node& n, Server& s) {
    mapping(n, "config.Server", [&](const std::string& key, const YAML::Node& v) {
      if (key == "listen")
        str(v, s.listen);
      else if (key == "sessionTTL")
        duration(v, s.sessionTTL);
    });
  }

  void peer(const YAML::Node& n, Peer& p) {
    mapping(n, "config.Peer", [&](const std::string& key, const YAML::Node& v) {
      if (key == "listen")
        str(v, p.listen);
      else if (key == "p2pPort")
        integer(v, p.p2pPort);
      else if (key == "relays")
        strings(v, p.relays);
    });
  }

  void log(const YAML::Node& n, Log& l) {
    mapping(n, "config.Log", [&](const std::string& key, const YAML::Node& v) {
      if (key == "level")
        str(v, l.level);
      else if (key == "file")
        str(v, l.file);
      else if (key == "maxSizeMB")
        integer(v, l.maxSizeMB);
      else if (key == "maxBackups")
        integer(v, l.maxBackups);
      else if (key == "maxAgeDays")
        integer(v, l.maxAgeDays);
    });
  }

  void health(const YAML::Node& n, Health& h) {
    mapping(n, "config.Health", [&](const std::string& key, const YAML::Node& v) {
      if (key == "backupMaxAgeGreen")
        duration(v, h.backupMaxAgeGreen);
      else if (key == "backupMaxAgeYellow")
        duration(v, h.backupMaxAgeYellow);
      else if (key == "verifyMaxAge")
        duration(v, h.verifyMaxAge);
      else if (key == "buddyOfflineYellow")
        duration(v, h.buddyOfflineYellow);
      else if (key == "quotaYellowPercent")
        real(v, h.quotaYellowPercent);
    });
  }

  void coordinator(const YAML::Node& n, Coordinator& c) {
    mapping(n, "config.Coordinator", [&](const std::string& key, const YAML::Node& v) {
      if (key == "url") str(v, c.url);
    });
  }
};

}  // namespace

// cfg is changed in place during the walk. After a failure it can hold some of the new values, so
// a caller that needs the old ones must decode onto a copy.
Status decodeYAML(std::string_view text, Config& cfg) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    Decoder d;
    d.config(root, cfg);
    // A bad duration outranks the collected type errors, which are then not reported.
    if (d.fatal) return Fail(*d.fatal);
    if (!d.typeErrors.empty()) {
      std::string msg = "yaml: unmarshal errors:";
      for (const auto& e : d.typeErrors) msg += "\n  " + e;
      return Fail(std::move(msg));
    }
    return Ok();
  } catch (const YAML::Exception& e) {
    // The bare msg is used because what() already carries yaml-cpp's own position text. A null
    // mark has no line to report.
    if (e.mark.is_null()) return Fail(Errorf("yaml: {}", e.msg));
    return Fail(Errorf("yaml: line {}: {}", e.mark.line + 1, e.msg));
  } catch (const std::exception& e) {
    return Fail(Errorf("yaml: {}", e.what()));
  }
}

}  // namespace tavik::config
