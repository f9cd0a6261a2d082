#include "server/router_service.h"

#include "core/atomic_file.h"
#include "core/billing.h"
#include "core/console.h"
#include "core/json_forms.h"
#include "core/text_util.h"
#include "core/times.h"
#include "router/signing.h"
#include "server/accounts.h"
#include "server/analysis.h"
#include "server/database.h"
#include "server/http_gate.h"
#include "server/tile_renderer.h"
#include "server/token_counter.h"
#include "server/token_verifier.h"
#include "tiles/qnr_container.h"

#include <QCoreApplication>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <regex>
#include <thread>
#include <variant>

namespace fs = std::filesystem;

namespace quenor::server {
namespace {

constexpr const char* JSON_TYPE = "application/json";
constexpr const char* FORM_TYPE = "application/x-www-form-urlencoded";
constexpr const char* PAY_PATH = "/checkout/pay";
constexpr char PAY_TICKET_SEPARATOR = '-';
constexpr const char* HTML_TYPE = "text/html; charset=utf-8";
constexpr const char* USER_HEADER = "X-Qnr-User";
constexpr const char* AUTH_HEADER = "X-Qnr-Auth";
constexpr std::size_t ID_BYTES = 16; // session, checkout and tile ids: 128 random bits
constexpr const char* GENERATOR = "quenor-router";
constexpr auto LISTEN_START_LIMIT = std::chrono::seconds(10);
// Request line and headers; the application's largest head (a signed call) is well under 1 KiB.
constexpr std::size_t MAX_HEAD_BYTES = 16 * 1024;
// The router's answers are small JSON texts, pages and tiles of a few hundred KiB.
constexpr auto ANSWER_DEADLINE = std::chrono::seconds(30);
constexpr mode_t PRIVATE_FILE_MODE = 0600;

long long unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void reply(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(body.dump(), JSON_TYPE);
}

void reply_error(httplib::Response& res, int status, const std::string& why) {
    reply(res, status, Json{{"error", why}});
}

std::string raw_path(const httplib::Request& req) {
    return req.target.substr(0, req.target.find('?'));
}

// The one path segment after prefix, percent-decoded; nullopt when it is missing, holds a further
// "/" (the client encodes "/" inside ids), or carries a broken escape.
std::optional<std::string> path_segment_after(const std::string& path, const std::string& prefix) {
    if (path.compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    const std::string raw = path.substr(prefix.size());
    if (raw.empty() || raw.find('/') != std::string::npos)
        return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            out += raw[i];
            continue;
        }
        const int hi = i + 1 < raw.size() ? hex_digit_value(raw[i + 1]) : -1;
        const int lo = i + 2 < raw.size() ? hex_digit_value(raw[i + 2]) : -1;
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    if (out.find('\0') != std::string::npos)
        return std::nullopt;
    return out;
}

// Every body the router reads goes through the project's reader, whose nesting limit turns a
// hostile document into the same 400 as unreadable JSON.
std::optional<Json> json_object_body(const httplib::Request& req, httplib::Response& res) {
    Json body;
    try {
        body = json::parse(req.body);
    } catch (const std::exception&) {
        reply_error(res, 400, "request body is not valid JSON");
        return std::nullopt;
    }
    if (!body.is_object()) {
        reply_error(res, 400, "request body must be a JSON object");
        return std::nullopt;
    }
    return body;
}

// The user name and password of a register or login body; nullopt once the error is answered.
std::optional<std::pair<std::string, std::string>> credentials_body(const httplib::Request& req,
                                                                    httplib::Response& res) {
    const auto body = json_object_body(req, res);
    if (!body)
        return std::nullopt;
    const auto username = body->find("username");
    const auto password = body->find("password");
    if (username == body->end() || !username->is_string() || password == body->end() ||
        !password->is_string()) {
        reply_error(res, 400, "username and password are required");
        return std::nullopt;
    }
    return std::make_pair(username->get<std::string>(), password->get<std::string>());
}

std::string money_text(long long cents) {
    return "$" + cents_text(cents);
}

bool is_integer(const Json& v) {
    return v.is_number_integer() || v.is_number_unsigned();
}

bool is_tile_name(const std::string& name) {
    static const std::regex pattern("^[0-9a-f]{32}\\.qnr$");
    return std::regex_match(name, pattern);
}

bool is_id(const std::string& id) {
    static const std::regex pattern("^[0-9a-f]{32}$");
    return std::regex_match(id, pattern);
}

std::string page(const std::string& title, const std::string& body_html) {
    return "<!doctype html><html><head><meta charset='utf-8'><title>" + html_escape(title) +
           "</title><style>body{font-family:sans-serif;max-width:32rem;margin:3rem auto;color:#222}"
           "button{font-size:1.1rem;padding:.6rem 1.4rem;border-radius:6px;border:1px solid #1C6B2A;"
           "background:#1C6B2A;color:#fff;cursor:pointer}.note{color:#666;font-size:.9rem}</style></"
           "head><body>" +
           body_html + "</body></html>";
}

void reply_page(httplib::Response& res, int status, const std::string& title, const std::string& body_html) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    // The page is the router's own; nothing else may frame it, script it or receive its form.
    res.set_header(
        "Content-Security-Policy",
        "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'");
    res.set_header("X-Frame-Options", "DENY");
    res.set_content(page(title, body_html), HTML_TYPE);
}

std::string lower_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// "application/json; charset=utf-8" -> "application/json".
std::string media_type(const std::string& content_type) {
    return lower_ascii(trim(content_type.substr(0, content_type.find(';'))));
}

bool is_ip_literal(const std::string& host) {
    unsigned char buffer[sizeof(in6_addr)];
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), buffer) == 1;
    return inet_pton(AF_INET, host.c_str(), buffer) == 1;
}

