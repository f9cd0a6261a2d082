/*
 * Decides which connections to admit, which client stands behind a connection, and how often a key
 * may act. ConnectionGuard keeps each connection by id and the ids of non-exempt ones by address.
 * decide() changes neither map, so its caller closes and removes the evicted connection and adds
 * the newcomer. client_address() walks the forwarded list from the right in the form
 * normal_address() gives. WindowLimiter keeps the recent event times of each key under one mutex,
 * and the methods ending in _locked expect that mutex to be held.
 */
#include "server/request_guard.h"

#include "core/text_util.h"

#include <arpa/inet.h>

#include <algorithm>

namespace quenor::server {

ConnectionGuard::ConnectionGuard(Limits limits) : limits_(limits) {}

std::size_t ConnectionGuard::count(const std::string& address) const {
    const auto found = by_address_.find(address);
    return found == by_address_.end() ? 0 : found->second.size();
}

std::optional<ConnectionGuard::Id> ConnectionGuard::victim(const std::set<Id>& ids,
                                                           GuardClock::time_point now) const {
    std::optional<Id> idle, reading;
    GuardClock::time_point idle_since = GuardClock::time_point::max();
    // The bound starts at the latest moment that is old enough and then moves back to the oldest
    // found. With evictable_after 5 s and requests begun 3, 7 and 9 s ago, the first never
    // qualifies and the one of 9 s ago is chosen.
    GuardClock::time_point reading_since = now - limits_.evictable_after;
    for (const Id id : ids) {
        const Entry& e = connections_.at(id);
        if (e.phase == Phase::Idle && e.since < idle_since) {
            idle = id;
            idle_since = e.since;
        } else if (e.phase == Phase::Reading && e.since <= reading_since) {
            reading = id;
            reading_since = e.since;
        }
    }
    return idle ? idle : reading;
}

ConnectionGuard::Decision ConnectionGuard::decide(const std::string& address, bool exempt,
                                                  GuardClock::time_point now) const {
    Decision d;
    if (!exempt && limits_.per_address > 0 &&
        count(address) >= static_cast<std::size_t>(limits_.per_address)) {
        // The lookup by at() cannot fail, because a count of at least one means that the address
        // has an entry.
        d.evict = victim(by_address_.at(address), now);
        if (!d.evict)
            d.refusal = 429;
        // The total is not looked at here, since closing the evicted connection frees the place
        // the newcomer takes.
        return d;
    }
    if (limits_.total > 0 && connections_.size() >= static_cast<std::size_t>(limits_.total)) {
        // Only idle connections are candidates at the total cap, so a newcomer never cuts off
        // another client's arriving request.
        std::set<Id> idle;
        for (const auto& [id, e] : connections_)
            if (e.phase == Phase::Idle)
                idle.insert(id);
        d.evict = victim(idle, now);
        if (!d.evict)
            d.refusal = 503;
    }
    return d;
}

void ConnectionGuard::add(Id id, const std::string& address, bool exempt, GuardClock::time_point now) {
    // A new connection counts as reading from its accept, so one that sends nothing still ages
    // towards eviction.
    connections_[id] = Entry{address, exempt, Phase::Reading, now};
    if (!exempt)
        by_address_[address].insert(id);
}

void ConnectionGuard::set_phase(Id id, Phase phase, GuardClock::time_point now) {
    const auto found = connections_.find(id);
    if (found == connections_.end())
        return;
    found->second.phase = phase;
    // The clock restarts at each call, so a connection's age is the time since its last phase
    // change, not since its accept.
    found->second.since = now;
}

void ConnectionGuard::remove(Id id) {
    const auto found = connections_.find(id);
    if (found == connections_.end())
        return;
    if (!found->second.exempt) {
        auto& ids = by_address_[found->second.address];
        ids.erase(id);
        // Emptied sets are dropped so the map does not grow with each address ever seen. This
        // comes before the entry is erased, as the address is read from it.
        if (ids.empty())
            by_address_.erase(found->second.address);
    }
    connections_.erase(found);
}

// Gives an empty string for text that is no address, which client_address() uses to end its walk.
// Brackets around an IPv6 address are taken off first.
std::string normal_address(const std::string& address) {
    std::string text = trim(address);
    if (text.size() > 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    unsigned char raw[sizeof(in6_addr)];
    char out[INET6_ADDRSTRLEN] = {};
    if (inet_pton(AF_INET, text.c_str(), raw) == 1)
        return inet_ntop(AF_INET, raw, out, sizeof out) ? out : text;
    if (inet_pton(AF_INET6, text.c_str(), raw) == 1) {
        const auto* a = reinterpret_cast<const in6_addr*>(raw);
        // An IPv4-mapped address holds the IPv4 address in the last 4 of its 16 bytes, hence the
        // offset 12. Without this step one client could be counted under two spellings.
        if (IN6_IS_ADDR_V4MAPPED(a))
            return inet_ntop(AF_INET, raw + 12, out, sizeof out) ? out : text;
        return inet_ntop(AF_INET6, raw, out, sizeof out) ? out : text;
    }
    return {};
}

std::string client_address(const std::string& peer, const std::string& forwarded_for,
                           const std::vector<std::string>& trusted_proxies) {
    // The comparison is by exact text, so the trusted list has to hold addresses in the form
    // normal_address() gives.
    auto trusted = [&](const std::string& a) {
        return std::find(trusted_proxies.begin(), trusted_proxies.end(), a) != trusted_proxies.end();
    };
    if (!trusted(peer))
        return peer;
    std::string candidate = peer;
    std::size_t end = forwarded_for.size();
    // For "A, B, Q" with Q trusted, Q is passed over and B is returned without A being read. If
    // every hop is trusted, the left-most is returned.
    while (end > 0) {
        const std::size_t comma = forwarded_for.rfind(',', end - 1);
        const std::size_t start = comma == std::string::npos ? 0 : comma + 1;
        const std::string hop = normal_address(forwarded_for.substr(start, end - start));
        // An entry that is no address at all ends the chain: what lies left of it is unreliable.
        if (hop.empty())
            break;
        candidate = hop;
        if (!trusted(hop))
            break;
        if (comma == std::string::npos)
            break;
        end = comma;
    }
    return candidate;
}

WindowLimiter::WindowLimiter(int limit, std::chrono::seconds window) : limit_(limit), window_(window) {}

void WindowLimiter::forget_old(GuardClock::time_point now) {
    // Keys of clients long gone would otherwise stay for ever; one pass per window is enough.
    if (now - last_sweep_ < window_)
        return;
    last_sweep_ = now;
    for (auto it = events_.begin(); it != events_.end();) {
        auto& times = it->second;
        while (!times.empty() && now - times.front() >= window_)
            times.pop_front();
        it = times.empty() ? events_.erase(it) : std::next(it);
    }
}

std::optional<long long> WindowLimiter::blocked_for(const std::string& key, GuardClock::time_point now) {
    if (limit_ <= 0)
        return std::nullopt;
    std::lock_guard lock(mutex_);
    return blocked_locked(key, now);
}

std::optional<long long> WindowLimiter::blocked_locked(const std::string& key, GuardClock::time_point now) {
    // The sweep can erase keys, so it has to run before the lookup.
    forget_old(now);
    const auto found = events_.find(key);
    if (found == events_.end())
        return std::nullopt;
    auto& times = found->second;
    // The sweep runs at most once per window, so this key may still hold expired times.
    while (!times.empty() && now - times.front() >= window_)
        times.pop_front();
    if (times.size() < static_cast<std::size_t>(limit_))
        return std::nullopt;
    // The key is free once fewer than `limit` events remain, which is when this one expires. With
    // limit 3, a window of 60 s and events at 0, 10 and 20 s, a call at 25 s gives 0 + 60 - 25 =
    // 35 s.
    const auto wait = times[times.size() - static_cast<std::size_t>(limit_)] + window_ - now;
    // Rounded up, so a client that waits the given seconds does not come back too early.
    return std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(wait).count());
}

void WindowLimiter::record(const std::string& key, GuardClock::time_point now) {
    if (limit_ <= 0)
        return;
    std::lock_guard lock(mutex_);
    record_locked(key, now);
}

// An event is stored even when the key is blocked, which prolongs the block. With limit 3 and
// events at 0, 10 and 20 s, one more at 25 s pushes out the first, and the key waits for the one
// at 10 s to expire.
void WindowLimiter::record_locked(const std::string& key, GuardClock::time_point now) {
    auto& times = events_[key];
    times.push_back(now);
    // Only the newest `limit` events decide anything.
    while (times.size() > static_cast<std::size_t>(limit_))
        times.pop_front();
}

std::optional<long long> WindowLimiter::take(const std::string& key, GuardClock::time_point now) {
    if (limit_ <= 0)
        return std::nullopt;
    std::lock_guard lock(mutex_);
    // Check and record happen under one lock, so two threads cannot both take the last place. A
    // refused attempt is not counted.
    if (const auto wait = blocked_locked(key, now))
        return wait;
    record_locked(key, now);
    return std::nullopt;
}

} // namespace quenor::server
