#pragma once
// Process start-up, split so that tests can run the same preparation as the application.

#include <optional>

namespace quenor::app {

class SingleInstance;

// Before the Qt application object exists: SSL_CERT_FILE, APP_DIR and the login settings, the
// Windows application user model id, the "quenor:" scheme registration, and the web pages opened
// to screen readers.
void prepare_process();

// Once the Qt application exists and before anything reads the data folder: either this process
// becomes the folder's one writer (listening for later starts; nullopt, go on), or another copy
// holds the folder and gets this start's arguments instead (the exit status to leave with: 0 when
// handed over, 1 when that copy did not answer). A folder that cannot be locked goes unguarded.
std::optional<int> guard_data_folder(SingleInstance& guard);

// The whole start-up: prepare_process, the Qt application, the one-copy guard on
// application_folder(), the hidden main window and the login screen; returns the event loop's
// exit status. A later start on the same folder brings the running copy's window forward instead.
int run_application(int argc, char** argv);

} // namespace quenor::app
