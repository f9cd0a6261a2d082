// The main window's job and wallet operations end to end against a fake router, on a clock
// scaled down so that the 75 s watchdog and the 120 s checkout poll take a fraction of a second.
#include "app/history_panel.h"
#include "app/selections_panel.h"
#include "tests/app/window_pipeline_test.h"

using namespace quenor;
using namespace window_pipeline_test;

namespace {

TEST_F(WindowPipeline, acceptedJobIsPolledStoredWithTilesAndSurvivesRestart) {
    std::filesystem::create_directories(session_dir() + "/incoming");
    write_file_atomic(session_dir() + "/incoming/t.qnr", "tile");
    std::atomic<int> polls{0};
    on_poll = [&](auto&, auto& res) {
        if (++polls < 3)
            return reply(res, 202, "");
        reply(res, 200, R"({"result":{"balance_cents":250,"selections":[
            {"text":"hello world","qnr_path":"incoming/t.qnr","metadata":{"m":1}},
            {"text":"outside","qnr_path":"../../escape.qnr"},
            {"text":"absolute","qnr_path":"/etc/passwd"}]}})");
    };
    QuenorBrowserGUI& w = make_window();
    w.process_selections();
    EXPECT_FALSE(w.selections_panel()->process_button()->isEnabled());
    ASSERT_TRUE(wait_until([&] { return job_idle() && !w.processed_results().empty(); }));

    std::vector<quenor::testing::ReceivedRequest> posts;
    for (const auto& r : router.received()) {
        if (r.method == "POST" && r.path == "/route")
            posts.push_back(r);
    }
    ASSERT_EQ(posts.size(), 1u);
    const Json sent = json::parse(posts[0].body);
    EXPECT_EQ(posts[0].body, json::canonical(sent));
    EXPECT_TRUE(token_verifies(posts[0].auth, SECRET, "POST", "/route", posts[0].body));
    EXPECT_EQ(sent["selections"][0]["text"], "hello world");
    EXPECT_EQ(sent["billing"]["total_tokens"], 2);
    EXPECT_EQ(router.count("GET", "/result/S1"), 3u);
    EXPECT_FALSE(QDir(QString::fromStdString(session_dir())).entryList({"quenor_log_*.json"}).isEmpty());

    ASSERT_EQ(w.processed_results().size(), 1u);
    const Json stored_records = w.processed_results().to_json();
    const Json& entries = stored_records.begin().value()["selections"];
    const std::string stored = entries[0]["qnr_path"];
    EXPECT_EQ(stored.rfind("qnr_tiles/", 0), 0u);
    EXPECT_EQ(read_file(session_dir() + "/" + stored), "tile");
    EXPECT_EQ(entries[1]["qnr_path"], "../../escape.qnr");
    EXPECT_EQ(entries[2]["qnr_path"], "/etc/passwd");
    EXPECT_EQ(w.balance_cents(), 250);
    EXPECT_EQ(w.wallet_panel()->balance_label()->text(), QStringLiteral("💳 Balance: $2.50 (50¢ / 1K tok)"));
    EXPECT_TRUE(w.history_panel()->memory_label()->text().startsWith(
        QStringLiteral("🧠 Memory: 0.00 MB / 50.00 MB")));
    EXPECT_TRUE(w.selections_panel()->spinner_label()->isHidden());

    const Json on_disk = json::parse(read_file(session_dir() + "/processed_results.json"));
    window.reset();
    QuenorBrowserGUI& again = make_window();
    EXPECT_EQ(again.processed_results(), on_disk);
    EXPECT_EQ(again.processed_results().size(), 1u);
}

