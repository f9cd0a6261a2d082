#pragma once
// What keeps one client from starving the others: the count of connections per client address and in
// all (with the choice of whom to let go when an address is at its cap), the client address behind a
// trusted proxy, and the limits on failed sign-ins and on registrations.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quenor::server {

using GuardClock = std::chrono::steady_clock;

// Connection accounting of the HTTP server. Used on its I/O thread only: no locking.
class ConnectionGuard {
  public:
    using Id = std::uint64_t;
    // Reading: a request is arriving (since: its first byte, or the accept). Idle: a kept-alive
    // connection between requests. Busy: a complete request is being answered.
    enum class Phase { Reading, Idle, Busy };

    struct Limits {
        int per_address = 0;
        int total = 0;
        // A request that has been arriving at least this long may be let go to make room for a
        // newcomer from its address; a burst of fresh connections is refused instead.
        std::chrono::milliseconds evictable_after{0};
    };

    struct Decision {
        int refusal = 0;         // 0: admit; 429 or 503: refuse the newcomer
        std::optional<Id> evict; // admit once this connection is closed
    };

    explicit ConnectionGuard(Limits limits);

    // Whether a new connection from address may be served. exempt: a trusted proxy's connection,
    // which carries many clients and counts only towards the total.
    Decision decide(const std::string& address, bool exempt, GuardClock::time_point now) const;
    void add(Id id, const std::string& address, bool exempt, GuardClock::time_point now);
    void set_phase(Id id, Phase phase, GuardClock::time_point now);
    void remove(Id id);

    std::size_t total() const { return connections_.size(); }
    std::size_t count(const std::string& address) const;

  private:
    struct Entry {
        std::string address;
        bool exempt = false;
        Phase phase = Phase::Reading;
        GuardClock::time_point since;
    };
    // Of ids, the one to let go: an idle kept-alive connection first (its client reconnects at no
    // cost), else the request that has been arriving longest, if long enough.
    std::optional<Id> victim(const std::set<Id>& ids, GuardClock::time_point now) const;

    Limits limits_;
    std::map<Id, Entry> connections_;
    std::map<std::string, std::set<Id>> by_address_;
};

// The client address of a connection: the peer's, or, when the peer is a trusted proxy, the right-most
// address of X-Forwarded-For that is not itself a trusted proxy (the left-most entries are whatever the
// client chose to send).
std::string client_address(const std::string& peer, const std::string& forwarded_for,
                           const std::vector<std::string>& trusted_proxies);
// An address as the router compares it: IPv4-mapped IPv6 as plain IPv4, IPv6 in its short form.
std::string normal_address(const std::string& address);

// At most `limit` events per key within `window`; thread-safe. A limit of 0 lets everything through.
class WindowLimiter {
  public:
    WindowLimiter(int limit, std::chrono::seconds window);
    // Seconds until the key may act again; nullopt when it may now.
    std::optional<long long> blocked_for(const std::string& key, GuardClock::time_point now);
    void record(const std::string& key, GuardClock::time_point now);
    // Counts the event when the key is not over its limit: one step for "check, then act".
    std::optional<long long> take(const std::string& key, GuardClock::time_point now);

  private:
    void forget_old(GuardClock::time_point now);
    std::optional<long long> blocked_locked(const std::string& key, GuardClock::time_point now);
    void record_locked(const std::string& key, GuardClock::time_point now);
    int limit_;
    std::chrono::seconds window_;
    std::mutex mutex_;
    std::map<std::string, std::deque<GuardClock::time_point>> events_;
    GuardClock::time_point last_sweep_{};
};

} // namespace quenor::server
