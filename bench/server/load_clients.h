/*
 * Drives a router over HTTP from one thread per simulated user and adds up what came back. Each
 * thread registers and logs in once, signs its posts with the secret from the login, and polls one
 * job to its result before it posts the next, so at most one job per client is open at a time. The
 * threads share atomic counters and one mutex-guarded list of poll times; after the join these
 * become a LoadFigures, sorted so that its percentiles can be read.
 */
#pragma once
// The load both router benchmarks put on the router: CLIENTS users, each signing up, signing in
// and posting jobs of three selections (nine tiles in sentence mode), each job polled until its
// result arrives. Every request goes to the address base() gives at that moment, so a stand-in
// balancer can spread one job's requests over several processes.
#include "core/json_forms.h"
#include "router/http_client.h"
#include "router/signing.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quenor::bench {

struct LoadFigures {
    long long submitted = 0, done = 0, charged = 0, payload_tiles = 0;
    int errors = 0;
    std::vector<double> poll_ms; // sorted

    // Takes the element at index p times the size, rounded down and capped at the last one: with
    // 200 polls, 0.5 gives index 100 and 1.0 gives 199 rather than 200. Valid only once poll_ms is
    // sorted.
    double percentile(double p) const {
        return poll_ms.empty()
                   ? 0.0
                   : poll_ms[std::min(poll_ms.size() - 1, static_cast<std::size_t>(p * poll_ms.size()))];
    }
};

inline std::string load_user(int client) {
    return "load_user_" + std::to_string(client);
}

// base is called from all client threads at once, so it must bear concurrent calls. The deadline
// is checked before each job and each poll, not during a request, so the call can return somewhat
// later.
inline LoadFigures run_load_clients(int clients, int jobs_per_client,
                                    std::chrono::steady_clock::time_point deadline,
                                    const std::function<std::string()>& base) {
    using Clock = std::chrono::steady_clock;
    std::mutex m;
    LoadFigures f;
    std::atomic<int> errors{0};
    std::atomic<long long> submitted{0}, done{0}, charged{0}, payload_tiles{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            // An exception that left the thread function would end the whole process; caught here,
            // it costs one error and this client's remaining jobs.
            try {
                const std::string name = load_user(c);
                const std::string creds = Json{{"username", name}, {"password", "Passw0rdX"}}.dump();
                http::post_json(base() + "/auth/register", creds, 10000);
                const Json login = *http::post_json(base() + "/auth/login", creds, 10000).json();
                const std::string secret = login["hmac_secret"];
                for (int j = 0; j < jobs_per_client && Clock::now() < deadline; ++j) {
                    Json sels = Json::array();
                    for (int s = 0; s < 3; ++s)
                        sels.push_back(
                            Json{{"text", "Client " + std::to_string(c) + " job " + std::to_string(j) +
                                              ". A wonderful result! But we must utilize it."},
                                 {"url", nullptr},
                                 {"token_count", 20 + s}});
                    // This one string goes into both the token and the request, so what is signed
                    // and what is sent cannot differ.
                    const std::string body =
                        json::canonical(Json{{"user_id", name},
                                             {"selections", sels},
                                             {"params", {{"segmentation_mode", "sentence"}}}});
                    router::TokenRequest t{"POST", "/route", std::nullopt, body, 60};
                    http::Request post{"POST",
                                       base() + "/route",
                                       {{"Content-Type", "application/json"},
                                        {"X-Qnr-User", name},
                                        {"X-Qnr-Auth", "QNR1 " + router::generate_auth_token(t, secret)}},
                                       body,
                                       10000};
                    const auto accepted = http::perform(post);
                    // Refused posts are counted here as well and add an error below; charged grows
                    // only for accepted ones, finished or not.
                    ++submitted;
                    if (accepted.status != 202) {
                        ++errors;
                        continue;
                    }
                    const Json a = *accepted.json();
                    const std::string sid = a["session_id"];
                    charged += a["cost_cents"].get<long long>();
                    while (Clock::now() < deadline) {
                        const auto p0 = Clock::now();
                        const auto r = http::get(base() + "/result/" + sid, 10000, {{"X-Qnr-User", name}});
                        const double ms =
                            std::chrono::duration<double, std::milli>(Clock::now() - p0).count();
                        {
                            std::lock_guard lock(m);
                            f.poll_ms.push_back(ms);
                        }
                        // Any other status means another try after the pause, until the deadline;
                        // a job cut off there leaves done behind submitted without adding an
                        // error.
                        if (r.status == 200) {
                            ++done;
                            payload_tiles += static_cast<long long>(r.json()->at("selections").size());
                            break;
                        }
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    }
                }
            } catch (const std::exception& e) {
                std::fprintf(stderr, "client %d: %s\n", c, e.what());
                ++errors;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    f.submitted = submitted;
    f.done = done;
    f.charged = charged;
    f.payload_tiles = payload_tiles;
    f.errors = errors;
    std::sort(f.poll_ms.begin(), f.poll_ms.end());
    return f;
}

} // namespace quenor::bench
