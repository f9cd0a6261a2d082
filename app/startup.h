#pragma once
// Process start-up, split so that tests can run the same preparation as the application.

namespace quenor::app {

// Before the Qt application object exists: SSL_CERT_FILE, APP_DIR and the login settings, the
// Windows application user model id, and the "quenor:" scheme registration.
void prepare_process();

// The whole start-up: prepare_process, the Qt application, the hidden main window and the
// login screen; returns the event loop's exit status.
int run_application(int argc, char** argv);

} // namespace quenor::app
