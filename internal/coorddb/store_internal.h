// Shared pieces of the store's source files. Internal to coorddb.
#pragma once

#include <memory>

#include "coorddb/coorddb.h"
#include "coorddb/sql.h"

namespace tavik::coorddb {

struct Store::Impl {
  std::unique_ptr<sql::Db> db;
};

// The columns read into each record, in the order the readers below expect.
inline constexpr std::string_view kDeviceCols =
    "d.device_key, d.device_id, d.name, d.platform, d.version, d.peer_id, d.addresses, d.account_id, "
    "d.created_at, d.last_hello_at, a.email";
inline constexpr std::string_view kDeviceFrom =
    " FROM devices d LEFT JOIN accounts a ON a.id = d.account_id ";
inline constexpr std::string_view kLoginCols =
    "id, token_hash, code, device_key, needs_code, status, account_id, code_failures, created_at, expires_at";
inline constexpr std::string_view kInviteCols =
    "id, code, email, from_key, quota_bytes, commitment, status, created_at, expires_at";
inline constexpr std::string_view kPairingCols =
    "id, invite_id, inviter_key, invitee_key, inviter_quota, invitee_quota, commitment, inviter_nonce, "
    "invitee_nonce, inviter_confirmed, invitee_confirmed, status, created_at, updated_at";
inline constexpr std::string_view kCommandCols =
    "id, device_key, kind, payload, created_at, done_at, ok, error";

Device ReadDevice(const sql::Row& r);
LoginRequest ReadLogin(const sql::Row& r);
Invite ReadInvite(const sql::Row& r);
Pairing ReadPairing(const sql::Row& r);
Command ReadCommand(const sql::Row& r);

// Maps the driver's unique violation to ErrDuplicate, other errors unchanged.
Error MapError(const Error& e);
inline Status Mapped(Status st) { return st ? st : Fail(MapError(st.error())); }

// Runs a read that yields one record: ErrNotFound without a row.
template <class T, class F>
Result<T> ReadOne(sql::Db& db, const Context& ctx, std::string_view q, std::initializer_list<sql::Value> args,
                  F&& read) {
  std::vector<sql::Value> a(args);
  std::optional<T> out;
  TAVIK_TRY(db.Read(ctx, [&](sql::Conn& c) -> Status {
    TAVIK_ASSIGN(auto rows, c.Query(q, a));
    if (!rows.empty()) out = read(rows[0]);
    return Ok();
  }));
  if (!out) return Fail(ErrNotFound);
  return std::move(*out);
}

template <class T, class F>
Result<std::vector<T>> ReadAll(sql::Db& db, const Context& ctx, std::string_view q,
                               std::initializer_list<sql::Value> args, F&& read) {
  std::vector<sql::Value> a(args);
  std::vector<T> out;
  TAVIK_TRY(db.Read(ctx, [&](sql::Conn& c) -> Status {
    TAVIK_ASSIGN(auto rows, c.Query(q, a));
    for (const auto& r : rows) out.push_back(read(r));
    return Ok();
  }));
  return out;
}

// Records the nonce on `c` (inside the caller's transaction).
Status InsertNonce(sql::Conn& c, const Nonce& n);

// Runs one statement in its own transaction; ErrConflict when it changed no row.
Status ExecChanged(sql::Db& db, const Context& ctx, std::string_view q,
                   std::initializer_list<sql::Value> args, const Error& none);

}  // namespace tavik::coorddb
