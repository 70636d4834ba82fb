// Helpers shared by the record operations of Store. Each operation borrows one
// connection for its duration; statements are destroyed before the lease.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.h"
#include "store/store.h"

namespace tavik::store::detail {

inline std::unexpected<Error> failWrap(const Error& e, std::string_view what) { return Fail(Wrap(e, what)); }

// Runs a statement without result rows; gives the number of changed rows.
template <class... A>
Result<int64_t> execChanges(Pool& pool, const Context& ctx, std::string_view what, std::string_view sql,
                            const A&... args) {
  auto run = [&]() -> Result<int64_t> {
    TAVIK_ASSIGN(Lease c, pool.Acquire(ctx));
    TAVIK_ASSIGN(Stmt s, c->Prepare(sql));
    s.BindAll(args...);
    TAVIK_TRY(s.Exec());
    return c->Changes();
  };
  auto r = run();
  if (!r) return failWrap(r.error(), what);
  return r;
}

template <class... A>
Status exec(Pool& pool, const Context& ctx, std::string_view what, std::string_view sql, const A&... args) {
  TAVIK_TRY(execChanges(pool, ctx, what, sql, args...));
  return Ok();
}

// Runs a statement within an open transaction on `c`.
template <class... A>
Result<int64_t> execOn(Conn& c, std::string_view what, std::string_view sql, const A&... args) {
  auto run = [&]() -> Result<int64_t> {
    TAVIK_ASSIGN(Stmt s, c.Prepare(sql));
    s.BindAll(args...);
    TAVIK_TRY(s.Exec());
    return c.Changes();
  };
  auto r = run();
  if (!r) return failWrap(r.error(), what);
  return r;
}

// Texts of a list read: the statement, a row, the iteration.
struct ListTexts {
  std::string_view query, iterate;
};

// Reads all rows on `c`; `scan(stmt)` gives Result<T>. Errors before the first
// row are "query", later ones "iterate"; no partial list is returned.
template <class T, class F, class... A>
Result<std::vector<T>> listOn(Conn& c, ListTexts texts, std::string_view sql, F&& scan, const A&... args) {
  auto st = c.Prepare(sql);
  if (!st) return failWrap(st.error(), texts.query);
  Stmt& s = *st;
  s.BindAll(args...);
  std::vector<T> out;
  bool first = true;
  for (;;) {
    auto row = s.Step();
    if (!row) return failWrap(row.error(), first ? texts.query : texts.iterate);
    first = false;
    if (!*row) return out;
    auto v = scan(s);
    if (!v) return Fail(v.error());
    out.push_back(std::move(*v));
  }
}

template <class T, class F, class... A>
Result<std::vector<T>> list(Pool& pool, const Context& ctx, ListTexts texts, std::string_view sql, F&& scan,
                            const A&... args) {
  auto c = pool.Acquire(ctx);
  if (!c) return failWrap(c.error(), texts.query);
  return listOn<T>(**c, texts, sql, std::forward<F>(scan), args...);
}

// Reads one row; none: ErrNotFound, bare.
template <class T, class F, class... A>
Result<T> rowOn(Conn& c, std::string_view what, std::string_view sql, F&& scan, const A&... args) {
  auto st = c.Prepare(sql);
  if (!st) return failWrap(st.error(), what);
  Stmt& s = *st;
  s.BindAll(args...);
  auto row = s.Step();
  if (!row) return failWrap(row.error(), what);
  if (!*row) return Fail(ErrNotFound);
  return scan(s);
}

template <class T, class F, class... A>
Result<T> row(Pool& pool, const Context& ctx, std::string_view what, std::string_view sql, F&& scan,
              const A&... args) {
  auto c = pool.Acquire(ctx);
  if (!c) return failWrap(c.error(), what);
  return rowOn<T>(**c, what, sql, std::forward<F>(scan), args...);
}

// JSON text columns.
std::string encodeStrings(const std::vector<std::string>& v);  // "[]" for none
Result<std::vector<std::string>> decodeStrings(std::string_view text);
std::string encodeParams(const Params& p);  // "{}" for none
Result<Params> decodeParams(std::string_view text);

}  // namespace tavik::store::detail
