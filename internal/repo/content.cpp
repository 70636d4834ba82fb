#include "repo/content.h"

#include "base/format.h"
#include "repo/crypto.h"

namespace tavik::repo {

const Error ErrContentNotFound = Error::Sentinel("content not found");
const Error ErrCorruptContent = Error::Sentinel("corrupt content");
const Error ErrCorruptIndex = Error::Sentinel("corrupt index blob");
const Error ErrCorruptPack = Error::Sentinel("corrupt pack");
const Error ErrCorruptManifest = Error::Sentinel("corrupt manifest");
const Error ErrManifestNotFound = Error::Sentinel("manifest not found");
const Error ErrReadOnly = Error::Sentinel("repository is open read-only");
const Error ErrClosed = Error::Sentinel("content manager is closed");

std::string ContentID::String() const { return HexEncode(b_); }

Result<ContentID> ContentID::Parse(std::string_view hex) {
  if (hex.size() != 2 * kSize) return Fail(Errorf("invalid content ID {}", Quote(hex)));
  auto b = HexDecode(hex);
  if (!b) return Fail(Errorf("invalid content ID {}", Quote(hex)));
  ContentID id;
  std::copy(b->begin(), b->end(), id.b_.begin());
  return id;
}

ContentID ContentID::FromBytes(std::span<const uint8_t, kSize> b) {
  ContentID id;
  std::copy(b.begin(), b.end(), id.b_.begin());
  return id;
}

bool ContentID::IsZero() const {
  for (auto c : b_) {
    if (c) return false;
  }
  return true;
}

struct ContentManager::Impl {};

ContentManager::ContentManager(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ContentManager::~ContentManager() = default;

Result<std::unique_ptr<ContentManager>> ContentManager::Open(const Context&, std::shared_ptr<BlobStorage>,
                                                             const Format&, ContentOptions) {
  return Fail("content manager: not built yet");
}

}  // namespace tavik::repo
