#pragma once
// Where the application finds its resource files and keeps its per-user folders.
#include <QString>

#include <optional>
#include <string>

namespace quenor::app {

// The folder that holds the resource files: a "resources" folder beside the executable or up to
// two levels above it (the build tree copies them to <build>/resources), else the installed data
// folder <prefix>/share/quenor, else the current working directory made absolute.
QString resource_dir();
// Path of a resource file; its presence is not checked.
QString resource_path(const QString& name);
// The CA bundle installed with the application (SSL_CERT_FILE).
QString ca_bundle_path();

// LOCALAPPDATA when set and not empty, else the home directory.
QString app_root();
// root / Quenor: holds user_session.json.
QString application_folder();
// home / AppData / Local / Quenor, always under the home directory: holds session.json.
QString login_dir();

// Trims white space; an empty id, and one that is not a single plain folder name (holds "/",
// "\\" or ":", is "." or "..", or holds a NUL), becomes "anon".
std::string window_user(const std::optional<std::string>& given, const std::optional<std::string>& cached);
bool is_plain_folder_name(const std::string& id);

} // namespace quenor::app
