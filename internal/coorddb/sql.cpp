/*
 * Defines the drivers' two sentinel errors and Row's getters, which convert between integer and
 * text so a caller needn't know which of them a driver stored.
 */
#include "coorddb/sql.h"

#include <cstdlib>

namespace tavik::coorddb::sql {

const Error ErrUniqueViolation = Error::Sentinel("unique constraint violated");
const Error ErrRetry = Error::Sentinel("transaction conflict, try again");

int64_t Row::Int(size_t i) const {
  const Value& v = cols_.at(i);
  if (auto* n = std::get_if<int64_t>(&v)) return *n;
  // Reads the leading digits: "12ab" gives 12, "abc" 0.
  if (auto* s = std::get_if<std::string>(&v)) return std::strtoll(s->c_str(), nullptr, 10);
  return 0;
}

std::string Row::Text(size_t i) const {
  const Value& v = cols_.at(i);
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* n = std::get_if<int64_t>(&v)) return std::to_string(*n);
  return {};
}

}  // namespace tavik::coorddb::sql