TEST_F(WindowPipeline, postRefusalsEndWithoutPollingAndSessionIdRules) {
    const struct {
        int status;
        const char* body;
        const char* polled; // "" = no poll; "JOB" = the job's own session id
    } cases[] = {{402, R"({"error":"insufficient funds"})", ""},
                 {500, "oops", ""},
                 {200, "", "JOB"},
                 {200, R"({"sid":"fromsid"})", "fromsid"},
                 {200, R"({"router":{"session_id":"nested"}})", "nested"},
                 {200, "[1,2]", "JOB"}};
    QuenorBrowserGUI& w = make_window();
    on_poll = [](auto&, auto& res) { reply(res, 200, R"({"selections":[]})"); };
    for (const auto& c : cases) {
        const std::size_t before = router.received().size();
        on_post = [&](auto&, auto& res) { reply(res, c.status, c.body); };
        w.process_selections();
        ASSERT_TRUE(wait_until([&] {
            return job_idle() && !w.job_runner()->_post_inflight() && !w.job_runner()->poll_timer();
        })) << c.body;
        // Wallet refreshes run beside the job; the job's post is the first POST /route since then.
        const auto received = router.received();
        std::size_t post = before;
        while (post < received.size() &&
               !(received[post].method == "POST" && received[post].path == "/route"))
            ++post;
        ASSERT_LT(post, received.size());
        const Json sent = json::parse(received[post].body);
        std::string polled;
        for (std::size_t i = post + 1; i < received.size(); ++i) {
            if (received[i].path.rfind("/result/", 0) == 0)
                polled = received[i].path.substr(std::string("/result/").size());
        }
        const std::string expected =
            std::string(c.polled) == "JOB" ? sent["session_id"].get<std::string>() : c.polled;
        EXPECT_EQ(polled, expected) << c.status << " " << c.body;
        EXPECT_FALSE(w.job_runner()->processing_active());
    }
}

// A refused or unanswered Process says why in the right pane and keeps the selections.
TEST_F(WindowPipeline, refusedProcessSaysWhyAndKeepsTheSelections) {
    const struct {
        const char* what;
        int status;
        const char* body;
        int delay_ms;
        const char* message;
    } cases[] = {
        {"sign-in forgotten", 401, R"({"error":"unknown secret"})", 0,
         "Your sign-in has expired. Please log in again: press Logout, then sign in."},
        {"funds, router's figures", 402, R"({"error":"x","cost_cents":42,"balance_cents":7})", 0,
         "Insufficient funds: this job costs $0.42 and your balance is $0.07. Press \"💸 Top up…\" to add "
         "funds."},
        {"funds, own figures", 402, "", 0,
         "Insufficient funds: this job costs $0.01 and your balance is $1.00. Press \"💸 Top up…\" to add "
         "funds."},
        {"router error", 500, R"({"error":"disk <full>"})", 0,
         "The router refused the job (HTTP 500): disk <full>"},
        {"router why", 409, R"({"why":"duplicate"})", 0, "The router refused the job (HTTP 409): duplicate"},
        {"not JSON", 503, "Service Unavailable", 0,
         "The router refused the job (HTTP 503): Service Unavailable"},
        {"no answer", 200, R"({"session_id":"late"})", 2000,
         "The router could not be reached: Timeout was reached"},
    };
    QuenorBrowserGUI& w = make_window();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        on_post = [c](auto&, auto& res) { // a copy: a job sent again later may still arrive
            if (c.delay_ms)
                std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms));
            reply(res, c.status, c.body);
        };
        w.process_selections();
        ASSERT_TRUE(wait_until([&] { return job_idle() && !w.job_runner()->_post_inflight(); }));
        EXPECT_TRUE(wait_for_right_text(QString::fromUtf8(c.message))) << right_text().toStdString();
        EXPECT_EQ(w.logger()->entries.size(), 1u);
        EXPECT_TRUE(w.processed_results().empty());
    }

    w.sign_in_state()->sign_in("alice", std::nullopt);
    const std::size_t posts = router.count("POST", "/route");
    w.process_selections();
    EXPECT_TRUE(wait_for_right_text(QStringLiteral("Your sign-in has expired. Please log in again")));
    EXPECT_EQ(router.count("POST", "/route"), posts) << "nothing is sent without a sign-in";
    EXPECT_TRUE(job_idle());
}

