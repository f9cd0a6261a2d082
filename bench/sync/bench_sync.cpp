// A user's history of 10,000 records of five samples, synced through a router running here over its
// SQLite file on 127.0.0.1:
//   1. a new machine's first sync, from start() until the store it shows is saved, in a process of
//      its own so that its resident growth is the sync's alone and not the router's;
//   2. one machine's new result until another machine of the same account shows it;
//   3. the router's answer to a pull of one new change, over HTTP and in its store alone.
// Each figure is printed beside its aim. Every wait is bounded, so the run always ends.
#include "core/json_forms.h"
#include "results/stored_results.h"
#include "router/http_client.h"
#include "router/router_base.h"
#include "router/router_session.h"
#include "router/signing.h"
#include "server/database.h"
#include "server/router_service.h"
#include "server/storage.h"
#include "sync/history_change.h"
#include "sync/history_replica.h"
#include "sync/history_sync.h"
#include "sync/store_mirror.h"
#include "tests/support/event_loop.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QThread>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace quenor;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int RECORDS = 10'000;
constexpr int SAMPLES = 5;
// The router takes at most this many changes in one push.
constexpr int SEED_BATCH = 500;
constexpr int HTTP_TIMEOUT_MS = 30'000;
constexpr long long TOKEN_TTL_SECONDS = 60;
constexpr const char* PASSWORD = "Str0ngPassword!";

constexpr double FIRST_SYNC_AIM_S = 10.0;
constexpr int FIRST_SYNC_LIMIT_MS = 90'000;
constexpr double ONE_CHANGE_AIM_MS = 1000.0;
constexpr int CHANGE_TRIES = 20;
constexpr int TRY_LIMIT_MS = 40'000;
// No try starts once this much of the run has gone on tries: while machines learn of news only
// from their 30 s look, that leaves time for about three.
constexpr auto TRIES_BUDGET = std::chrono::seconds(75);
constexpr int MACHINES_READY_LIMIT_MS = 60'000;
constexpr int REPLICA_SAVES = 3;
constexpr int PROBE_MS = 5;
constexpr double PULL_AIM_MS = 5.0;
constexpr int PULLS = 500;
// The page size the application asks for.
constexpr int PULL_PAGE = 1000;

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// A field of /proc/self/status in kilobytes ("VmRSS:" now, "VmHWM:" the peak so far).
long status_kb(const char* field) {
    long kb = -1;
    if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::strncmp(line, field, std::strlen(field)) == 0)
                kb = std::atol(line + std::strlen(field));
        std::fclose(f);
    }
    return kb;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void report(const char* what, double value, double aim, const char* unit) {
    std::printf("%-58s %10.3f %-3s aim %-8g ratio %.2f\n", what, value, unit, aim,
                aim > 0 ? value / aim : 0.0);
    std::fflush(stdout);
}

std::string record_key(int day, int n) {
    char key[40];
    std::snprintf(key, sizeof key, "2026-%02d-%02d %02d:%02d:%02d.%06d", 1 + day / 28, 1 + day % 28,
                  n / 3600 % 24, n / 60 % 60, n % 60, n % 1'000'000);
    return key;
}

// One sample as the window stores it: the selection's text, where it came from, its tile (a
// reference only: tiles are fetched when shown, never carried by a sync) and the router's metadata.
Json sample(int record, int s) {
    char tile[80];
    std::snprintf(tile, sizeof tile, "qnr_tiles/2026-03-14_19-15-02.%06d_%d_%016x.qnr", record % 1'000'000, s,
                  static_cast<unsigned>(record * 7919 + s));
    return Json{
        {"text", "Selection " + std::to_string(s) + " of result " + std::to_string(record) +
                     ": the quick brown fox jumps over the lazy dog, caf\xC3\xA9 \xE2\x80\x94 "
                     "\"quoted\" text with a line\nbreak and a few more words to fill the entry."},
        {"qnr_path", tile},
        {"png_path", ""},
        {"url", "https://example.com/articles/" + std::to_string(record) + "?section=" + std::to_string(s)},
        {"token_count", 24 + s},
        {"metadata",
         {{"segment_id", s},
          {"segmentation_mode", "sentence"},
          {"scores", {0.25, 0.5, 0.75}},
          {"manifest", {{"rows", 3}, {"cols", 4}, {"tile_px", 256}}}}}};
}

Json record(int n) {
    Json selections = Json::array();
    for (int s = 0; s < SAMPLES; ++s)
        selections.push_back(sample(n, s));
    return Json{{"selections", std::move(selections)}};
}

