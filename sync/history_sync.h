#pragma once
// Keeps this machine's replica of the signed-in user's history in step with the router: pushes the
// outbox as soon as a change is made, pulls what other machines logged as soon as the router tells
// of it (a long poll kept open between rounds), fetches the whole history when this folder has none
// yet or its cursor is older than the router's log, and looks again at least every 30 s (sooner
// after a change of its own), backing off while the router is away. Everything runs on the owner's thread
// through the asynchronous HTTP client; no call waits for the network.
#include "router/router_session.h"
#include "sync/history_replica.h"

#include <QObject>
#include <QString>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QTimer;

namespace quenor::http {
class AsyncClient;
struct Outcome;
} // namespace quenor::http

namespace quenor::sync {

class HistorySync : public QObject {
    Q_OBJECT
  public:
    // data_folder holds the replica's file of the user whose data folder it is.
    explicit HistorySync(std::string data_folder, QObject* parent = nullptr);
    ~HistorySync() override;

    // Multiplies the waits and time-outs; tests run the same paths on a faster clock.
    void set_timer_scale(double scale) { timer_scale_ = scale; }
    // Syncs as session's user from now on: reads the replica and starts a round at once. A session
    // without a secret stops syncing.
    void start(const router::RouterSession& session);
    // Ends every exchange and timer (sign-out); the replica stays on disk.
    void stop();
    bool running() const { return running_; }
    const HistoryReplica& replica() const { return replica_; }

    // A change made here: kept in the outbox (saved at once) and pushed right away. Returns what it
    // did to replica().shown(), for the store to follow.
    Effect record_local(Change change);
    // Starts a round now unless one is under way.
    void sync_now();
    // The last exchange got no answer at all (the router or the network is away), as opposed to
    // an answer that refused it.
    bool router_unreachable() const { return unreachable_; }
    // Changes made here that the router has not logged yet.
    std::size_t waiting_count() const { return replica_.to_push(replica_.outbox().size()).size(); }

    // A pulled page that would take out many samples at once (see mass_deletion) is held, and the
    // round waits, until the user answers: apply folds it as pulled; otherwise it is folded and
    // every sample it took out is restored for all machines by an undo of its deletion.
    bool deletions_held() const { return held_.has_value(); }
    void answer_deletions(bool apply);

  signals:
    // The history shown changed: the store follows replica().shown() as the outcome says.
    void pulled(const quenor::sync::PullOutcome& outcome);
    // Records of this machine that the router keeps under other keys: (old key, new key).
    void keys_moved(const std::vector<std::pair<std::string, std::string>>& moves);
    // A round ended with the outbox empty and every logged change folded.
    void synced();
    // A round failed; another follows after a pause. why is readable.
    void failed(const QString& why);
    // Reading the whole history (into a folder that had none, or one behind the router's log):
    // records read so far, of total.
    void progress(long long done, long long total);
    // A pulled page would take these samples out; nothing is folded until answer_deletions.
    void deletions_to_confirm(const quenor::sync::MassDeletion& deletions);

  private:
    void round();
    void push_step();
    void pull_step();
    struct RecordsRead {
        long long done = 0;
        long long total = 0;
        bool begun = false;
    };
    void records_step(std::string after_key, std::shared_ptr<RecordsRead> read);
    // Folds a pulled page and goes on with the round.
    void take_page(std::vector<Change> changes, bool more);
    void end_round(const QString& why);
    void send(const std::string& path, const Json& body, std::function<void(const Json&)> then);
    // One signed post; exactly one of then and fail runs, unless it is cancelled. Returns its id.
    unsigned long long post(const std::string& path, const Json& body, int timeout_ms,
                            std::function<void(const Json&)> then, std::function<void(const QString&)> fail);
    // Opens a /history/news request unless one is open or waits for its back-off. One is opened as
    // each round ends; a round that starts meanwhile leaves it open, as closing it would leave the
    // router holding a request nobody reads until its wait runs out.
    void open_news();
    void save();
    int scaled(int ms) const;

    std::string data_folder_;
    HistoryReplica replica_;
    router::RouterSession session_;
    http::AsyncClient* client_;
    QTimer* next_round_;
    QTimer* news_retry_;          // a news request failed: the next waits for the back-off
    unsigned long long news_ = 0; // the open news request; 0 when none
    long long news_seq_ = 0;      // the highest last_seq the news told of
    int news_failures_ = 0;
    double timer_scale_ = 1.0;
    bool running_ = false;
    bool in_round_ = false;
    bool again_ = false; // a change came in during the round
    int failures_ = 0;
    bool unreachable_ = false;
    struct Held {
        std::vector<Change> changes;
        bool more = false;
        MassDeletion deletions;
    };
    std::optional<Held> held_;
};

} // namespace quenor::sync