// A paid job that the window could lose without a trace is never sent: its recovery record comes first.
TEST_F(WindowPipeline, aJobWhoseRecoveryRecordCannotBeSavedIsNotSent) {
    on_poll = [](auto&, auto& res) { reply(res, 200, R"({"selections":[{"text":"sent once recorded"}]})"); };
    QuenorBrowserGUI& w = make_window();
    // A folder where the record's file goes fails every save, as a full disk would (also for root).
    std::filesystem::create_directories(session_dir() + "/pending_jobs.json/x");
    w.process_selections();
    ASSERT_TRUE(wait_until([&] { return job_idle(); }));
    EXPECT_TRUE(wait_for_right_text(QString::fromUtf8(pipeline::MSG_NOT_RECORDED)))
        << right_text().toStdString();
    EXPECT_EQ(router.count("POST", "/route"), 0u);
    EXPECT_EQ(w.logger()->entries.size(), 1u) << "the selections stay for another try";

    std::filesystem::remove_all(session_dir() + "/pending_jobs.json");
    w.process_selections();
    EXPECT_TRUE(wait_until([&] { return w.processed_results().size() == 1; }));
    EXPECT_EQ(router.count("POST", "/route"), 1u);
}

TEST_F(WindowPipeline, pollEndingsShowTheirMessages) {
    const struct {
        int status;
        const char* body;
        const char* message;
    } cases[] = {{404, "", "Session not found or expired"},
                 {200, R"({"status":"FaIlEd"})", "router_logs/<sid>_failed.json"},
                 {200, "", "No selections to display."},
                 {200, R"({"enriched_json":{"status":"failed"}})", "router_logs/<sid>_failed.json"}};
    QuenorBrowserGUI& w = make_window();
    w.selections_panel()->split_button()->click();
    for (const auto& c : cases) {
        on_poll = [&](auto&, auto& res) { reply(res, c.status, c.body); };
        w.process_selections();
        EXPECT_TRUE(wait_for_right_text(QString::fromUtf8(c.message))) << c.body;
        EXPECT_TRUE(wait_until([&] { return job_idle() && !w.job_runner()->poll_timer(); }));
        w.show_error(QStringLiteral("-"));
    }
}

TEST_F(WindowPipeline, watchdogFinalCheckOutcomes) {
    const struct {
        int status;
        const char* body;
        const char* message; // "" = a recovered result is stored
    } cases[] = {{202, "", "Processing timed out"},
                 {200, R"({"status":"PENDING"})", "Processing timed out"},
                 {200, R"({"status":"failed"})", "router_logs/<sid>_failed.json"},
                 {401, "", "Router auth failed"},
                 {403, "", "Router auth failed"},
                 {500, "", "Processing timed out"},
                 {200, R"({"selections":[{"text":"late but here"}]})", ""}};
    QuenorBrowserGUI& w = make_window();
    w.selections_panel()->split_button()->click();
    for (const auto& c : cases) {
        on_final = [&](auto&, auto& res) { reply(res, c.status, c.body); };
        const std::size_t stored = w.processed_results().size();
        const std::size_t finals = router.received().size();
        w.process_selections();
        if (*c.message) {
            EXPECT_TRUE(wait_for_right_text(QString::fromUtf8(c.message))) << c.status << c.body;
        }
        ASSERT_TRUE(wait_until([&] {
            return job_idle() && !w.job_runner()->processing_active() && !w.job_runner()->poll_timer();
        }));
        EXPECT_EQ(w.processed_results().size(), stored + (*c.message ? 0 : 1)) << c.status << c.body;
        EXPECT_FALSE(w.job_runner()->_active_session_id());
        const auto received = router.received();
        std::size_t signed_checks = 0;
        for (std::size_t i = finals; i < received.size(); ++i) {
            if (received[i].method == "GET" && !received[i].auth.empty()) {
                ++signed_checks;
                EXPECT_TRUE(token_verifies(received[i].auth, SECRET, "GET", received[i].path, ""));
            }
        }
        EXPECT_EQ(signed_checks, 1u);
        w.show_error(QStringLiteral("-"));
    }
}

