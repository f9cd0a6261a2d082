/*
 * Holds one router session; signing in, signing out and changing the base address each build a
 * full new session and pass it to replace.
 */
#include "router/sign_in_state.h"

#include <utility>

namespace quenor::router {

void SignInState::sign_in(const std::string& user_id, const std::optional<std::string>& secret_key) {
    replace({session_.base_url, user_id, secret_key});
}

void SignInState::sign_out() {
    replace({session_.base_url, "anon", std::nullopt});
}

void SignInState::set_router_base_url(const std::string& base_url) {
    replace({base_url, session_.user_id, session_.secret});
}

void SignInState::replace(RouterSession next) {
    // Equal values emit nothing. Otherwise the session is stored before the signal, so receivers
    // find the new state in place.
    if (next.base_url == session_.base_url && next.user_id == session_.user_id &&
        next.secret == session_.secret)
        return;
    session_ = std::move(next);
    emit changed(session_);
}

} // namespace quenor::router
