#pragma once
// Keeps this machine's replica of the signed-in user's history in step with the router: pushes the
// outbox as soon as a change is made, pulls what other machines logged, fetches the whole history
// when this folder has none yet, and looks again at least every 30 s (sooner after a change of its
// own), backing off while the router is away. Everything runs on the owner's thread through the
// asynchronous HTTP client; no call waits for the network.
#include "router/router_session.h"
#include "sync/history_replica.h"

#include <QObject>
#include <QString>

#include <memory>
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

  signals:
    // The history shown changed: the store follows replica().shown() as the outcome says.
    void pulled(const quenor::sync::PullOutcome& outcome);
    // Records of this machine that the router keeps under other keys: (old key, new key).
    void keys_moved(const std::vector<std::pair<std::string, std::string>>& moves);
    // A round ended with the outbox empty and every logged change folded.
    void synced();
    // A round failed; another follows after a pause. why is readable.
    void failed(const QString& why);

  private:
    void round();
    void push_step();
    void pull_step();
    void records_step(std::string after_key,
                      std::shared_ptr<std::vector<std::pair<std::string, Json>>> states);
    void end_round(const QString& why);
    void send(const std::string& path, const Json& body, std::function<void(const Json&)> then);
    void save();
    int scaled(int ms) const;

    std::string data_folder_;
    HistoryReplica replica_;
    router::RouterSession session_;
    http::AsyncClient* client_;
    QTimer* next_round_;
    double timer_scale_ = 1.0;
    bool running_ = false;
    bool in_round_ = false;
    bool again_ = false; // a change came in during the round
    int failures_ = 0;
};

} // namespace quenor::sync
