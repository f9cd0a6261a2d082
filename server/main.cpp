// quenor-router: the local router service. Serves until SIGINT or SIGTERM.
#include "core/console.h"
#include "server/options.h"
#include "server/router_service.h"

#include <QGuiApplication>

#include <csignal>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <cstdlib>
#include <iostream>
#include <pthread.h>

int main(int argc, char** argv) {
#ifdef __GLIBC__
    // Each tile is drawn on a fresh megabyte image. With glibc's sliding thresholds a render thread's
    // arena handed that memory back after every tile and faulted it in again for the next: twice the
    // CPU per job. Fixed thresholds keep it in the arena.
    mallopt(M_MMAP_THRESHOLD, 16 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
    std::vector<std::string> args(argv + 1, argv + argc);
    const quenor::server::ParsedOptions parsed = quenor::server::parse_options(args);
    if (parsed.show_help) {
        std::cout << quenor::server::usage_text();
        return 0;
    }
    if (!parsed.error.empty()) {
        std::cerr << "quenor-router: " << parsed.error << "\n\n" << quenor::server::usage_text();
        return 2;
    }
    // Tiles are drawn with Qt's painter; the offscreen platform needs no display.
    if (std::getenv("QT_QPA_PLATFORM") == nullptr)
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QGuiApplication app(argc, argv);

    // Block the stop signals in every thread we start, then wait for them here.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    quenor::server::RouterService service(parsed.options);
    try {
        service.start();
    } catch (const std::exception& e) {
        std::cerr << "quenor-router: " << e.what() << "\n";
        return 1;
    }
    const auto& o = service.options();
    // The database's address is not printed: it may carry a password.
    const std::string store = service.instance_name().empty()
                                  ? std::string()
                                  : ", shared PostgreSQL store, instance " + service.instance_name();
    std::string metrics;
    if (!o.metrics_host.empty()) {
        const bool v6 = o.metrics_host.find(':') != std::string::npos;
        metrics = ", metrics on " + (v6 ? "[" + o.metrics_host + "]" : o.metrics_host) + ":" +
                  std::to_string(service.metrics_port());
    }
    quenor::console("[Router] quenor-router listening on ", service.base_url(), " (data ", o.data_dir,
                    ", rate ", o.rate_cents_per_1k, " cents/1K tokens, starting credit ",
                    o.starting_credit_cents, " cents", store, metrics, ")");
    int received = 0;
    sigwait(&stop_signals, &received);
    quenor::console("[Router] stopping (signal ", received, ")");
    service.stop();
    return 0;
}
