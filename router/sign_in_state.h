#pragma once
// The one place that holds who the application speaks to the router as. Sign-in, sign-out and
// the refresh of the router settings write it; every controller that signs a request reads it
// here at the moment it makes the request, so a sign-out mid-job shows at the next call, and
// nothing that reads the value can change it.
#include "router/router_session.h"

#include <QObject>

#include <optional>
#include <string>

namespace quenor::router {

class SignInState : public QObject {
    Q_OBJECT
  public:
    explicit SignInState(QObject* parent = nullptr) : QObject(parent) {}

    const RouterSession& session() const { return session_; }
    const std::string& user_id() const { return session_.user_id; }
    const std::optional<std::string>& secret_key() const { return session_.secret; }
    const std::string& router_base_url() const { return session_.base_url; }

    // Each announces `changed` when the value differs afterwards.
    void sign_in(const std::string& user_id, const std::optional<std::string>& secret_key);
    // Back to the anonymous user without a secret; the base address stays.
    void sign_out();
    void set_router_base_url(const std::string& base_url);

  signals:
    void changed(const quenor::router::RouterSession& session);

  private:
    void replace(RouterSession next);

    RouterSession session_;
};

} // namespace quenor::router
