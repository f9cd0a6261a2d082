#include "core/crash_point.h"

#include "core/env.h"

#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#endif

namespace quenor {

void crash_point(const char* name) {
    static const std::string chosen = env_text("QNR_CRASH_AT");
    if (chosen.empty() || chosen != name)
        return;
#ifdef _WIN32
    TerminateProcess(GetCurrentProcess(), 9);
#else
    // SIGKILL: no handler, no destructor, no flush runs, exactly as when the system ends us.
    std::raise(SIGKILL);
#endif
    std::_Exit(9);
}

} // namespace quenor