sync::Change add(const std::string& key, Json rec) {
    sync::Change c;
    c.id = sync::new_change_id();
    c.kind = sync::ChangeKind::Add;
    c.key = key;
    c.record = std::move(rec);
    return c;
}

http::Request signed_request(const router::RouterSession& s, const std::string& path, const Json& body) {
    http::Request r =
        http::json_post_request(s.base_url + path, body.dump(), HTTP_TIMEOUT_MS, {{"X-Qnr-User", s.user_id}});
    router::sign_request(r, router::url_path(r.url), TOKEN_TTL_SECONDS, s.secret);
    return r;
}

std::optional<router::RouterSession> sign_up(const std::string& base, const std::string& name) {
    const std::string creds = Json{{"username", name}, {"password", PASSWORD}}.dump();
    if (http::post_json(base + "/auth/register", creds, HTTP_TIMEOUT_MS).status != 201)
        return std::nullopt;
    const http::Response login = http::post_json(base + "/auth/login", creds, HTTP_TIMEOUT_MS);
    if (login.status != 200)
        return std::nullopt;
    const Json j = Json::parse(login.body);
    return router::RouterSession{base, j.at("user_id").get<std::string>(),
                                 j.at("hmac_secret").get<std::string>()};
}

// Fills the account through the route every machine uses; not timed.
bool seed(const router::RouterSession& s) {
    for (int first = 0; first < RECORDS; first += SEED_BATCH) {
        Json changes = Json::array();
        for (int n = first; n < std::min(RECORDS, first + SEED_BATCH); ++n)
            changes.push_back(sync::change_to_json(add(record_key(0, n), record(n))));
        const http::Response r =
            http::perform(signed_request(s, "/history/push", Json{{"changes", changes}}));
        if (r.status != 200) {
            std::fprintf(stderr, "seed push: HTTP %ld %s\n", r.status, r.body.substr(0, 200).c_str());
            return false;
        }
    }
    return true;
}

// A machine as the window runs one: the store it shows, and its sync controller, whose pulls are
// carried into the store as they come.
struct Machine {
    results::StoredResults stored;
    sync::HistorySync sync;
    int rounds = 0;
    std::string failure;
    std::optional<Clock::time_point> first_pulled, last_pulled;
    double mirror_ms = 0;                                   // the last pull's
    long rss_at_first_pull = 0, rss_after_first_mirror = 0; // kB
    std::function<void()> after_mirror;

    explicit Machine(const std::string& folder) : stored(folder), sync(folder) {
        stored.load();
        stored.take_loaded();
        QObject::connect(&sync, &sync::HistorySync::pulled, [this](const sync::PullOutcome& outcome) {
            const auto t0 = Clock::now();
            const bool first = !first_pulled;
            if (first) {
                first_pulled = t0;
                rss_at_first_pull = status_kb("VmRSS:");
            }
            last_pulled = t0;
            sync::mirror_outcome(sync.replica().shown(), outcome, stored.store());
            mirror_ms = ms_between(t0, Clock::now());
            if (first)
                rss_after_first_mirror = status_kb("VmRSS:");
            if (after_mirror)
                after_mirror();
        });
        QObject::connect(&sync, &sync::HistorySync::synced, [this] { ++rounds; });
        QObject::connect(&sync, &sync::HistorySync::failed,
                         [this](const QString& why) { failure = why.toStdString(); });
    }
};

struct FirstSync {
    double ms = 0, pulled_ms = 0, mirror_ms = 0, save_ms = 0;
    long rss_before = 0, rss_pulled = 0, rss_mirrored = 0, rss_after = 0, peak = 0;
    unsigned long long store_bytes = 0, replica_bytes = 0;
    std::size_t records = 0, samples = 0;
};
constexpr const char* FIRST_SYNC_LINE = "first-sync %lf %lf %lf %lf %ld %ld %ld %ld %ld %llu %llu %zu %zu\n";