bool is_wildcard(const std::string& host) {
    return host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]";
}

// The Host header values a router bound to host:port (and linked as public_base) answers to. A web
// page of another site names its own host here, also when its name resolves to loopback.
std::vector<std::string> served_hosts(const std::string& host, int port, const std::string& public_base) {
    std::vector<std::string> out;
    auto add = [&out](std::string name, int on_port, int default_port) {
        name = lower_ascii(name);
        if (name.find(':') != std::string::npos && name.front() != '[')
            name = "[" + name + "]";
        out.push_back(name + ":" + std::to_string(on_port));
        if (on_port == default_port)
            out.push_back(name);
    };
    add(host, port, 80);
    add("localhost", port, 80);
    if (const auto start = public_base.find("://"); start != std::string::npos) {
        const bool tls = lower_ascii(public_base.substr(0, start)) == "https";
        const std::string authority =
            lower_ascii(public_base.substr(start + 3, public_base.find('/', start + 3) - (start + 3)));
        const auto colon = authority.rfind(':');
        const bool has_port = colon != std::string::npos && authority.find(']', colon) == std::string::npos;
        if (has_port) {
            out.push_back(authority);
            if (authority.substr(colon + 1) == (tls ? "443" : "80"))
                out.push_back(authority.substr(0, colon));
        } else {
            out.push_back(authority);
            out.push_back(authority + (tls ? ":443" : ":80"));
        }
    }
    return out;
}

// Only the user who runs the router may read its password hashes, tiles and notes.
void make_private_dir(const fs::path& dir) {
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
}

// Creates file empty with mode 0600 when missing, and tightens it when it exists. Writers that
// truncate in place (the tile writer) or copy the mode of the file they replace (QSaveFile, SQLite
// for its -wal and -shm files) keep that mode.
void make_private_file(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, PRIVATE_FILE_MODE);
    if (fd < 0)
        throw std::runtime_error("cannot create " + file.string() + ": " + std::strerror(errno));
    const int changed = ::fchmod(fd, PRIVATE_FILE_MODE);
    ::close(fd);
    if (changed != 0)
        throw std::runtime_error("cannot restrict " + file.string() + ": " + std::strerror(errno));
}

// Files an earlier version left readable to others.
void tighten_existing(const fs::path& file) {
    std::error_code ec;
    if (fs::is_regular_file(file, ec))
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
}

struct ParsedJob {
    std::string user_id;
    std::string mode;
    long long total_tokens = 0;
};

// Checks the job record and counts its tokens; on failure returns the reason.
std::variant<ParsedJob, std::string> check_job(const Json& job, TokenCounter& counter) {
    ParsedJob out;
    if (!job.contains("user_id") || !job["user_id"].is_string() ||
        trim(job["user_id"].get<std::string>()).empty())
        return std::string("user_id must be a non-empty text");
    out.user_id = trim(job["user_id"].get<std::string>());
    if (!job.contains("selections") || !job["selections"].is_array())
        return std::string("selections must be a list");
    const Json& sels = job["selections"];
    if (sels.empty() || sels.size() > MAX_SELECTIONS)
        return "selections must hold 1 to " + std::to_string(MAX_SELECTIONS) + " items";
    for (std::size_t i = 0; i < sels.size(); ++i) {
        const Json& s = sels[i];
        const std::string where = "selections[" + std::to_string(i) + "]";
        if (!s.is_object())
            return where + " must be an object";
        if (!s.contains("text") || !s["text"].is_string() || s["text"].get_ref<const std::string&>().empty())
            return where + ".text must be a non-empty text";
        const std::string& text = s["text"].get_ref<const std::string&>();
        if (utf8_length(text) > MAX_SELECTION_CHARS)
            return where + ".text is longer than " + std::to_string(MAX_SELECTION_CHARS) + " characters";
        if (s.contains("url") && !s["url"].is_string() && !s["url"].is_null())
            return where + ".url must be a text or null";
        long long tokens = 0;
        if (s.contains("token_count") && !s["token_count"].is_null()) {
            if (!is_integer(s["token_count"]))
                return where + ".token_count must be a whole number";
            if (s["token_count"].is_number_integer() && s["token_count"].get<long long>() < 0)
                return where + ".token_count must not be negative";
            if (s["token_count"].get<unsigned long long>() >
                static_cast<unsigned long long>(MAX_TOKENS_PER_SELECTION))
                return where + ".token_count is implausibly large";
            tokens = s["token_count"].get<long long>();
        }
        // The application counts with the same tokenizer and rules, so an honest count is never
        // raised; a forged low one is.
        out.total_tokens += std::max(tokens, counter.count(text));
    }
    out.mode = MODE_SENTENCE;
    if (job.contains("params") && !job["params"].is_null()) {
        const Json& p = job["params"];
        if (!p.is_object())
            return std::string("params must be an object");
        if (p.contains("segmentation_mode")) {
            if (!p["segmentation_mode"].is_string() ||
                !is_known_mode(p["segmentation_mode"].get<std::string>()))
                return std::string("params.segmentation_mode must be sentence, paragraph, block or chain");
            out.mode = p["segmentation_mode"].get<std::string>();
        }
        if (p.contains("force_single_segment") && p["force_single_segment"].is_boolean() &&
            p["force_single_segment"].get<bool>())
            out.mode = MODE_BLOCK;
    }
    return out;
}

