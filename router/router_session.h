#pragma once
// Who the application speaks to the router as: the base address, the signed-in user and the
// per-login secret. Bound at sign-in and cleared at sign-out by the window, and handed to the
// controllers that sign requests, so that no other code reads the secret.
#include <optional>
#include <string>

namespace quenor::router {

struct RouterSession {
    std::string base_url;
    std::string user_id;
    std::optional<std::string> secret; // none while nobody is signed in
};

} // namespace quenor::router
