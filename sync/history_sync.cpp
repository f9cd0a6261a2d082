#include "sync/history_sync.h"

#include "core/console.h"
#include "core/times.h"
#include "router/async_http.h"
#include "router/router_base.h"
#include "router/signing.h"

#include <QTimer>

#include <algorithm>
#include <stdexcept>

namespace quenor::sync {

namespace {

constexpr int SAFETY_NET_MS = 30'000;
constexpr int FIRST_RETRY_MS = 2'000;
constexpr int MAX_RETRY_MS = 60'000;
constexpr int REQUEST_TIMEOUT_MS = 20'000;
constexpr long long TOKEN_TTL_SECONDS = 60;
constexpr std::size_t PUSH_BATCH = 200;
constexpr int PAGE = 1000;
// A page of records or changes may be large; the router's pages are bounded by PAGE entries.
constexpr std::size_t MAX_PAGE_BYTES = 64 * 1024 * 1024;

} // namespace

HistorySync::HistorySync(std::string data_folder, QObject* parent)
    : QObject(parent), data_folder_(std::move(data_folder)), replica_(data_folder_ + "/" + REPLICA_FILE_NAME),
      client_(new http::AsyncClient(this)), next_round_(new QTimer(this)) {
    next_round_->setSingleShot(true);
    connect(next_round_, &QTimer::timeout, this, &HistorySync::round);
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
    running_ = false;
    in_round_ = false;
    again_ = false;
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
    if (replica_.cursor() == 0 && replica_.confirmed().record_count() == 0)
        records_step({}, std::make_shared<std::vector<std::pair<std::string, Json>>>());
    else
        push_step();
}

void HistorySync::send(const std::string& path, const Json& body, std::function<void(const Json&)> then) {
    http::Request request;
    try {
        request = http::json_post_request(session_.base_url + path, body.dump(), scaled(REQUEST_TIMEOUT_MS),
                                          {{"X-Qnr-User", session_.user_id}});
        router::sign_request(request, router::url_path(request.url), TOKEN_TTL_SECONDS, session_.secret);
    } catch (const std::exception& e) {
        end_round(QString::fromStdString(e.what()));
        return;
    }
    client_->start(
        request,
        [this, then = std::move(then)](http::Outcome outcome) {
            if (outcome.transport_failed())
                return end_round(QString::fromStdString(outcome.error));
            const Json answer = Json::parse(outcome.response.body, nullptr, false);
            if (!outcome.response.ok()) {
                const std::string why =
                    answer.is_object() && answer.contains("error") && answer["error"].is_string()
                        ? answer["error"].get<std::string>()
                        : "HTTP " + std::to_string(outcome.response.status);
                return end_round(QString::fromStdString(why));
            }
            if (!answer.is_object())
                return end_round(QStringLiteral("the router's answer is not a JSON object"));
            try {
                then(answer);
            } catch (const std::exception& e) {
                end_round(QStringLiteral("the router's answer cannot be used: ") +
                          QString::fromStdString(e.what()));
            }
        },
        MAX_PAGE_BYTES);
}

void HistorySync::records_step(std::string after_key,
                               std::shared_ptr<std::vector<std::pair<std::string, Json>>> states) {
    send("/history/records", Json{{"after_key", after_key}, {"limit", PAGE}},
         [this, states](const Json& answer) {
             for (const Json& item : answer.at("records"))
                 states->emplace_back(item.at("key").get<std::string>(), item.at("state"));
             if (answer.at("more").get<bool>() && !states->empty())
                 return records_step(states->back().first, states);
             const PullOutcome outcome =
                 replica_.take_records(*states, answer.at("last_seq").get<long long>());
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
        std::vector<Change> changes;
        for (const Json& item : answer.at("changes")) {
            std::string why;
            auto change = change_from_json(item, &why);
            if (!change)
                throw std::runtime_error(why);
            changes.push_back(std::move(*change));
        }
        const bool more = answer.at("more").get<bool>();
        if (!changes.empty()) {
            const PullOutcome outcome = replica_.take_pulled(std::move(changes));
            save();
            emit pulled(outcome);
        }
        if (more)
            return pull_step();
        end_round({});
    });
}

void HistorySync::end_round(const QString& why) {
    in_round_ = false;
    if (!running_)
        return;
    if (why.isEmpty()) {
        failures_ = 0;
        if (again_ || !replica_.to_push(1).empty()) {
            next_round_->start(0);
            return;
        }
        emit synced();
        next_round_->start(scaled(SAFETY_NET_MS));
        return;
    }
    ++failures_;
    const int pause = std::min(MAX_RETRY_MS, FIRST_RETRY_MS << std::min(failures_ - 1, 5));
    emit failed(why);
    next_round_->start(scaled(again_ ? FIRST_RETRY_MS : pause));
}

} // namespace quenor::sync