// The billing.ref of a job record: "job:" and 32 hex digits, kept in lower case so one ref has one
// spelling. Empty when the record carries none (such a job is simply not recognised when repeated);
// nullopt when it carries something else.
std::optional<std::string> job_ref_of(const Json& job) {
    const auto billing = job.find("billing");
    if (billing == job.end() || !billing->is_object())
        return std::string();
    const auto ref = billing->find("ref");
    if (ref == billing->end() || ref->is_null())
        return std::string();
    static const std::regex pattern("^job:[0-9a-fA-F]{32}$");
    if (!ref->is_string() || !std::regex_match(ref->get_ref<const std::string&>(), pattern))
        return std::nullopt;
    return lower_ascii(ref->get<std::string>());
}

// The key that derives shared sign-in secrets: given, or read from its file (trailing blanks and line
// ends dropped, so an editor's newline does not change it).
std::string signing_key_of(const ServiceOptions& o) {
    std::string key = o.signing_key;
    if (!o.signing_key_file.empty()) {
        std::error_code ec;
        const auto size = fs::file_size(o.signing_key_file, ec);
        if (ec)
            throw std::runtime_error("cannot read the signing key file " + o.signing_key_file + ": " +
                                     ec.message());
        if (size > MAX_SIGNING_KEY_FILE_BYTES)
            throw std::runtime_error("the signing key file " + o.signing_key_file + " is larger than " +
                                     std::to_string(MAX_SIGNING_KEY_FILE_BYTES) + " bytes");
        key = read_file(o.signing_key_file);
    }
    while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back())))
        key.pop_back();
    if (key.size() < MIN_SIGNING_KEY_BYTES)
        throw std::runtime_error(
            std::string("a router over a shared database needs a signing key of at least ") +
            std::to_string(MIN_SIGNING_KEY_BYTES) +
            " bytes, the same for every router "
            "(--signing-key-file or $" +
            SIGNING_KEY_ENV + ")");
    return key;
}

const char* status_word(const JobRecord& job) {
    switch (job.status) {
    case JobStatus::Processing:
        return "pending";
    case JobStatus::Done:
        return "done";
    case JobStatus::Failed:
        return "failed";
    case JobStatus::Expired:
        return "expired";
    }
    return "failed";
}

} // namespace

struct RouterService::Impl {
    ServiceOptions options;
    std::unique_ptr<Database> db;
    std::unique_ptr<TokenCounter> tokens;
    std::unique_ptr<TokenVerifier> verifier;
    std::string owner; // this process's name on the jobs it takes from a shared store
    std::thread lease_keeper;
    std::mutex lease_mutex;
    std::condition_variable lease_cv;
    bool lease_stopping = false;
    std::unique_ptr<GatedServer> http;
    std::vector<std::string> allowed_hosts;
    bool any_ip_host = false; // bound to every address: any address literal with the port is ours
    std::thread listener;
    std::vector<std::thread> workers;
    std::mutex queue_mutex;
    std::condition_variable queue_cv;
    std::deque<std::string> queue;
    bool stopping = false;
    bool started = false;
    int bound_port = 0;
    std::string public_base;
    fs::path tiles_dir;
    fs::path logs_dir;
    UserRecord dummy_user; // keeps failed logins of unknown names as slow as wrong passwords
    std::thread sweeper;
    std::mutex sweep_mutex;
    std::condition_variable sweep_cv;
    bool sweep_stopping = false;

    std::optional<std::string> verify(const httplib::Request& req, const std::string& user) {
        SignedRequest s{user, req.get_header_value(AUTH_HEADER), req.method, raw_path(req), req.body};
        return verifier->verify(s, unix_now());
    }

    // The signing user and the JSON object body of a signed call; nullopt once the refusal is answered.
    std::optional<std::pair<std::string, Json>> verified_json_body(const httplib::Request& req,
                                                                   httplib::Response& res) {
        std::string user = req.get_header_value(USER_HEADER);
        if (const auto why = verify(req, user)) {
            reply_error(res, 401, *why);
            return std::nullopt;
        }
        auto body = json_object_body(req, res);
        if (!body)
            return std::nullopt;
        return std::make_pair(std::move(user), std::move(*body));
    }

    void enqueue(const std::string& sid) {
        {
            std::lock_guard lock(queue_mutex);
            queue.push_back(sid);
        }
        queue_cv.notify_one();
    }

    // Over a shared store the queue only wakes the workers: every job, whoever accepted it, is taken
    // from the store with a lease, so each runs on one worker of one process at a time.
    void shared_work_loop() {
        for (;;) {
            std::optional<std::string> sid;
            try {
                sid = db->storage().claim_job(owner, options.job_lease_seconds);
            } catch (const std::exception& e) {
                console("[Router] could not take a job: ", e.what());
            }
            if (sid) {
                process_job(*sid);
                continue;
            }
            std::unique_lock lock(queue_mutex);
            queue_cv.wait_for(lock, std::chrono::milliseconds(std::max(1, options.job_poll_ms)),
                              [&] { return stopping || !queue.empty(); });
            if (stopping)
                return;
            if (!queue.empty())
                queue.pop_front();
        }
    }

    // Renews the leases of the jobs in hand well before they run out, so a long job stays with the
    // process that works on it while that process lives.
    void lease_loop() {
        const auto every = std::chrono::milliseconds(std::max(500, options.job_lease_seconds * 1000 / 3));
        std::unique_lock lock(lease_mutex);
        while (!lease_cv.wait_for(lock, every, [&] { return lease_stopping; })) {
            lock.unlock();
            try {
                db->storage().renew_leases(owner, options.job_lease_seconds);
            } catch (const std::exception& e) {
                console("[Router] could not renew job leases: ", e.what());
            }
            lock.lock();
        }
    }

