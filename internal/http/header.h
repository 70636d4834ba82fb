// Header fields: case-insensitive names, several values per name, insertion
// order kept.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavik::http {

class Header {
 public:
  // The first value of `name`, or "".
  std::string Get(std::string_view name) const;
  // All values of `name` in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of `name` by `value`.
  void Set(std::string_view name, std::string_view value);
  // Adds a value (e.g. a second Set-Cookie).
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Every (name, value) pair in insertion order; names as first given.
  const std::vector<std::pair<std::string, std::string>>& Entries() const { return entries_; }
  bool Empty() const { return entries_.empty(); }
  void Clear() { entries_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

}  // namespace tavik::http