TEST_F(WindowPipeline, slowPollsAreNeverDoubledAndLateAnswersAreIgnored) {
    // Each poll takes 4 s on the job's clock; the watchdog's final check then finds the
    // result, and the poll that delivers the same result afterwards must not store it again.
    const auto slow = std::chrono::milliseconds(static_cast<int>(4000 * SCALE));
    std::atomic<bool> final_answered{false};
    on_poll = [&](auto&, auto& res) {
        std::this_thread::sleep_for(slow);
        reply(res, 200, final_answered ? R"({"selections":[{"text":"once"}]})" : R"({"status":"pending"})");
    };
    on_final = [&](auto&, auto& res) {
        reply(res, 200, R"({"selections":[{"text":"once"}]})");
        final_answered = true;
    };
    QuenorBrowserGUI& w = make_window();
    w.process_selections();
    ASSERT_TRUE(wait_until([&] { return job_idle() && !w.job_runner()->processing_active(); }));
    ASSERT_TRUE(wait_until([&] { return in_flight == 0; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(max_polls_in_flight, 1);
    EXPECT_EQ(w.processed_results().size(), 1u);
}

TEST_F(WindowPipeline, finalCheckWithoutSecretUnlocksWithTimeOutMessage) {
    QuenorBrowserGUI& w = make_window();
    w.selections_panel()->split_button()->click();
    w.process_selections();
    ASSERT_TRUE(wait_until([&] { return w.job_runner()->poll_timer() != nullptr; }));
    w.sign_in_state()->sign_in("alice", std::nullopt); // signed out while the job runs
    EXPECT_TRUE(wait_for_right_text(QStringLiteral("Processing timed out")));
    EXPECT_TRUE(wait_until([&] { return job_idle() && !w.job_runner()->processing_active(); }));
    for (const auto& r : router.received())
        EXPECT_TRUE(r.auth.empty() || r.method == "POST");
}

// With a router that takes 3 s to answer, the window keeps turning (a 20 ms timer on the GUI
// thread keeps firing), shows at once what it can, and a second press or view sends nothing more.
TEST_F(WindowPipeline, slowRouterNeverStopsTheWindowAndOnePressIsOneRequest) {
    static constexpr int SLOW_MS = 3000;
    on_post = [](auto&, auto& res) {
        std::this_thread::sleep_for(std::chrono::milliseconds(SLOW_MS));
        reply(res, 500, R"({"error":"slow and refused"})");
    };
    std::atomic<int> tile_requests{0};
    const std::string tile_file = root.filePath("router-tile.qnr").toStdString();
    tiles::_write_qnr_container(tile_file, fixtures::encode(fixtures::solid(6, 3, Qt::green), "PNG"),
                                Json{{"from_the_container", "yes"}});
    const std::string tile = read_file(tile_file);
    router.get(R"(/qnr/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
        ++tile_requests;
        std::this_thread::sleep_for(std::chrono::milliseconds(SLOW_MS));
        res.set_content(tile, "application/octet-stream");
    });

    QuenorBrowserGUI& w = make_window();
    w.set_timer_scale(1.0); // the real time-outs: a 3 s answer is slow, not lost
    int ticks = 0;
    QTimer beat;
    QObject::connect(&beat, &QTimer::timeout, [&ticks] { ++ticks; });
    beat.start(20);
    const auto turned_through = [&](const std::function<bool()>& done) {
        ticks = 0;
        const bool ok = wait_until(done, 4 * SLOW_MS);
        return ok && ticks >= SLOW_MS / 20 / 3; // a third of the beats is plenty on a busy machine
    };

    // Process: the press is drawn at once, the second press finds the button disabled and the
    // job under way, and the refusal arrives without the window ever stopping.
    w.selections_panel()->process_button()->click();
    EXPECT_FALSE(w.selections_panel()->process_button()->isEnabled());
    w.selections_panel()->process_button()->click();
    w.process_selections();
    EXPECT_TRUE(turned_through([&] { return job_idle(); }));
    EXPECT_EQ(router.count("POST", "/route"), 1u);
    EXPECT_TRUE(wait_for_right_text(QStringLiteral("slow and refused")));

    // A sample whose tile is at the router: shown at once with a placeholder, viewed again while
    // the tile is on its way (no second request), and redrawn with the image and the container's
    // metadata on this first view.
    const std::string key = "2026-01-02 03:04:05.000001";
    w.processed_results()[key] = {
        {"selections", {{{"text", "far away tile"}, {"qnr_path", "qnr_tiles/far.qnr"}}}}};
    w.history_panel()->qnr_only_toggle()->setChecked(true);
    ASSERT_TRUE(wait_for_right_text(QStringLiteral("Fetching tile")));
    w.display_selected_result(w.history_panel()->results_list()->index_at(0));
    EXPECT_TRUE(turned_through([&] { return tile_requests == 1 && !w.tile_fetcher()->busy(); }));
    EXPECT_TRUE(wait_for_right_text(QStringLiteral("from_the_container")));
    EXPECT_FALSE(right_text().contains(QStringLiteral("Fetching tile")));
    EXPECT_EQ(tile_requests, 1);
    EXPECT_TRUE(std::filesystem::is_regular_file(session_dir() + "/qnr_tiles/far.qnr"));
}

// Closing the window while the router still owes answers, with a window that a page opened:
// everything closes, the application's last window is gone, nothing waits for the router, and
// the answers that arrive later reach nothing (run under AddressSanitizer to see that).
TEST_F(WindowPipeline, closingWhileRequestsAreOutEndsAtOnceAndLateAnswersReachNothing) {
    static constexpr int SLOW_MS = 3000;
    on_post = [](auto&, auto& res) {
        std::this_thread::sleep_for(std::chrono::milliseconds(SLOW_MS));
        reply(res, 200, R"({"session_id":"S1"})");
    };
    router.server.Get(R"(/qnr/(.*))", [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(std::chrono::milliseconds(SLOW_MS));
        res.set_content("late", "application/octet-stream");
    });
    router.server.Get("/opener", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<html><body><a id='blank' href='/opened' target='_blank'>open</a></body></html>",
                        "text/html");
    });
    router.server.Get("/opened", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<html><body>opened page</body></html>", "text/html");
    });

    QuenorBrowserGUI& w = make_window();
    w.set_timer_scale(1.0);
    w.show();

    ASSERT_TRUE(quenor::testing::load_and_wait(w.left_view(),
                                               QUrl(QString::fromStdString(router.base() + "/opener"))));
    quenor::testing::run_js(w.left_view(), QStringLiteral("document.getElementById('blank').click()"));
    ASSERT_TRUE(wait_until([&] { return !w.child_webviews().isEmpty(); }));
    QPointer<QWebEngineView> opened = w.child_webviews().last();

    w.process_selections();
    w.processed_results()["2026-01-02 03:04:05.000001"] = {
        {"selections", {{{"text", "far"}, {"qnr_path", "qnr_tiles/far.qnr"}}}}};
    w.history_panel()->qnr_only_toggle()->setChecked(true);
    ASSERT_TRUE(wait_until([&] { return w.tile_fetcher()->busy() && router.count("POST", "/route") == 1; }));

    QElapsedTimer quitting;
    quitting.start();
    w.close();
    window.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Far less than the router's delay: nothing waited for an answer.
    EXPECT_LT(quitting.elapsed(), SLOW_MS / 2);
    // No window is left open, so the event loop of the application ends.
    EXPECT_TRUE(opened.isNull() || !opened->isVisible());
    for (QWidget* top : QApplication::topLevelWidgets())
        EXPECT_FALSE(top->isVisible()) << top->metaObject()->className();

    // The router answers now; no object is left to receive it.
    wait_until([this] { return in_flight == 0; }, 2 * SLOW_MS);
    QDeadlineTimer settle(SLOW_MS + 500);
    while (!settle.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// A post that gets no answer in time keeps its job: the pane says so, a press on the same
// selections sends the same body under the same ref (the router charges a ref once), and the
// result is stored once; the pending-jobs file is empty at the end.
TEST_F(WindowPipeline, unansweredPostIsSentAgainUnderItsRefAndDeliveredOnce) {
    std::atomic<int> posts{0};
    on_post = [&](auto&, auto& res) {
        if (++posts == 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(600)); // past the 120 ms post time-out
        reply(res, 202, R"({"session_id":"S1","status":"pending"})");
    };
    on_poll = [](auto&, auto& res) { reply(res, 200, R"({"selections":[{"text":"hello world"}]})"); };
    QuenorBrowserGUI& w = make_window();
    // The background collector would send it again by itself; here the user is quicker.
    bool collector_planned = false;
    QObject::connect(w.job_runner(), &pipeline::JobRunner::refused, [&] {
        collector_planned = w.job_runner()->collector()->scheduled();
        w.job_runner()->collector()->stop();
    });
    w.process_selections();
    ASSERT_TRUE(wait_until([&] { return job_idle() && !w.job_runner()->_post_inflight(); }));
    EXPECT_TRUE(collector_planned);
    ASSERT_EQ(w.job_runner()->pending()->jobs().size(), 1u);
    EXPECT_TRUE(wait_for_right_text(QStringLiteral("Send again")));
    w.process_selections();
    ASSERT_TRUE(wait_until([&] { return job_idle() && !w.processed_results().empty(); }));
    ASSERT_TRUE(wait_until([&] { return in_flight == 0; }));

    std::vector<std::string> bodies;
    for (const auto& r : router.received())
        if (r.method == "POST" && r.path == "/route")
            bodies.push_back(r.body);
    ASSERT_GE(bodies.size(), 2u);
    for (const std::string& body : bodies)
        EXPECT_EQ(body, bodies.front()) << "the same job, byte for byte";
    EXPECT_EQ(json::parse(bodies.front())["billing"]["ref"].get<std::string>().rfind("job:", 0), 0u);
    EXPECT_EQ(w.processed_results().size(), 1u);
    EXPECT_TRUE(w.job_runner()->pending()->jobs().empty());
    EXPECT_EQ(json::parse(read_file(session_dir() + "/pending_jobs.json")), Json::array());
}

// The watchdog gives up on an accepted job; the runner keeps asking in the background without
// locking Process, and the result is stored once when it comes, with the payload's balance.
TEST_F(WindowPipeline, jobPastTheWatchdogIsCollectedLaterAndStoredOnce) {
    std::atomic<bool> done{false};
    on_poll = [&](auto&, auto& res) {
        if (done)
            return reply(res, 200, R"({"balance_cents":42,"selections":[{"text":"slow but here"}]})");
        reply(res, 202, "");
    };
    QuenorBrowserGUI& w = make_window();
    w.selections_panel()->split_button()->click();
    w.process_selections();
    ASSERT_TRUE(wait_for_right_text(QStringLiteral("Processing timed out")));
    ASSERT_TRUE(wait_until([&] { return job_idle(); }));
    EXPECT_TRUE(w.selections_panel()->spinner_label()->isHidden());
    ASSERT_EQ(w.job_runner()->pending()->jobs().size(), 1u);
    EXPECT_EQ(w.job_runner()->pending()->jobs().front().session_id, "S1");
    EXPECT_TRUE(w.processed_results().empty());

    done = true;
    ASSERT_TRUE(wait_until([&] { return !w.processed_results().empty(); }, 20000));
    EXPECT_TRUE(w.statusBar()->currentMessage().startsWith(QString::fromUtf8(pipeline::MSG_LATE_RESULT)));
    EXPECT_EQ(w.balance_cents(), 42);
    EXPECT_TRUE(w.job_runner()->pending()->jobs().empty());
    // Later rounds find nothing to ask for: stored once.
    const std::size_t polls = router.count("GET", "/result/S1");
    QDeadlineTimer quiet(1000);
    while (!quiet.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(router.count("GET", "/result/S1"), polls);
    EXPECT_EQ(w.processed_results().size(), 1u);
}

// After a restart: a pending job is collected at sign-in and delivered once; another user's job
// waits; a job whose result reached the store just before a crash is not asked for again.
TEST_F(WindowPipeline, pendingJobsFromAnEarlierRunAreDeliveredOnce) {
    on_poll = [](auto&, auto& res) { reply(res, 200, R"({"selections":[{"text":"from before"}]})"); };
    const std::string store_key = "2026-01-01 00:00:00.000001";
    std::filesystem::create_directories(session_dir());
    write_file_atomic(session_dir() + "/processed_results.json",
                      json::indented(Json{{store_key, {{"selections", {{{"text", "stored already"}}}}}}}));
    {
        pipeline::PendingJobs jobs(session_dir() + "/pending_jobs.json");
        const auto job = [](const char* ref, const char* user, const char* sid, const std::string& key) {
            pipeline::PendingJob j;
            j.ref = ref;
            j.user_id = user;
            j.session_id = sid;
            j.stored_key = key;
            j.record = Json{{"user_id", user}};
            return j;
        };
        jobs.put(job("job:1", "alice", "S1", ""));
        jobs.put(job("job:2", "bob", "S2", ""));
        jobs.put(job("job:3", "alice", "S3", store_key));
    }
    QuenorBrowserGUI& w = make_window({});
    w.on_login_success({{"user_id", "alice"}, {"hmac_secret", SECRET}, {"remember", false}});
    ASSERT_TRUE(wait_until([&] { return w.processed_results().size() == 2; }));
    ASSERT_TRUE(wait_until([&] { return in_flight == 0; }));
    EXPECT_EQ(router.count("GET", "/result/S1"), 1u);
    EXPECT_EQ(router.count("GET", "/result/S2"), 0u) << "bob's job waits for bob";
    EXPECT_EQ(router.count("GET", "/result/S3"), 0u) << "already in the store";
    ASSERT_EQ(w.job_runner()->pending()->jobs().size(), 1u);
    EXPECT_EQ(w.job_runner()->pending()->jobs().front().ref, "job:2");
}

TEST_F(WindowPipeline, refusedPressesTouchNothing) {
    QuenorBrowserGUI& w = make_window({std::string(20001, 'x')});
    w.process_selections();
    EXPECT_TRUE(job_idle());
    EXPECT_TRUE(QDir(QString::fromStdString(session_dir())).entryList({"quenor_log_*.json"}).isEmpty());
    w.logger()->create_entry("selection", "", "short one", "", 0);
    // A press under way: its post is held until the second press has been made.
    std::atomic<bool> release{false};
    on_post = [&](auto&, auto& res) {
        for (int i = 0; i < 500 && !release; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        reply(res, 200, R"({"session_id":"S1"})");
    };
    w.process_selections();
    ASSERT_TRUE(w.job_runner()->_process_inflight());
    ASSERT_TRUE(wait_until([&] { return router.count("POST", "/route") == 1; }));
    w.process_selections();
    QCoreApplication::processEvents();
    release = true;
    EXPECT_EQ(router.count("POST", "/route"), 1u) << "the second press sent nothing";
}

TEST_F(WindowPipeline, storeFilesThatAreBrokenLoadNothingAndEmptiedStoreIsWritten) {
    const std::string file = session_dir() + "/processed_results.json";
    for (const char* content : {"[1,2]", "{not json", R"({"a":[1],"b":"x"})"}) {
        write_file_atomic(file, content);
        QuenorBrowserGUI& w = make_window();
        EXPECT_TRUE(w.processed_results().empty()) << content;
        window.reset();
    }
    write_file_atomic(file, R"({"k":{"selections":[{"text":"gone"}]}})");
    QuenorBrowserGUI& w = make_window();
    ASSERT_EQ(w.processed_results().size(), 1u);
    w.processed_results() = Json::object();
    w.save_processed_results();
    window.reset();
    EXPECT_TRUE(make_window().processed_results().empty());

    // A save that the file system refuses is said in the status bar, and nothing is replaced.
    window.reset();
    write_file_atomic(file, R"({"k":{"selections":[{"text":"kept"}]}})");
    QuenorBrowserGUI& refused = make_window();
    ASSERT_EQ(refused.processed_results().size(), 1u);
    std::filesystem::remove(file);
    std::filesystem::create_directory(file); // the rename over it fails, for root too
    refused.processed_results()["new"] = Json{{"selections", Json::array({Json{{"text", "n"}}})}};
    EXPECT_FALSE(refused.save_processed_results());
    EXPECT_TRUE(
        refused.statusBar()->currentMessage().startsWith(QStringLiteral("Could not save the results: ")))
        << refused.statusBar()->currentMessage().toStdString();
    EXPECT_TRUE(std::filesystem::is_directory(file));
    window.reset();
    std::filesystem::remove(file);
}

} // namespace