    void work_loop() {
        for (;;) {
            std::string sid;
            {
                std::unique_lock lock(queue_mutex);
                queue_cv.wait(lock, [&] { return stopping || !queue.empty(); });
                if (stopping)
                    return;
                sid = queue.front();
                queue.pop_front();
            }
            process_job(sid);
        }
    }

    // Runs on a worker. A failure refunds the charge and leaves a note in router_logs/{sid}_failed.json.
    void process_job(const std::string& sid) {
        try {
            const auto job = db->job(sid);
            if (!job || job->status != JobStatus::Processing)
                return;
            Json result = build_result(*job);
            db->finish_job(sid, result.dump());
        } catch (const std::exception& e) {
            console("[Router] job ", sid, " failed: ", e.what());
            try {
                const Json note{{"session_id", sid},
                                {"status", "failed"},
                                {"error", e.what()},
                                {"failed_at", times::iso_utc(times::now())}};
                const fs::path path = logs_dir / (sid + "_failed.json");
                make_private_file(path);
                write_file_atomic(path.string(), json::indented(note));
            } catch (const std::exception& e2) {
                console("[Router] could not write the failure note of ", sid, ": ", e2.what());
            }
            try {
                db->fail_job(sid, e.what());
            } catch (const std::exception& e3) {
                console("[Router] could not mark job ", sid, " failed: ", e3.what());
            }
        }
    }

    Json build_result(const JobRecord& job) {
        if (!QCoreApplication::instance())
            throw std::runtime_error("tile rendering needs a QGuiApplication");
        const Json request = json::parse(job.request_json);
        const auto checked = check_job(request, *tokens);
        if (std::holds_alternative<std::string>(checked))
            throw std::runtime_error(std::get<std::string>(checked));
        const std::string mode = std::get<ParsedJob>(checked).mode;

        struct Piece {
            std::size_t selection = 0;
            std::size_t segment = 0;
            std::string text;
            std::string name;
        };
        std::vector<Piece> pieces;
        const Json& sels = request["selections"];
        for (std::size_t i = 0; i < sels.size(); ++i) {
            const auto segments = segment_text(sels[i]["text"].get<std::string>(), mode);
            for (std::size_t k = 0; k < segments.size(); ++k)
                pieces.push_back({i, k, segments[k], to_hex(random_bytes(ID_BYTES)) + ".qnr"});
        }

        const std::string created_at = times::iso_utc(times::now());
        Json entries = Json::array();
        for (std::size_t p = 0; p < pieces.size(); ++p) {
            const Piece& piece = pieces[p];
            const Json& sel = sels[piece.selection];
            const std::string url =
                sel.contains("url") && sel["url"].is_string() ? sel["url"].get<std::string>() : "";
            const std::string& full = sel["text"].get_ref<const std::string&>();
            long long sel_tokens = this->tokens->count(full);
            if (sel.contains("token_count") && is_integer(sel["token_count"]))
                sel_tokens = std::max(sel_tokens, sel["token_count"].get<long long>());
            const long long tokens = std::max(
                this->tokens->count(piece.text),
                static_cast<long long>(std::llround(static_cast<double>(sel_tokens) * piece.text.size() /
                                                    std::max<std::size_t>(1, full.size()))));

            const Assessment a = assess(piece.text);
            Json extra = Json::object();
            extra["generator"] = GENERATOR;
            extra["session_id"] = job.sid;
            extra["segmentation_mode"] = mode;
            extra["selection_index"] = piece.selection;
            extra["segment_index"] = piece.segment;
            extra["url"] = url;
            extra["created_at"] = created_at;
            if (mode == MODE_CHAIN) {
                extra["chain"] =
                    Json{{"index", p},
                         {"count", pieces.size()},
                         {"prev", p > 0 ? Json(pieces[p - 1].name) : Json(nullptr)},
                         {"next", p + 1 < pieces.size() ? Json(pieces[p + 1].name) : Json(nullptr)}};
            }
            Json meta = tile_metadata(piece.text, a, extra);

            const fs::path final_path = tiles_dir / piece.name;
            const fs::path part_path = tiles_dir / (piece.name + ".part");
            // The container writer writes in place; the rename makes a tile appear whole or not at all.
            make_private_file(part_path);
            tiles::_write_qnr_container(part_path.string(), render_tile_png(piece.text, a), meta);
            fs::rename(part_path, final_path);

            Json entry = Json::object();
            entry["text"] = piece.text;
            entry["url"] = url;
            entry["token_count"] = tokens;
            entry["qnr_path"] = std::string(TILES_DIR_NAME) + "/" + piece.name;
            entry["png_path"] = "";
            entry["selection_index"] = piece.selection;
            entry["segment_index"] = piece.segment;
            if (sel.contains("selection_ref") && sel["selection_ref"].is_string())
                entry["selection_ref"] = sel["selection_ref"];
            entry["metadata"] = std::move(meta);
            entries.push_back(std::move(entry));
        }
        return entries;
    }

    bool is_served_host(const std::string& value) const {
        const std::string host = lower_ascii(trim(value));
        if (std::find(allowed_hosts.begin(), allowed_hosts.end(), host) != allowed_hosts.end())
            return true;
        const std::string suffix = ":" + std::to_string(bound_port);
        return any_ip_host && host.size() > suffix.size() &&
               host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0 &&
               is_ip_literal(host.substr(0, host.size() - suffix.size()));
    }

