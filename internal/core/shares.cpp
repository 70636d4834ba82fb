// The shared folders' part of the agent: the daily synchronisation tick and
// the folders offered to members through the peer router. Until the shared
// folders are managed here, the tick does nothing and the provider offers no
// folder to anyone (the share routes answer that no shared folder exists).
#include "core/agent.h"
#include "share/http.h"

namespace tavik::core {
namespace {

class noShares final : public share::Provider {
 public:
  std::shared_ptr<share::Folder> Folder(const Context&, std::string_view, std::string_view) override {
    return nullptr;
  }
  std::vector<share::Offer> Offers(const Context&, std::string_view) override { return {}; }
};

}  // namespace

void Agent::shareTick(const Context&) {}

std::shared_ptr<share::Provider> Agent::shareProvider() { return std::make_shared<noShares>(); }

}  // namespace tavik::core
