// The sign-in routes' operations, answered by the agent's coordinator account.
#include "api/api.h"
#include "core/agent.h"

namespace tavik::api {
namespace {

// Adapts a shared core::Agent to the AccountLogin interface. StartLogin and PollLogin rebuild the
// agent's answer as the API's own types, moving the strings across; the password, sign-up, reset
// and unlock calls hand back the agent's Status as it is. Nothing is cached or checked here.
// AgentLogin is the way to get one, since the class is local to its source file.
class agentLogin final : public AccountLogin {
 public:
  explicit agentLogin(std::shared_ptr<core::Agent> agent) : agent_(std::move(agent)) {}

  Result<LoginStart> StartLogin(const Context& ctx) override {
    TAVIK_ASSIGN(auto st, agent_->StartLogin(ctx));
    return LoginStart{.loginID = std::move(st.loginID),
                      .code = std::move(st.code),
                      .url = std::move(st.url),
                      .expiresAt = st.expiresAt,
                      .needsCode = st.needsCode};
  }
  Result<Poll> PollLogin(const Context& ctx, std::string_view loginID) override {
    TAVIK_ASSIGN(auto p, agent_->PollLogin(ctx, loginID));
    return Poll{.status = std::move(p.status), .email = std::move(p.email)};
  }
  Status PasswordLogin(const Context& ctx, std::string_view email, std::string_view password) override {
    return agent_->PasswordLogin(ctx, email, password);
  }
  Status SignUp(const Context& ctx, std::string_view email, std::string_view password) override {
    return agent_->SignUp(ctx, email, password);
  }
  Status ForgotPassword(const Context& ctx, std::string_view email) override {
    return agent_->ForgotPassword(ctx, email);
  }
  Status Unlock(const Context& ctx, std::string_view passphrase) override {
    return agent_->Unlock(ctx, passphrase);
  }

 private:
  // Shared ownership keeps the agent alive as long as this adapter. It must not be null: the
  // methods dereference it without a check.
  const std::shared_ptr<core::Agent> agent_;
};

}  // namespace

std::shared_ptr<AccountLogin> AgentLogin(std::shared_ptr<core::Agent> agent) {
  return std::make_shared<agentLogin>(std::move(agent));
}

}  // namespace tavik::api