    // The answer to an accepted post, and to every repeat of it: the first job's session id and where
    // it stands now. 202 while it runs, 200 once finished, so the client polls /result either way.
    void reply_accepted(httplib::Response& res, const JobRecord& job, bool repeated) {
        Json answer{{"session_id", job.sid},
                    {"status", status_word(job)},
                    {"total_tokens", job.total_tokens},
                    {"cost_cents", job.cost_cents},
                    {"balance_cents", db->balance(job.user_id).value_or(0)},
                    {"rate_cents_per_1k", options.rate_cents_per_1k}};
        if (repeated)
            answer["repeated"] = true; // nothing was charged for this post
        reply(res, job.status == JobStatus::Processing ? 202 : 200, answer);
    }

    // Removes the payloads, tiles and failure notes of results older than the retention. Unfinished
    // jobs are never touched: their age is measured from when they finish.
    void sweep_expired_results() {
        if (options.result_retention_days <= 0)
            return;
        const auto cutoff = times::now() - std::chrono::hours(24) * options.result_retention_days;
        const std::vector<JobRecord> purged = db->purge_finished_before(times::iso_utc(cutoff));
        for (const JobRecord& job : purged) {
            std::error_code ec;
            fs::remove(logs_dir / (job.sid + "_failed.json"), ec);
            if (job.result_json.empty())
                continue;
            try {
                for (const Json& entry : json::parse(job.result_json)) {
                    const std::string path = entry.value("qnr_path", "");
                    const std::string name = path.substr(path.find('/') + 1);
                    if (is_tile_name(name))
                        fs::remove(tiles_dir / name, ec);
                }
            } catch (const std::exception& e) {
                console("[Router] could not read the tiles of ", job.sid, ": ", e.what());
            }
        }
        if (!purged.empty())
            console("[Router] removed the results of ", purged.size(), " jobs finished more than ",
                    options.result_retention_days, " days ago");
    }

    void sweep_loop() {
        const auto every = std::chrono::milliseconds(std::max(1, options.retention_sweep_ms));
        std::unique_lock lock(sweep_mutex);
        while (!sweep_cv.wait_for(lock, every, [&] { return sweep_stopping; })) {
            lock.unlock();
            try {
                sweep_expired_results();
            } catch (const std::exception& e) {
                console("[Router] result clean-up failed: ", e.what());
            }
            lock.lock();
        }
    }

    void install_routes();
};

