/*
 * Writes and reads the one blob that makes a storage a repository: a line of JSON followed by a
 * line with its SHA-256. CreateFormat draws an ID and a master key and encodes them, OpenFormat
 * fetches the blob and decodes it, and ChangePassphrase does both in turn. Encoding seals the
 * master key and pack parameters under a scrypt key, with the clear fields as associated data.
 * Decoding checks in an order that decides the error: checksum, version, derivation cost, and only
 * then the passphrase.
 */
#include "repo/format.h"

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "repo/crypto.h"

namespace tavik::repo {

const Error ErrInvalidPassword = Error::Sentinel("invalid repository password");
const Error ErrRepositoryNotFound = Error::Sentinel("repository not found");
const Error ErrRepositoryExists = Error::Sentinel("repository already exists");
const Error ErrCorruptFormat = Error::Sentinel("corrupt format blob");
const Error ErrUnsupportedFormat = Error::Sentinel("unsupported repository format");

namespace {

constexpr std::string_view kFormatName = "tavik-repository";
// Seven characters, so the trailer is 1 + 7 + 64 + 1 = 73 bytes. Its fixed length lets decoding
// cut it off the end without a search.
constexpr std::string_view kChecksumTag = "sha256:";
// "\n" + "sha256:" + 64 hex digits + "\n"
constexpr size_t kTrailerSize = 1 + kChecksumTag.size() + 64 + 1;

using json = nlohmann::json;

Error corrupt(std::string_view why) { return Wrap(ErrCorruptFormat, why); }

// The associated data of the wrapped key: everything stored in clear that must
// not be changed unnoticed.
Bytes wrapAAD(int version, std::span<const uint8_t> id, const json& kdf) {
  // Not stored but rebuilt on decoding, so both sides must produce the same bytes. They do because
  // nlohmann::json keeps object members sorted by name: kdf dumps as alg, logN, p, r, salt in
  // whatever order it was built or read.
  std::string s = fmt::format("{} v{} ", kFormatName, version);
  s += HexEncode(id);
  s += ' ';
  s += kdf.dump();
  return Bytes(s.begin(), s.end());
}

Status checkParams(const FormatParams& p) {
  // Collects the errors rather than stopping at the first, so one call reports each bad parameter.
  // Runs before encoding and again after decoding.
  std::vector<Error> errs;
  if (p.dataPackSize < (1u << 20) || p.dataPackSize > (128u << 20)) {
    errs.push_back(Errorf("data pack size {} out of range", p.dataPackSize));
  }
  if (p.metadataPackSize < (64u << 10) || p.metadataPackSize > (128u << 20)) {
    errs.push_back(Errorf("metadata pack size {} out of range", p.metadataPackSize));
  }
  if (p.compressionLevel < 0 || p.compressionLevel > 19) {
    errs.push_back(Errorf("compression level {} out of range", p.compressionLevel));
  }
  return JoinAll(std::move(errs));
}

}  // namespace

Result<Bytes> EncodeFormatBlob(const Format& f, std::string_view passphrase, const FormatOptions& opts) {
  TAVIK_TRY(checkParams(f.params));
  if (!f.keys) return Fail("encode format blob: no keys");
  if (f.repositoryID.size() != 16) return Fail("encode format blob: repository ID must be 16 bytes");
  // A fresh salt for each encoding, so the wrapping key changes even when the passphrase stays the
  // same.
  Bytes salt = RandomBytes(32);
  TAVIK_ASSIGN(Key kek, DeriveScrypt(passphrase, salt, opts.scryptLogN, opts.scryptR, opts.scryptP));
  json kdf = {{"alg", "scrypt"},
              {"logN", opts.scryptLogN},
              {"r", opts.scryptR},
              {"p", opts.scryptP},
              {"salt", Base64Encode(salt)}};
  json secret = {{"masterKey", Base64Encode(f.keys->master)},
                 {"params",
                  {{"dataPackSize", f.params.dataPackSize},
                   {"metadataPackSize", f.params.metadataPackSize},
                   {"compressionLevel", f.params.compressionLevel}}}};
  std::string plain = secret.dump();
  Bytes sealed = SealBytes(kek, wrapAAD(f.version, f.repositoryID, kdf), AsBytes(plain));
  std::fill(plain.begin(), plain.end(), '\0');
  json doc = {{"format", kFormatName},
              {"version", f.version},
              {"id", HexEncode(f.repositoryID)},
              {"kdf", kdf},
              {"key", Base64Encode(sealed)}};
  std::string body = doc.dump();
  // The compact dump escapes line breaks inside strings, so the body is a single line. The
  // checksum covers the body without the newline after it.
  std::string out = body + "\n" + std::string(kChecksumTag) + HexEncode(Sha256(body)) + "\n";
  return Bytes(out.begin(), out.end());
}

Result<Format> DecodeFormatBlob(std::span<const uint8_t> blob, std::string_view passphrase,
                                int maxScryptLogN) {
  std::string_view text = AsText(blob);
  // The length test also keeps the unsigned subtraction below from wrapping and back() from
  // reading an empty blob; exactly 73 bytes would leave no body.
  if (text.size() <= kTrailerSize || text.back() != '\n') return Fail(corrupt("truncated"));
  std::string_view body = text.substr(0, text.size() - kTrailerSize);
  std::string_view trailer = text.substr(text.size() - kTrailerSize);
  if (trailer[0] != '\n' || trailer.substr(1, kChecksumTag.size()) != kChecksumTag) {
    return Fail(corrupt("missing checksum"));
  }
  // Compared as text: the checksum is written in lower case, and any other
  // spelling is a changed blob too.
  if (trailer.substr(1 + kChecksumTag.size(), 64) != HexEncode(Sha256(body))) {
    return Fail(corrupt("checksum mismatch"));
  }

  // The last argument turns off exceptions for syntax errors only. at() and get() below still
  // throw on a missing or mistyped field, and the catch turns that into a corrupt-format error.
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail(corrupt("not a JSON object"));
  try {
    if (doc.at("format").get<std::string>() != kFormatName)
      return Fail(corrupt("not a repository format blob"));
    Format f;
    f.version = doc.at("version").get<int>();
    // Tested before the ID and key fields are read, so another version is reported as unsupported
    // even if those fields look different in it.
    if (f.version != kFormatVersion) {
      return Fail(Wrap(ErrUnsupportedFormat, fmt::format("version {}", f.version)));
    }
    auto id = HexDecode(doc.at("id").get<std::string>());
    if (!id || id->size() != 16) return Fail(corrupt("invalid repository ID"));
    f.repositoryID = std::move(*id);
    const json& kdf = doc.at("kdf");
    if (kdf.at("alg").get<std::string>() != "scrypt")
      return Fail(Wrap(ErrUnsupportedFormat, "key derivation"));
    auto salt = Base64Decode(kdf.at("salt").get<std::string>());
    if (!salt || salt->size() < 16) return Fail(corrupt("invalid salt"));
    auto sealed = Base64Decode(doc.at("key").get<std::string>());
    if (!sealed || sealed->size() < kSealOverhead) return Fail(corrupt("invalid wrapped key"));
    int logN = kdf.at("logN").get<int>();
    // Must come before DeriveScrypt: the cost is read from a blob not yet authenticated, and each
    // step of logN doubles the work.
    if (logN > maxScryptLogN) return Fail(corrupt(fmt::format("scrypt cost 2^{} too high", logN)));
    auto kek = DeriveScrypt(passphrase, *salt, logN, kdf.at("r").get<int>(), kdf.at("p").get<int>());
    // The parameters came from the blob, so their refusal counts as damage, not as a wrong
    // passphrase.
    if (!kek) return Fail(corrupt(kek.error().Message()));
    auto plain = OpenBytes(*kek, wrapAAD(f.version, f.repositoryID, kdf), *sealed);
    // The checksum passed, so the blob is as written: a failing tag means the
    // passphrase is not the one it was written with.
    if (!plain) return Fail(ErrInvalidPassword);
    json secret = json::parse(AsText(*plain), nullptr, false);
    std::fill(plain->begin(), plain->end(), 0);
    if (secret.is_discarded() || !secret.is_object()) return Fail(corrupt("invalid key record"));
    auto mk = Base64Decode(secret.at("masterKey").get<std::string>());
    if (!mk || mk->size() != kKeySize) return Fail(corrupt("invalid master key"));
    Key master{};
    std::copy(mk->begin(), mk->end(), master.begin());
    std::fill(mk->begin(), mk->end(), 0);
    const json& p = secret.at("params");
    f.params.dataPackSize = p.at("dataPackSize").get<uint32_t>();
    f.params.metadataPackSize = p.at("metadataPackSize").get<uint32_t>();
    f.params.compressionLevel = p.at("compressionLevel").get<int>();
    if (auto st = checkParams(f.params); !st) return Fail(Wrap(ErrCorruptFormat, st.error().Message()));
    f.keys = std::make_shared<const KeySet>(master);
    std::fill(master.begin(), master.end(), 0);
    return f;
  } catch (const json::exception& e) {
    return Fail(corrupt(e.what()));
  }
}

Result<bool> FormatExists(const Context& ctx, BlobStorage& storage) {
  return BlobExists(ctx, storage, BlobID(kFormatBlobID));
}

Result<Format> CreateFormat(const Context& ctx, BlobStorage& storage, std::string_view passphrase,
                            const FormatOptions& opts) {
  // Spares the scrypt work when a repository is already there. It can't exclude a second creator
  // arriving before the write; doNotRecreate below does that.
  TAVIK_ASSIGN(bool exists, FormatExists(ctx, storage));
  if (exists) return Fail(ErrRepositoryExists);
  Format f;
  f.params = opts.params;
  f.repositoryID = RandomBytes(16);
  Key master{};
  FillRandom(master);
  f.keys = std::make_shared<const KeySet>(master);
  std::fill(master.begin(), master.end(), 0);
  TAVIK_ASSIGN(Bytes blob, EncodeFormatBlob(f, passphrase, opts));
  PutOptions po;
  po.doNotRecreate = true;
  auto st = storage.PutBlob(ctx, BlobID(kFormatBlobID), blob, po);
  if (!st) {
    if (st.error().Is(ErrBlobAlreadyExists)) return Fail(ErrRepositoryExists);
    return Fail(Wrap(st.error(), "write format blob"));
  }
  return f;
}

Result<Format> OpenFormat(const Context& ctx, BlobStorage& storage, std::string_view passphrase) {
  Bytes blob;
  auto st = storage.GetBlob(ctx, BlobID(kFormatBlobID), 0, -1, blob);
  if (!st) {
    if (st.error().Is(ErrBlobNotFound)) return Fail(ErrRepositoryNotFound);
    return Fail(Wrap(st.error(), "read format blob"));
  }
  return DecodeFormatBlob(blob, passphrase);
}

Status ChangePassphrase(const Context& ctx, BlobStorage& storage, std::string_view oldPassphrase,
                        std::string_view newPassphrase, const FormatOptions& opts) {
  // f carries the stored pack parameters into the new blob, so opts.params has no effect here and
  // only the scrypt settings of opts count. A wrong old passphrase ends the call before anything
  // is written.
  TAVIK_ASSIGN(Format f, OpenFormat(ctx, storage, oldPassphrase));
  TAVIK_ASSIGN(Bytes blob, EncodeFormatBlob(f, newPassphrase, opts));
  // Without doNotRecreate, the put replaces the existing blob.
  TAVIK_TRY_WRAP(storage.PutBlob(ctx, BlobID(kFormatBlobID), blob), "write format blob");
  return Ok();
}

}  // namespace tavik::repo