// Figure 1, in a process of its own: prints one FIRST_SYNC_LINE.
int first_sync(const std::string& folder, const router::RouterSession& session) {
    Machine m(folder);
    FirstSync f;
    bool saved = false;
    QObject::connect(&m.sync, &sync::HistorySync::synced, [&] {
        // The window saves once the round has carried every page into the store.
        if (saved)
            return;
        const auto t0 = Clock::now();
        saved = m.stored.save();
        f.save_ms = ms_between(t0, Clock::now());
    });
    f.rss_before = status_kb("VmRSS:");
    const auto t0 = Clock::now();
    m.sync.start(session);
    const bool done = testing::turn_until([&] { return saved; }, FIRST_SYNC_LIMIT_MS);
    f.ms = ms_between(t0, Clock::now());
    f.rss_after = status_kb("VmRSS:");
    f.peak = status_kb("VmHWM:");
    m.sync.stop();
    if (!done || !m.first_pulled) {
        std::fprintf(stderr, "first sync: not done in %d ms (%s)\n", FIRST_SYNC_LIMIT_MS, m.failure.c_str());
        return 1;
    }
    f.pulled_ms = ms_between(t0, *m.first_pulled);
    f.mirror_ms = m.mirror_ms;
    f.rss_pulled = m.rss_at_first_pull;
    f.rss_mirrored = m.rss_after_first_mirror;
    std::error_code ec;
    f.replica_bytes = fs::file_size(fs::path(folder) / sync::REPLICA_FILE_NAME, ec);
    f.store_bytes = fs::file_size(m.stored.path());
    f.records = m.stored.store().size();
    f.samples = m.stored.store().samples().size();
    std::printf(FIRST_SYNC_LINE, f.ms, f.pulled_ms, f.mirror_ms, f.save_ms, f.rss_before, f.rss_pulled,
                f.rss_mirrored, f.rss_after, f.peak, f.store_bytes, f.replica_bytes, f.records, f.samples);
    return 0;
}

// Runs figure 1 in a child (this program again) and reads its figures line.
bool run_first_sync(const std::string& folder, const router::RouterSession& s) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return false;
    self[n] = '\0';
    const std::string command = std::string("'") + self + "' --first-sync '" + folder + "' '" + s.base_url +
                                "' '" + s.user_id + "' '" + *s.secret + "'";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return false;
    FirstSync f;
    bool read = false;
    char line[512];
    while (std::fgets(line, sizeof line, pipe))
        if (std::sscanf(line, FIRST_SYNC_LINE, &f.ms, &f.pulled_ms, &f.mirror_ms, &f.save_ms, &f.rss_before,
                        &f.rss_pulled, &f.rss_mirrored, &f.rss_after, &f.peak, &f.store_bytes,
                        &f.replica_bytes, &f.records, &f.samples) == 13)
            read = true;
    if (pclose(pipe) != 0 || !read) {
        std::fprintf(stderr, "first sync: the child gave no figures\n");
        return false;
    }
    const double mb = 1024.0 * 1024.0;
    const double store_mb = static_cast<double>(f.store_bytes) / mb;
    const bool complete = f.records == RECORDS && f.samples == std::size_t{RECORDS} * SAMPLES;
    report("1. first sync to an empty machine, start to store saved", f.ms / 1000.0, FIRST_SYNC_AIM_S, "s");
    std::printf("   of which: record pages read, folded and replica saved %.2f s, mirror_outcome %.2f s, "
                "store save %.2f s\n",
                f.pulled_ms / 1000.0, f.mirror_ms / 1000.0, f.save_ms / 1000.0);
    report("   resident growth, peak (VmHWM - VmRSS before)", (f.peak - f.rss_before) / 1024.0, store_mb,
           "MB");
    std::printf(
        "   resident growth at the pulled signal (pages read and folded) %.1f MB, after mirror_outcome "
        "%.1f MB, after the save %.1f MB\n",
        (f.rss_pulled - f.rss_before) / 1024.0, (f.rss_mirrored - f.rss_before) / 1024.0,
        (f.rss_after - f.rss_before) / 1024.0);
    std::printf("   aim: the store file, %.1f MB; replica file (sync_state.json) %.1f MB; %zu records, "
                "%zu samples -> %s\n",
                store_mb, static_cast<double>(f.replica_bytes) / mb, f.records, f.samples,
                complete ? "COMPLETE" : "INCOMPLETE");
    return complete;
}

