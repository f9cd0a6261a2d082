/*
 * Runs HTTP exchanges side by side by letting the Qt event loop drive curl's multi handle. start()
 * files a transfer under an id and adds it to curl, which then asks through two callbacks for
 * sockets to watch and a timer to set. When a notifier or the timer fires, act() lets curl work
 * and then gathers what has finished. The transfers_ map decides who is still answered: deliver()
 * calls back only for an id found there, and removes it first.
 */
#include "router/async_http.h"

#include "router/http_transfer.h"

#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

namespace quenor::http {

// transfer is null once set-up has failed or the answer has been taken, while the entry still
// waits for deliver().
struct AsyncClient::Pending {
    std::unique_ptr<EasyTransfer> transfer;
    Callback done;
};

// The notifiers of one socket that curl asked us to watch.
struct AsyncClient::Watch {
    std::unique_ptr<QSocketNotifier> read;
    std::unique_ptr<QSocketNotifier> write;
};

namespace {

CURLM* as_multi(void* multi) {
    return static_cast<CURLM*>(multi);
}

// A notifier may be the one whose signal is being handled; it must outlive that call.
void retire(std::unique_ptr<QSocketNotifier>& notifier) {
    if (!notifier)
        return;
    // Disabling stops further signals at once; the deletion waits for the event loop.
    notifier->setEnabled(false);
    notifier.release()->deleteLater();
}

} // namespace

// curl calls these with its own types; they hand over to the client that registered them.
struct CurlCallbacks {
    static int socket(CURL*, curl_socket_t fd, int what, void* client, void*) {
        static_cast<AsyncClient*>(client)->watch_socket(fd, what);
        // 0 tells curl that the request was carried out; an error here would end its running
        // transfers.
        return 0;
    }
    static int timer(CURLM*, long timeout_ms, void* client) {
        static_cast<AsyncClient*>(client)->set_timer(timeout_ms);
        return 0;
    }
};

AsyncClient::AsyncClient(QObject* parent) : QObject(parent), timer_(new QTimer(this)) {
    EasyTransfer::ensure_initialised();
    multi_ = curl_multi_init();
    if (!multi_)
        throw TransportError("HTTP client could not start its event-loop driver");
    timer_->setSingleShot(true);
    // CURL_SOCKET_TIMEOUT in place of a socket tells curl that its time has run out.
    connect(timer_, &QTimer::timeout, this, [this] { act(CURL_SOCKET_TIMEOUT, 0); });
    curl_multi_setopt(as_multi(multi_), CURLMOPT_SOCKETFUNCTION, &CurlCallbacks::socket);
    curl_multi_setopt(as_multi(multi_), CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(as_multi(multi_), CURLMOPT_TIMERFUNCTION, &CurlCallbacks::timer);
    curl_multi_setopt(as_multi(multi_), CURLMOPT_TIMERDATA, this);
}

AsyncClient::~AsyncClient() {
    // Every easy handle must leave the multi handle before that is cleaned up. The maps are still
    // alive here, so curl may call watch_socket() meanwhile.
    cancel_all();
    watches_.clear();
    curl_multi_cleanup(as_multi(multi_));
}

AsyncClient::Id AsyncClient::start(const Request& request, Callback done, std::size_t max_body) {
    const Id id = next_id_++;
    auto pending = std::make_unique<Pending>();
    pending->done = std::move(done);
    std::string failure;
    try {
        pending->transfer = std::make_unique<EasyTransfer>(request, max_body);
        // curl reports a finished exchange by its easy handle; the id stored in it leads
        // collect_finished() back to the entry.
        curl_easy_setopt(pending->transfer->handle(), CURLOPT_PRIVATE, reinterpret_cast<void*>(id));
        if (curl_multi_add_handle(as_multi(multi_), pending->transfer->handle()) != CURLM_OK)
            failure = "HTTP client could not start the exchange";
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // A failed start is filed as well, so that cancel() can still stop its callback before the
    // timer below fires.
    transfers_.emplace(id, std::move(pending));
    if (!failure.empty()) {
        // With the transfer gone, cancel() will not try to remove a handle that was never added.
        transfers_[id]->transfer.reset();
        // Callers expect the callback after start() has returned, as for any other outcome.
        QTimer::singleShot(0, this, [this, id, failure] { deliver(id, Outcome{{}, failure}); });
    }
    return id;
}

void AsyncClient::cancel(Id id) {
    auto it = transfers_.find(id);
    if (it == transfers_.end())
        return;
    if (it->second->transfer)
        curl_multi_remove_handle(as_multi(multi_), it->second->transfer->handle());
    transfers_.erase(it);
}

void AsyncClient::cancel_all() {
    while (!transfers_.empty())
        cancel(transfers_.begin()->first);
}

// what is the complete new wish for the socket, not a change to the old one. Going from IN to
// INOUT keeps the read notifier and adds a write one; going on to OUT retires the read one.
void AsyncClient::watch_socket(long long fd, int what) {
    auto& watch = watches_[fd];
    if (!watch)
        watch = std::make_unique<Watch>();
    if (what == CURL_POLL_REMOVE) {
        // This can run inside a notifier's own signal, so both are retired before the entry that
        // owns them is erased.
        retire(watch->read);
        retire(watch->write);
        watches_.erase(fd);
        return;
    }
    const bool want_read = what == CURL_POLL_IN || what == CURL_POLL_INOUT;
    const bool want_write = what == CURL_POLL_OUT || what == CURL_POLL_INOUT;
    if (want_read && !watch->read) {
        watch->read = std::make_unique<QSocketNotifier>(static_cast<qintptr>(fd), QSocketNotifier::Read);
        connect(watch->read.get(), &QSocketNotifier::activated, this,
                [this, fd] { act(fd, CURL_CSELECT_IN); });
    } else if (!want_read) {
        retire(watch->read);
    }
    if (want_write && !watch->write) {
        watch->write = std::make_unique<QSocketNotifier>(static_cast<qintptr>(fd), QSocketNotifier::Write);
        connect(watch->write.get(), &QSocketNotifier::activated, this,
                [this, fd] { act(fd, CURL_CSELECT_OUT); });
    } else if (!want_write) {
        retire(watch->write);
    }
}

void AsyncClient::set_timer(long timeout_ms) {
    // A negative value is curl's way to cancel the timer. Zero still goes through the event loop,
    // so act() is not entered from within the curl call that asked for it.
    if (timeout_ms < 0)
        timer_->stop();
    else
        timer_->start(static_cast<int>(timeout_ms));
}

void AsyncClient::act(long long fd, int events) {
    int running = 0;
    curl_multi_socket_action(as_multi(multi_), static_cast<curl_socket_t>(fd), events, &running);
    collect_finished();
}

void AsyncClient::collect_finished() {
    // Finished exchanges are taken out of curl first; callbacks run afterwards, outside every
    // curl call, so that they may start or cancel exchanges freely.
    std::vector<std::pair<Id, Outcome>> finished;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(as_multi(multi_), &left)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        void* data = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &data);
        const Id id = reinterpret_cast<Id>(data);
        // Copied now, because the message may not be read after its handle is removed.
        const CURLcode code = message->data.result;
        curl_multi_remove_handle(as_multi(multi_), message->easy_handle);
        auto it = transfers_.find(id);
        if (it == transfers_.end())
            continue;
        Outcome outcome;
        // finish() throws when the transport failed; the text becomes the outcome's error.
        try {
            outcome.response = it->second->transfer->finish(code);
        } catch (const std::exception& e) {
            outcome.error = e.what();
        }
        // Only the transfer is freed. The entry keeps its callback until deliver(), so an earlier
        // callback in this round can still cancel this one.
        it->second->transfer.reset();
        finished.emplace_back(id, std::move(outcome));
    }
    QPointer<AsyncClient> alive(this);
    for (auto& [id, outcome] : finished) {
        if (!alive)
            return; // a callback destroyed the client: the rest are cancelled with it
        deliver(id, std::move(outcome));
    }
}

void AsyncClient::deliver(Id id, Outcome outcome) {
    auto it = transfers_.find(id);
    if (it == transfers_.end())
        return; // cancelled meanwhile
    // The callback is moved out and the entry erased before the call, and no member is touched
    // after it: the callback may start or cancel exchanges, or destroy the client.
    Callback done = std::move(it->second->done);
    transfers_.erase(it);
    if (done)
        done(std::move(outcome));
}

} // namespace quenor::http
