#include "sync/history_sync.h"

#include "core/console.h"
#include "core/times.h"
#include "router/async_http.h"
#include "router/router_base.h"
#include "router/signing.h"

#include <QTimer>

#include <algorithm>
#include <set>
#include <stdexcept>

namespace quenor::sync {

namespace {

constexpr int SAFETY_NET_MS = 30'000;
constexpr int FIRST_RETRY_MS = 2'000;
constexpr int MAX_RETRY_MS = 60'000;
constexpr int REQUEST_TIMEOUT_MS = 20'000;
// The longest the router holds a news request; the request's own time-out leaves room beyond it.
constexpr int NEWS_WAIT_MS = 25'000;
constexpr int NEWS_TIMEOUT_MARGIN_MS = 10'000;
constexpr long long TOKEN_TTL_SECONDS = 60;
constexpr std::size_t PUSH_BATCH = 200;
constexpr int PAGE = 1000;
// Records are far larger than changes, and a page of them is held whole while it is read.
constexpr int RECORDS_PAGE = 200;
// A page of records or changes may be large; the router's pages are bounded by PAGE entries.
constexpr std::size_t MAX_PAGE_BYTES = 64 * 1024 * 1024;

} // namespace

HistorySync::HistorySync(std::string data_folder, QObject* parent)
    : QObject(parent), data_folder_(std::move(data_folder)), replica_(data_folder_ + "/" + REPLICA_FILE_NAME),
      client_(new http::AsyncClient(this)), next_round_(new QTimer(this)), news_retry_(new QTimer(this)) {
    next_round_->setSingleShot(true);
    connect(next_round_, &QTimer::timeout, this, &HistorySync::round);
    news_retry_->setSingleShot(true);
    connect(news_retry_, &QTimer::timeout, this, &HistorySync::open_news);
}

HistorySync::~HistorySync() {
    stop();
}

int HistorySync::scaled(int ms) const {
    return times::scaled_ms(ms, timer_scale_);
}

void HistorySync::start(const router::RouterSession& session) {
    stop();
    if (!session.secret || session.secret->empty() || session.user_id.empty())
        return;
    session_ = session;
    replica_.load();
    running_ = true;
    failures_ = 0;
    round();
}

void HistorySync::stop() {
    client_->cancel_all();
    next_round_->stop();
    news_retry_->stop();
    news_ = 0;
    news_seq_ = 0;
    news_failures_ = 0;
    running_ = false;
    in_round_ = false;
    again_ = false;
    held_.reset();
}

Effect HistorySync::record_local(Change change) {
    const Effect effect = replica_.record_local(std::move(change));
    save();
    sync_now();
    return effect;
}

void HistorySync::sync_now() {
    if (!running_)
        return;
    if (in_round_) {
        again_ = true;
        return;
    }
    next_round_->stop();
    round();
}

void HistorySync::save() {
    try {
        replica_.save();
    } catch (const std::exception& e) {
        // The replica is read again at the next start; what is not saved is pulled again then.
        console("[Sync] state not saved: ", e.what());
    }
}

void HistorySync::round() {
    if (!running_ || in_round_)
        return;
    in_round_ = true;
    again_ = false;
    // What the news told of is read by this round; news that comes during it is weighed at its end.
    news_seq_ = 0;
    if (replica_.cursor() == 0 && replica_.confirmed().record_count() == 0)
        records_step({}, std::make_shared<RecordsRead>());
    else
        push_step();
}

void HistorySync::send(const std::string& path, const Json& body, std::function<void(const Json&)> then) {
    post(path, body, scaled(REQUEST_TIMEOUT_MS), std::move(then),
         [this](const QString& why) { end_round(why); });
}

unsigned long long HistorySync::post(const std::string& path, const Json& body, int timeout_ms,
                                     std::function<void(const Json&)> then,
                                     std::function<void(const QString&)> fail) {
    http::Request request;
    try {
        request = http::json_post_request(session_.base_url + path, body.dump(), timeout_ms,
                                          {{"X-Qnr-User", session_.user_id}});
        router::sign_request(request, router::url_path(request.url), TOKEN_TTL_SECONDS, session_.secret);
    } catch (const std::exception& e) {
        fail(QString::fromStdString(e.what()));
        return 0;
    }
    return client_->start(
        request,
        [this, then = std::move(then), fail = std::move(fail)](http::Outcome outcome) {
            unreachable_ = outcome.transport_failed();
            if (outcome.transport_failed())
                return fail(QString::fromStdString(outcome.error));
            const Json answer = Json::parse(outcome.response.body, nullptr, false);
            if (!outcome.response.ok()) {
                const std::string why =
                    answer.is_object() && answer.contains("error") && answer["error"].is_string()
                        ? answer["error"].get<std::string>()
                        : "HTTP " + std::to_string(outcome.response.status);
                return fail(QString::fromStdString(why));
            }
            if (!answer.is_object())
                return fail(QStringLiteral("the router's answer is not a JSON object"));
            try {
                then(answer);
            } catch (const std::exception& e) {
                fail(QStringLiteral("the router's answer cannot be used: ") +
                     QString::fromStdString(e.what()));
            }
        },
        MAX_PAGE_BYTES);
}

void HistorySync::open_news() {
    if (!running_ || news_ != 0 || news_retry_->isActive())
        return;
    // The router holds a request at most NEWS_WAIT_MS; a faster clock asks for less.
    const int wait_ms = std::min(scaled(NEWS_WAIT_MS), NEWS_WAIT_MS);
    const unsigned long long id = post(
        "/history/news", Json{{"after", replica_.cursor()}, {"wait_ms", wait_ms}},
        wait_ms + NEWS_TIMEOUT_MARGIN_MS,
        [this](const Json& answer) {
            news_ = 0;
            news_failures_ = 0;
            news_seq_ = std::max(news_seq_, answer.at("last_seq").get<long long>());
            // During a round the news is weighed as the round ends: its own push grows the log too.
            if (in_round_)
                return;
            if (news_seq_ > replica_.cursor())
                return sync_now();
            open_news();
        },
        [this](const QString& why) {
            news_ = 0;
            ++news_failures_;
            // The safety-net round goes on meanwhile; a router without news waits out the back-off.
            console("[Sync] news: ", why.toStdString());
            news_retry_->start(
                scaled(std::min(MAX_RETRY_MS, FIRST_RETRY_MS << std::min(news_failures_ - 1, 5))));
        });
    // 0 when it could not even be made; the failure has set the retry.
    news_ = id;
}

void HistorySync::records_step(std::string after_key, std::shared_ptr<RecordsRead> read) {
    send("/history/records", Json{{"after_key", after_key}, {"limit", RECORDS_PAGE}},
         [this, read](const Json& answer) {
             if (const auto total = answer.find("total"); total != answer.end())
                 read->total = total->get<long long>();
             // Each page goes to the replica's file as it comes: a long history is never held whole.
             if (!read->begun) {
                 replica_.begin_records();
                 read->begun = true;
             }
             const Json& records = answer.at("records");
             replica_.take_records_page(records);
             read->done += static_cast<long long>(records.size());
             emit progress(read->done, std::max(read->total, read->done));
             if (answer.at("more").get<bool>() && !records.empty())
                 return records_step(records.back().at("key").get<std::string>(), read);
             const PullOutcome outcome = replica_.end_records(answer.at("last_seq").get<long long>());
             save();
             emit pulled(outcome);
             push_step();
         });
}

void HistorySync::push_step() {
    const std::vector<Change> batch = replica_.to_push(PUSH_BATCH);
    if (batch.empty())
        return pull_step();
    Json changes = Json::array();
    for (const Change& c : batch)
        changes.push_back(change_to_json(c));
    send("/history/push", Json{{"changes", std::move(changes)}}, [this](const Json& answer) {
        std::vector<PushAnswer> answers;
        for (const Json& item : answer.at("changes"))
            answers.push_back(PushAnswer{item.at("id").get<std::string>(), item.at("seq").get<long long>(),
                                         item.at("key").get<std::string>()});
        const auto moved = replica_.acknowledge(answers);
        save();
        if (!moved.empty())
            emit keys_moved(moved);
        push_step();
    });
}

void HistorySync::pull_step() {
    send("/history/pull", Json{{"after", replica_.cursor()}, {"limit", PAGE}}, [this](const Json& answer) {
        // The router no longer holds every change after the cursor: the whole history is read again,
        // and the changes waiting in the outbox stay on top of it.
        if (answer.value("reconcile", false))
            return records_step({}, std::make_shared<RecordsRead>());
        std::vector<Change> changes;
        for (const Json& item : answer.at("changes")) {
            std::string why;
            auto change = change_from_json(item, &why);
            if (!change)
                throw std::runtime_error(why);
            changes.push_back(std::move(*change));
        }
        const bool more = answer.at("more").get<bool>();
        // Judged against what this machine shows, so its own deletions coming back do not count.
        MassDeletion deletions = mass_deletion(replica_.shown(), changes);
        if (deletions.ask_first) {
            // The round stays open: nothing else is pulled or pushed until the user has answered.
            held_ = Held{std::move(changes), more, deletions};
            emit deletions_to_confirm(deletions);
            return;
        }
        take_page(std::move(changes), more);
    });
}

void HistorySync::take_page(std::vector<Change> changes, bool more) {
    if (!changes.empty()) {
        const PullOutcome outcome = replica_.take_pulled(std::move(changes));
        save();
        emit pulled(outcome);
    }
    if (more)
        return pull_step();
    end_round({});
}

void HistorySync::answer_deletions(bool apply) {
    if (!held_ || !running_)
        return;
    Held held = std::move(*held_);
    held_.reset();
    if (apply)
        return take_page(std::move(held.changes), held.more);
    std::set<std::pair<std::string, int>> restore(held.deletions.samples.begin(),
                                                  held.deletions.samples.end());
    std::vector<Change> undoes;
    for (const Change& c : held.changes)
        if (c.kind == ChangeKind::Delete && restore.erase({c.key, c.sample}))
            undoes.push_back(Change{new_change_id(), ChangeKind::Undo, c.key, {}, c.sample, c.id, 0});
    PullOutcome outcome = replica_.take_pulled(std::move(held.changes));
    for (Change& undo : undoes) {
        outcome.replace.insert(undo.key);
        replica_.record_local(std::move(undo));
    }
    save();
    emit pulled(outcome);
    if (held.more)
        return pull_step();
    end_round({});
}

void HistorySync::end_round(const QString& why) {
    in_round_ = false;
    if (!running_)
        return;
    if (why.isEmpty()) {
        failures_ = 0;
        if (again_ || !replica_.to_push(1).empty() || news_seq_ > replica_.cursor()) {
            next_round_->start(0);
            return;
        }
        emit synced();
        next_round_->start(scaled(SAFETY_NET_MS));
        open_news();
        return;
    }
    ++failures_;
    const int pause = std::min(MAX_RETRY_MS, FIRST_RETRY_MS << std::min(failures_ - 1, 5));
    emit failed(why);
    next_round_->start(scaled(again_ ? FIRST_RETRY_MS : pause));
}

} // namespace quenor::sync