// Figure 2: machines a and b hold the whole history; a makes a result, b shows it. a runs on a thread
// of its own, as it would on a machine of its own: its replica saves must not hold up b's event loop.
bool one_change(const std::string& folder_a, const std::string& folder_b, const router::RouterSession& s,
                server::Storage& storage) {
    // Each machine writes its replica file whole before it pushes a change, and again before it shows
    // one pulled: that write's cost alone, on b's file before b starts.
    std::vector<double> replica_save_ms;
    {
        sync::HistoryReplica replica((fs::path(folder_b) / sync::REPLICA_FILE_NAME).string());
        replica.load();
        for (int i = 0; i < REPLICA_SAVES; ++i) {
            const auto t0 = Clock::now();
            replica.save();
            replica_save_ms.push_back(ms_between(t0, Clock::now()));
        }
    }
    QThread a_thread;
    a_thread.start();
    QObject on_a; // what runs on a's thread is queued to this
    on_a.moveToThread(&a_thread);
    const auto run_on_a = [&](std::function<void()> fn, Qt::ConnectionType type) {
        QMetaObject::invokeMethod(&on_a, std::move(fn), type);
    };
    std::unique_ptr<sync::HistorySync> a;
    std::atomic<int> a_rounds{0};
    std::atomic<double> a_record_ms{0};
    run_on_a(
        [&] {
            a = std::make_unique<sync::HistorySync>(folder_a);
            QObject::connect(a.get(), &sync::HistorySync::synced, [&] { ++a_rounds; });
            a->start(s);
        },
        Qt::BlockingQueuedConnection);
    Machine b(folder_b);
    b.sync.start(s);
    const bool ready =
        testing::turn_until([&] { return a_rounds > 0 && b.rounds > 0; }, MACHINES_READY_LIMIT_MS);

    std::string watched;
    std::optional<Clock::time_point> mirrored;
    b.after_mirror = [&] {
        if (!mirrored && !watched.empty() && b.stored.store().contains(watched)) {
            mirrored = Clock::now();
            // The window's save, after the figure (which ends at the mirror), without its console line.
            b.stored.store().save(b.stored.path());
        }
    };
    // When the router has logged a's change, read from its store beside the exchanges: it splits the
    // time into what a does (record_local, push) and what b does (learning of it, pull, fold, replica write).
    std::atomic<long long> logged_seq{storage.pull_history(s.user_id, 0, 1).last_seq};
    std::atomic<Clock::rep> logged_at{0};
    std::atomic<bool> probing{true};
    std::thread probe([&] {
        while (probing) {
            const long long seq = storage.pull_history(s.user_id, 0, 1).last_seq;
            if (seq != logged_seq) {
                logged_at = Clock::now().time_since_epoch().count();
                logged_seq = seq;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(PROBE_MS));
        }
    });
    std::vector<double> to_b_ms, record_local_ms, logged_ms, pulled_ms, mirror_ms;
    int timed_out = 0;
    const auto budget_end = Clock::now() + TRIES_BUDGET;
    for (int t = 0; ready && t < CHANGE_TRIES && Clock::now() < budget_end; ++t) {
        watched = record_key(200 + t, t);
        mirrored.reset();
        sync::Change change = add(watched, record(RECORDS + t));
        const int a_rounds_before = a_rounds;
        const auto t0 = Clock::now();
        run_on_a(
            [&, change] {
                const auto r0 = Clock::now();
                a->record_local(change);
                a_record_ms = ms_between(r0, Clock::now());
            },
            Qt::QueuedConnection);
        if (testing::turn_until([&] { return mirrored.has_value(); }, TRY_LIMIT_MS)) {
            to_b_ms.push_back(ms_between(t0, *mirrored));
            const Clock::time_point logged{Clock::duration(logged_at.load())};
            if (logged >= t0) // else the probe has not looked since; the split is left out
                logged_ms.push_back(ms_between(t0, logged));
            pulled_ms.push_back(ms_between(t0, *b.last_pulled));
            mirror_ms.push_back(b.mirror_ms);
        } else {
            ++timed_out;
        }
        record_local_ms.push_back(a_record_ms);
        // The next change starts on an idle machine a: one made while a still folds its own push back
        // would wait for that round, which is not on one change's way.
        testing::turn_until([&] { return a_rounds > a_rounds_before; }, TRY_LIMIT_MS);
    }
    probing = false;
    probe.join();
    run_on_a([&] { a.reset(); }, Qt::BlockingQueuedConnection);
    a_thread.quit();
    a_thread.wait();
    b.sync.stop();
    if (!ready) {
        std::fprintf(stderr, "one change: the machines did not sync (%s)\n", b.failure.c_str());
        return false;
    }
    const int tries = static_cast<int>(to_b_ms.size()) + timed_out;
    std::printf("2. one change, a's record_local to b's store: %d tries (budget %lld s, at most %d s each), "
                "%d not shown within %d s; timer scale 1 (the application's own)\n",
                tries, static_cast<long long>(TRIES_BUDGET.count()), TRY_LIMIT_MS / 1000, timed_out,
                TRY_LIMIT_MS / 1000);
    if (!to_b_ms.empty()) {
        report("   median", percentile(to_b_ms, 0.5), ONE_CHANGE_AIM_MS, "ms");
        report("   max", *std::max_element(to_b_ms.begin(), to_b_ms.end()), ONE_CHANGE_AIM_MS, "ms");
    }
    std::printf("   one replica file write alone (HistoryReplica::save): median of %d %.1f ms\n",
                REPLICA_SAVES, percentile(replica_save_ms, 0.5));
    std::printf(
        "   medians after a's record_local began: it returned (a's replica written) %.0f ms, the router had "
        "logged the change %.0f ms (seen every %d ms), b's pulled signal came %.0f ms (b's replica "
        "written before it); b's mirror_outcome took %.1f ms\n",
        percentile(record_local_ms, 0.5), percentile(logged_ms, 0.5), PROBE_MS, percentile(pulled_ms, 0.5),
        percentile(mirror_ms, 0.5));
    return tries > 0 && timed_out == 0;
}