void RouterService::Impl::install_routes() {
    // Before any route: a page of another site, by a form or through a name that resolves to
    // loopback (DNS rebinding), names its own host and cannot send JSON without the browser asking
    // for leave first, which this router never gives.
    http->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (req.get_header_value_count("Host") != 1 || !is_served_host(req.get_header_value("Host"))) {
            reply_error(res, 421,
                        "this router answers only requests addressed to it (Host " + allowed_hosts.front() +
                            ")");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS") {
            const bool pay_form = req.method == "POST" && req.path == PAY_PATH;
            const std::string wanted = pay_form ? FORM_TYPE : JSON_TYPE;
            const bool has_body =
                std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10) > 0;
            const std::string type = media_type(req.get_header_value("Content-Type"));
            if ((has_body || !type.empty()) && type != wanted) {
                reply_error(res, 415, "request body must be " + wanted);
                return httplib::Server::HandlerResponse::Handled;
            }
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    http->set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty())
            return;
        if (res.status == 413)
            reply_error(res, 413,
                        "request body too large (limit " + std::to_string(MAX_BODY_BYTES) + " bytes)");
        else if (res.status == 404)
            reply_error(res, 404, "not found");
        else
            reply_error(res, res.status, "request refused");
    });
    http->set_exception_handler(
        [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
            std::string what = "unknown error";
            try {
                if (ep)
                    std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
            }
            console("[Router] internal error on ", req.method, " ", raw_path(req), ": ", what);
            reply_error(res, 500, "internal error");
        });

    http->Post("/auth/register", [this](const httplib::Request& req, httplib::Response& res) {
        const auto credentials = credentials_body(req, res);
        if (!credentials)
            return;
        const auto& [username, password] = *credentials;
        if (username.empty() || password.empty())
            return reply_error(res, 400, "Username and password cannot be empty.");
        if (!is_valid_username(username))
            return reply_error(res, 400, USERNAME_RULE);
        if (!is_valid_password(password))
            return reply_error(res, 400, PASSWORD_RULE);
        const UserRecord user = make_user_record(username, password, options.pbkdf2_iterations);
        if (db->create_user(user, options.starting_credit_cents) == CreateUserOutcome::Exists)
            return reply_error(res, 409, "Username already taken.");
        reply(res, 201,
              Json{{"ok", true},
                   {"user_id", username},
                   {"balance_cents", options.starting_credit_cents},
                   {"rate_cents_per_1k", options.rate_cents_per_1k}});
    });

    http->Post("/auth/login", [this](const httplib::Request& req, httplib::Response& res) {
        const auto credentials = credentials_body(req, res);
        if (!credentials)
            return;
        const auto& [username, password] = *credentials;
        if (username.empty() || password.empty())
            return reply_error(res, 400, "Username and password are required.");
        if (username.size() > MAX_USERNAME_CHARS || password.size() > MAX_PASSWORD_BYTES)
            return reply_error(res, 401, "Invalid username or password.");
        const auto user = db->find_user(username);
        const bool good =
            user ? verify_password(*user, password) : (verify_password(dummy_user, password), false);
        if (!good)
            return reply_error(res, 401, "Invalid username or password.");
        const std::string secret = verifier->issue_secret(user->user_id);
        reply(res, 200,
              Json{{"user_id", user->user_id},
                   {"hmac_secret", secret},
                   {"balance_cents", db->balance(user->user_id).value_or(0)},
                   {"rate_cents_per_1k", options.rate_cents_per_1k}});
    });

    http->Post("/route", [this](const httplib::Request& req, httplib::Response& res) {
        const auto signed_body = verified_json_body(req, res);
        if (!signed_body)
            return;
        const auto& [user, body_object] = *signed_body;
        const Json* body = &body_object;
        const auto checked = check_job(*body, *tokens);
        if (std::holds_alternative<std::string>(checked))
            return reply_error(res, 400, std::get<std::string>(checked));
        const ParsedJob& job = std::get<ParsedJob>(checked);
        if (job.user_id != user)
            return reply_error(res, 403, "user_id does not match X-Qnr-User");
        const auto ref = job_ref_of(*body);
        if (!ref)
            return reply_error(res, 400, "billing.ref must be \"job:\" followed by 32 hex digits");
        const long long rate = options.rate_cents_per_1k;
        const long long cost = quenor::cost_cents(job.total_tokens, rate);
        JobRecord record;
        record.sid = to_hex(random_bytes(ID_BYTES));
        record.user_id = user;
        record.cost_cents = cost;
        record.total_tokens = job.total_tokens;
        record.request_json = body->dump();
        // Canonical form, so a retry is recognised whatever spacing or member order it was sent with.
        const JobKey key{*ref, router::sha256_hex(json::canonical(*body))};
        JobRecord first;
        switch (db->create_job(record, key, &first)) {
        case CreateJobOutcome::Repeated:
            return reply_accepted(res, first, true);
        case CreateJobOutcome::RefConflict:
            return reply_error(res, 409,
                               "billing.ref " + key.ref +
                                   " already names another job of this user; a new job needs a new ref");
        case CreateJobOutcome::UnknownUser:
            return reply_error(res, 404, "unknown user");
        case CreateJobOutcome::InsufficientFunds: {
            const long long balance = db->balance(user).value_or(0);
            return reply(res, 402,
                         Json{{"error", "Insufficient funds: this job costs " + money_text(cost) +
                                            ", the balance is " + money_text(balance) + ". Top up first."},
                              {"cost_cents", cost},
                              {"balance_cents", balance},
                              {"rate_cents_per_1k", rate}});
        }
        case CreateJobOutcome::Created:
            break;
        }
        enqueue(record.sid);
        reply_accepted(res, record, false);
    });

    http->Get("/result/.*", [this](const httplib::Request& req, httplib::Response& res) {
        const auto sid = path_segment_after(raw_path(req), "/result/");
        if (!sid)
            return reply_error(res, 404, "unknown session");
        const std::string user = req.get_header_value(USER_HEADER);
        if (user.empty())
            return reply_error(res, 401, "missing X-Qnr-User header");
        if (req.has_header(AUTH_HEADER))
            if (const auto why = verify(req, user))
                return reply_error(res, 401, *why);
        const auto job = is_id(*sid) ? db->job(*sid) : std::nullopt;
        // Another user's session answers as unknown, so ids cannot be probed.
        if (!job || job->user_id != user)
            return reply_error(res, 404, "unknown session");
        // 404 like an unknown session, so the application stops polling, but saying why.
        if (job->status == JobStatus::Expired)
            return reply(res, 404,
                         Json{{"error", "this result was removed: finished results are kept " +
                                            std::to_string(options.result_retention_days) + " days"},
                              {"status", "expired"},
                              {"session_id", job->sid}});
        if (job->status == JobStatus::Processing)
            return reply(res, 202, Json{{"status", "pending"}, {"session_id", job->sid}});
        if (job->status == JobStatus::Failed)
            return reply(res, 200, Json{{"status", "failed"}, {"session_id", job->sid}});
        reply(res, 200,
              Json{{"status", "done"},
                   {"session_id", job->sid},
                   {"selections", json::parse(job->result_json)},
                   {"balance_cents", db->balance(job->user_id).value_or(0)},
                   {"rate_cents_per_1k", options.rate_cents_per_1k}});
    });

    http->Get("/qnr/.*", [this](const httplib::Request& req, httplib::Response& res) {
        const auto name = path_segment_after(raw_path(req), "/qnr/");
        // Only names this router makes are served, so no name can reach outside the tile folder.
        if (!name || !is_tile_name(*name))
            return reply_error(res, 400, "invalid tile name");
        const fs::path path = tiles_dir / *name;
        std::error_code ec;
        if (!fs::is_regular_file(path, ec))
            return reply_error(res, 404, "tile not found");
        res.status = 200;
        res.set_content(read_file(path.string()), "application/octet-stream");
    });

    http->Get("/wallet/.*", [this](const httplib::Request& req, httplib::Response& res) {
        const auto user = path_segment_after(raw_path(req), "/wallet/");
        const auto balance = user ? db->balance(*user) : std::nullopt;
        if (!balance)
            return reply_error(res, 404, "unknown user");
        reply(res, 200,
              Json{{"user_id", *user},
                   {"balance_cents", *balance},
                   {"rate_cents_per_1k", options.rate_cents_per_1k}});
    });

    http->Post("/checkout", [this](const httplib::Request& req, httplib::Response& res) {
        const auto signed_body = verified_json_body(req, res);
        if (!signed_body)
            return;
        const auto& [user, body_object] = *signed_body;
        const Json* body = &body_object;
        if (!body->contains("user_id") || !(*body)["user_id"].is_string())
            return reply_error(res, 400, "user_id must be a text");
        if ((*body)["user_id"].get<std::string>() != user)
            return reply_error(res, 403, "user_id does not match X-Qnr-User");
        if (!body->contains("amount_cents") || !is_integer((*body)["amount_cents"]) ||
            ((*body)["amount_cents"].is_number_integer() && (*body)["amount_cents"].get<long long>() < 1) ||
            (*body)["amount_cents"].get<unsigned long long>() >
                static_cast<unsigned long long>(MAX_TOPUP_CENTS))
            return reply_error(
                res, 400, "amount_cents must be a whole number from 1 to " + std::to_string(MAX_TOPUP_CENTS));
        std::string ref;
        if (body->contains("ref") && !(*body)["ref"].is_null()) {
            if (!(*body)["ref"].is_string() || (*body)["ref"].get<std::string>().size() > MAX_REF_CHARS)
                return reply_error(res, 400,
                                   "ref must be a text of at most " + std::to_string(MAX_REF_CHARS) +
                                       " characters");
            ref = (*body)["ref"].get<std::string>();
        }
        CheckoutRecord c{
            to_hex(random_bytes(ID_BYTES)), user, (*body)["amount_cents"].get<long long>(), ref, false,
            to_hex(random_bytes(ID_BYTES))};
        db->create_checkout(c);
        reply(res, 200,
              Json{{"sid", c.sid},
                   {"checkout_url", public_base + "/checkout/pay?sid=" + c.sid},
                   {"status", "pending"},
                   {"amount_cents", c.amount_cents}});
    });

    http->Get("/checkout/status", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string sid = req.get_param_value("sid");
        if (sid.empty())
            return reply_error(res, 400, "sid is required");
        const auto c = is_id(sid) ? db->checkout(sid) : std::nullopt;
        if (!c)
            return reply_error(res, 404, "unknown checkout");
        reply(res, 200,
              Json{{"sid", c->sid},
                   {"status", c->paid ? "paid" : "pending"},
                   {"amount_cents", c->amount_cents}});
    });

    http->Get("/checkout/pay", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string sid = req.get_param_value("sid");
        const auto c = is_id(sid) ? db->checkout(sid) : std::nullopt;
        if (!c)
            return reply_page(res, 404, "Checkout not found",
                              "<h1>Checkout not found</h1><p>No checkout has this id.</p>");
        if (c->paid)
            return reply_page(res, 200, "Already paid",
                              "<h1>Already paid</h1><p>This top-up of " +
                                  html_escape(money_text(c->amount_cents)) +
                                  " was completed earlier. You can close this tab.</p>");
        // Checkouts made before pay tokens existed get theirs on first view.
        const std::string token = c->pay_token.empty()
                                      ? db->assign_pay_token(c->sid, to_hex(random_bytes(ID_BYTES)))
                                      : c->pay_token;
        // The form's one field carries the checkout id with the page's token: a page of another site
        // that learnt the id (it is in the link) still cannot post a payment, as it cannot read this page.
        reply_page(res, 200, "Quenor top-up",
                   "<h1>Quenor top-up</h1><p>Add <b>" + html_escape(money_text(c->amount_cents)) +
                       "</b> to the wallet of <b>" + html_escape(c->user_id) +
                       "</b>.</p><form method='post' action='pay'><input type='hidden' name='sid' value='" +
                       html_escape(c->sid + PAY_TICKET_SEPARATOR + token) + "'><button type='submit'>Pay " +
                       html_escape(money_text(c->amount_cents)) +
                       "</button></form><p class='note'>This is the local router's stand-in for a payment "
                       "provider: no money moves.</p>");
    });

    http->Post("/checkout/pay", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string ticket = req.get_param_value("sid");
        const std::size_t split = ticket.find(PAY_TICKET_SEPARATOR);
        const std::string sid = ticket.substr(0, split);
        const std::string token = split == std::string::npos ? std::string() : ticket.substr(split + 1);
        const PayOutcome outcome = is_id(sid) ? db->pay_checkout(sid, token) : PayOutcome::Unknown;
        switch (outcome) {
        case PayOutcome::Unknown:
            return reply_page(res, 404, "Checkout not found",
                              "<h1>Checkout not found</h1><p>No checkout has this id.</p>");
        case PayOutcome::WrongToken:
            return reply_page(res, 403, "Payment refused",
                              "<h1>Payment refused</h1><p>This payment was not sent from its checkout page. "
                              "Open the checkout link again and press Pay there.</p>");
        case PayOutcome::AlreadyPaid:
            return reply_page(
                res, 200, "Already paid",
                "<h1>Already paid</h1><p>Nothing was charged twice. You can close this tab.</p>");
        case PayOutcome::Paid:
            break;
        }
        reply_page(
            res, 200, "Payment complete",
            "<h1>Payment complete</h1><p>The wallet has been topped up. You can close this tab and return "
            "to Quenor.</p>");
    });
}

