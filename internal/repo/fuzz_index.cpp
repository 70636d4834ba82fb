// Decoding of index blobs: arbitrary bytes (refused by the header check or
// authentication), and arbitrary plaintext sealed with the key behind a valid
// header (reaching the parser).
#include <cstdint>

#include "repo/index.h"

using namespace tavik;
using namespace tavik::repo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const KeySet keys(Key{1, 2, 3});
  static const Bytes repo(16, 9);
  std::span<const uint8_t> in(data, size);
  (void)DecodeIndexBlob(keys, repo, "i00", in);
  // A valid header, then the fuzzer's plaintext sealed as an index body.
  Bytes blob = BlobHeader("TVKI", repo);
  Bytes aad(std::string_view("i00").begin(), std::string_view("i00").end());
  aad.insert(aad.end(), blob.begin(), blob.end());
  size_t at = blob.size();
  blob.resize(at + size + kSealOverhead);
  Seal(keys.blobKey, aad, in, blob.data() + at);
  auto r = DecodeIndexBlob(keys, repo, "i00", blob);
  if (r) {
    // What decodes must encode and decode to the same.
    Bytes again = EncodeIndexBlob(keys, repo, "i01", *r);
    auto r2 = DecodeIndexBlob(keys, repo, "i01", again);
    if (!r2 || r2->packs.size() != r->packs.size() || r2->superseded != r->superseded) __builtin_trap();
  }
  return 0;
}
