// Router port mapping (placeholder until the UPnP and NAT-PMP clients land).
#include "p2p/node_impl.h"

namespace tavik::p2p {

struct Node::Impl::PortMapper {};

void Node::Impl::startPortMapping() {}
void Node::Impl::stopPortMapping() {}
std::vector<Multiaddr> Node::Impl::mappedAddrs() const { return {}; }
std::vector<Multiaddr> Node::MappedAddrs() const { return impl_->mappedAddrs(); }

}  // namespace tavik::p2p