// Figure 3: the router's answer to a pull of the newest change, over HTTP and in the store alone.
bool incremental_pull(server::RouterService& service, const router::RouterSession& s) {
    server::Storage& storage = service.database().storage();
    const long long last = storage.pull_history(s.user_id, 0, 1).last_seq;
    const Json body{{"after", last - 1}, {"limit", PULL_PAGE}};
    std::vector<double> http_ms, store_ms;
    for (int i = 0; i < PULLS; ++i) {
        const http::Request r = signed_request(s, "/history/pull", body);
        const auto t0 = Clock::now();
        const http::Response answer = http::perform(r);
        http_ms.push_back(ms_between(t0, Clock::now()));
        if (answer.status != 200 || Json::parse(answer.body).at("changes").size() != 1) {
            std::fprintf(stderr, "pull: HTTP %ld %s\n", answer.status, answer.body.substr(0, 200).c_str());
            return false;
        }
    }
    for (int i = 0; i < PULLS; ++i) {
        const auto t0 = Clock::now();
        const server::HistoryPage page = storage.pull_history(s.user_id, last - 1, PULL_PAGE);
        store_ms.push_back(ms_between(t0, Clock::now()));
        if (page.changes.size() != 1)
            return false;
    }
    std::printf("3. pull of one change (after seq %lld), %d times each, one after another\n", last - 1,
                PULLS);
    report("   signed HTTP round trip, median", percentile(http_ms, 0.5), PULL_AIM_MS, "ms");
    report("   signed HTTP round trip, p99", percentile(http_ms, 0.99), PULL_AIM_MS, "ms");
    report("   the store's pull_history alone, median", percentile(store_ms, 0.5), PULL_AIM_MS, "ms");
    report("   the store's pull_history alone, p99", percentile(store_ms, 0.99), PULL_AIM_MS, "ms");
    return true;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc == 6 && std::strcmp(argv[1], "--first-sync") == 0)
        return first_sync(argv[2], router::RouterSession{argv[3], argv[4], std::string(argv[5])});

    QTemporaryDir dir;
    server::ServiceOptions o;
    o.port = 0;
    o.data_dir = (fs::path(dir.path().toStdString()) / "router").string();
    o.pbkdf2_iterations = server::MIN_PBKDF2_ITERATIONS;
    fs::create_directories(o.data_dir);
    server::RouterService service(o);
    service.start();

    const auto session = sign_up(service.base_url(), "sync_bench");
    if (!session) {
        std::fprintf(stderr, "sign-up failed\n");
        return 1;
    }
    const auto s0 = Clock::now();
    if (!seed(*session))
        return 1;
    std::printf("%d records x %d samples (%zu bytes of JSON per sample), router over SQLite on 127.0.0.1, "
                "%u cores; seeded in %.1f s through /history/push, %d changes a push\n",
                RECORDS, SAMPLES, sample(0, 0).dump().size(), std::thread::hardware_concurrency(),
                ms_between(s0, Clock::now()) / 1000.0, SEED_BATCH);
    std::fflush(stdout);

    const fs::path root = dir.path().toStdString();
    const std::string first = (root / "first").string(), a = (root / "a").string(), b = (root / "b").string();
    fs::create_directories(first);
    bool ok = run_first_sync(first, *session);
    // Both machines of figure 2 have synced before: each starts from what the first sync left.
    fs::copy(first, a, fs::copy_options::recursive);
    fs::copy(first, b, fs::copy_options::recursive);
    ok = one_change(a, b, *session, service.database().storage()) && ok;
    ok = incremental_pull(service, *session) && ok;
    service.stop();
    return ok ? 0 : 1;
}
