#pragma once
// The application's one asynchronous HTTP path: libcurl's multi interface driven by the Qt
// event loop of the thread that owns the client (socket notifiers and one timer), so no call
// blocks that thread. Each exchange is prepared exactly like the blocking perform() (same
// time-out, protocols, TLS checks, header rules, body limits and failure texts).
//
// Ownership: a controller owns its client; destroying the client, or cancel(), ends its
// exchanges at once and their callbacks never run, so no answer reaches an object that is gone.
#include "router/http_client.h"

#include <QObject>

#include <functional>
#include <map>
#include <memory>
#include <string>

class QSocketNotifier;
class QTimer;

namespace quenor::http {

// What an exchange ended with: the answer, or the transport failure's text.
struct Outcome {
    Response response;
    std::string error; // empty when an answer arrived (any HTTP status)

    bool transport_failed() const { return !error.empty(); }
};

class AsyncClient : public QObject {
    Q_OBJECT
  public:
    using Callback = std::function<void(Outcome)>;
    using Id = unsigned long long;

    explicit AsyncClient(QObject* parent = nullptr);
    ~AsyncClient() override;

    // Starts the exchange and returns at once. `done` runs later on this object's thread, never
    // inside start(); a request that cannot even be prepared also ends through `done`.
    Id start(const Request& request, Callback done, std::size_t max_body = MAX_JSON_ANSWER_BYTES);
    // Ends the exchange; its callback never runs. Unknown or finished ids are ignored.
    void cancel(Id id);
    void cancel_all();
    std::size_t in_flight() const { return transfers_.size(); }

  private:
    struct Pending;
    struct Watch;
    friend struct CurlCallbacks;
    void watch_socket(long long fd, int what);
    void set_timer(long timeout_ms);
    void act(long long fd, int events);
    void collect_finished();
    void deliver(Id id, Outcome outcome);

    void* multi_ = nullptr;
    QTimer* timer_ = nullptr;
    Id next_id_ = 1;
    std::map<Id, std::unique_ptr<Pending>> transfers_;
    std::map<long long, std::unique_ptr<Watch>> watches_;
};

} // namespace quenor::http