RouterService::RouterService(ServiceOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
}

RouterService::~RouterService() {
    stop();
}

const ServiceOptions& RouterService::options() const {
    return impl_->options;
}
std::string RouterService::instance_name() const {
    return impl_->owner;
}
Database& RouterService::database() {
    return *impl_->db;
}
int RouterService::port() const {
    return impl_->bound_port;
}
std::string RouterService::base_url() const {
    return "http://" + impl_->options.host + ":" + std::to_string(impl_->bound_port);
}
std::string RouterService::public_base() const {
    return impl_->public_base;
}

void RouterService::start() {
    Impl& d = *impl_;
    if (d.started)
        return;
    const fs::path root = d.options.data_dir;
    const bool shared = is_postgres_location(d.options.database);
    d.tiles_dir = d.options.tiles_dir.empty() ? root / TILES_DIR_NAME : fs::path(d.options.tiles_dir);
    d.logs_dir = root / LOGS_DIR_NAME;
    make_private_dir(root);
    make_private_dir(d.tiles_dir);
    make_private_dir(d.logs_dir);
    // Leftovers of a render that a kill interrupted; the job itself is rendered again. A tile folder
    // shared with other routers holds their tiles in the making too: only parts older than a lease,
    // which no living writer leaves, are theirs to lose.
    const auto stale_part =
        fs::file_time_type::clock::now() - std::chrono::seconds(d.options.job_lease_seconds);
    for (const auto& item : fs::directory_iterator(d.tiles_dir)) {
        std::error_code ec;
        if (item.path().extension() == ".part") {
            if (!shared || fs::last_write_time(item.path(), ec) < stale_part)
                fs::remove(item.path(), ec);
        } else {
            tighten_existing(item.path());
        }
    }
    for (const auto& item : fs::directory_iterator(d.logs_dir))
        tighten_existing(item.path());
    d.tokens = std::make_unique<TokenCounter>(find_tokenizer_dir(d.options.tokenizer_dir));
    if (shared) {
        const std::string key = signing_key_of(d.options);
        d.db = std::make_unique<Database>(d.options.database);
        d.verifier = std::make_unique<TokenVerifier>(d.db->storage(), key);
        d.owner = to_hex(random_bytes(ID_BYTES));
    } else {
        // SQLite gives the -wal and -shm files the database file's mode.
        const fs::path db_path = root / DB_FILE_NAME;
        make_private_file(db_path);
        for (const char* suffix : {"-wal", "-shm", "-journal"})
            tighten_existing(db_path.string() + suffix);
        d.db = std::make_unique<Database>(db_path.string());
        d.verifier = std::make_unique<TokenVerifier>();
    }
    d.dummy_user = make_user_record("dummy", "Dummy-password-1", d.options.pbkdf2_iterations);
    d.sweep_expired_results();

    GateLimits limits;
    limits.max_body_bytes = MAX_BODY_BYTES;
    limits.max_head_bytes = MAX_HEAD_BYTES;
    limits.request_deadline = std::chrono::milliseconds(d.options.request_deadline_ms);
    limits.answer_deadline = ANSWER_DEADLINE;
    limits.max_connections_per_address = d.options.max_connections_per_address;
    limits.max_connections = d.options.max_connections;
    limits.workers = std::max(1, d.options.http_workers);
    d.http = std::make_unique<GatedServer>(limits);
    d.http->set_payload_max_length(MAX_BODY_BYTES);
    d.install_routes();
    if (d.options.port == 0) {
        d.bound_port = d.http->bind_to_any_port(d.options.host);
        if (d.bound_port <= 0)
            throw std::runtime_error("cannot bind " + d.options.host);
    } else {
        if (!d.http->bind_to_port(d.options.host, d.options.port))
            throw std::runtime_error("cannot bind " + d.options.host + ":" + std::to_string(d.options.port) +
                                     " (is another router running?)");
        d.bound_port = d.options.port;
    }
    d.public_base = d.options.public_base.empty() ? base_url() : d.options.public_base;
    d.allowed_hosts = served_hosts(d.options.host, d.bound_port, d.public_base);
    d.any_ip_host = is_wildcard(d.options.host);
    d.http->start_gate();

    d.stopping = false;
    if (d.db->shared()) {
        for (int i = 0; i < d.options.workers; ++i)
            d.workers.emplace_back([&d] { d.shared_work_loop(); });
        d.lease_stopping = false;
        d.lease_keeper = std::thread([&d] { d.lease_loop(); });
    } else {
        for (int i = 0; i < d.options.workers; ++i)
            d.workers.emplace_back([&d] { d.work_loop(); });
        for (const std::string& sid : d.db->unfinished_jobs())
            d.enqueue(sid);
    }
    if (d.options.result_retention_days > 0) {
        d.sweep_stopping = false;
        d.sweeper = std::thread([&d] { d.sweep_loop(); });
    }
    d.listener = std::thread([&d] { d.http->listen_after_bind(); });
    // httplib's stop() is a no-op until the accept loop runs, so a stop() right after start()
    // would otherwise leave the listener running for ever.
    const auto give_up = std::chrono::steady_clock::now() + LISTEN_START_LIMIT;
    while (!d.http->is_running() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    d.started = true;
}

void RouterService::stop() {
    Impl& d = *impl_;
    if (!d.started)
        return;
    d.http->stop();
    if (d.listener.joinable())
        d.listener.join();
    d.http->stop_gate();
    {
        std::lock_guard lock(d.queue_mutex);
        d.stopping = true;
        d.queue.clear();
    }
    d.queue_cv.notify_all();
    for (auto& w : d.workers)
        w.join();
    d.workers.clear();
    {
        std::lock_guard lock(d.lease_mutex);
        d.lease_stopping = true;
    }
    d.lease_cv.notify_all();
    if (d.lease_keeper.joinable())
        d.lease_keeper.join();
    {
        std::lock_guard lock(d.sweep_mutex);
        d.sweep_stopping = true;
    }
    d.sweep_cv.notify_all();
    if (d.sweeper.joinable())
        d.sweeper.join();
    d.verifier.reset();
    d.db.reset();
    d.started = false;
}

} // namespace quenor::server
