/*
 * Works out where the program finds its resources and keeps its per-user data, and which user id
 * may name a folder. Resources are searched for from the executable's folder outwards, and the
 * answer is kept for the life of the process. The data folders are computed afresh on each call
 * and are not created here.
 */
#include "app/app_paths.h"

#include "core/text_util.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <filesystem>
#include <system_error>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace quenor::app {
namespace {

const QString RESOURCE_FOLDER = QStringLiteral("resources");
// A file every resource folder holds; it tells ours apart from unrelated "resources" folders.
const QString RESOURCE_MARKER = QStringLiteral("inject_bridge.js");
const QString CA_BUNDLE = QStringLiteral("ca-certificates.crt");
constexpr int RESOURCE_SEARCH_LEVELS = 3;

// The executable's folder, also before the Qt application object exists.
QString executable_dir() {
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
#ifdef Q_OS_WIN
    wchar_t buffer[MAX_PATH * 4];
    DWORD n = GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(std::size(buffer)));
    if (n > 0)
        return QFileInfo(QString::fromWCharArray(buffer, static_cast<int>(n))).absolutePath();
#else
    // With an error_code, read_symlink reports failure without throwing, and the current directory
    // is used instead.
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec)
        return QFileInfo(QString::fromStdString(exe.string())).absolutePath();
#endif
    return QDir::currentPath();
}

QString find_resource_dir() {
    QDir dir(executable_dir());
    // Tries the executable's folder, its parent and its grandparent: from /a/b/c these are /a/b/c,
    // /a/b and /a, each with "resources" appended.
    for (int level = 0; level < RESOURCE_SEARCH_LEVELS; ++level) {
        if (QFileInfo::exists(dir.filePath(RESOURCE_FOLDER + QLatin1Char('/') + RESOURCE_MARKER)))
            return QDir(dir.filePath(RESOURCE_FOLDER)).absolutePath();
        if (!dir.cdUp())
            break;
    }
    QDir installed(executable_dir() + QStringLiteral("/../share/quenor"));
    if (QFileInfo::exists(installed.filePath(RESOURCE_MARKER)))
        return installed.absolutePath();
    return QDir::currentPath();
}

} // namespace

QString resource_dir() {
    // Set once, on the first call; even the current-directory fallback then stays, wherever the
    // process moves later.
    static const QString dir = find_resource_dir();
    return dir;
}

QString resource_path(const QString& name) {
    return QDir(resource_dir()).filePath(name);
}

QString ca_bundle_path() {
    return resource_path(CA_BUNDLE);
}

QString app_root() {
    const QString local = qEnvironmentVariable("LOCALAPPDATA");
    if (!local.isEmpty())
        return local;
    return QDir::homePath();
}

QString application_folder() {
    return QDir(app_root()).filePath(QStringLiteral("Quenor"));
}

QString login_dir() {
    return QDir(QDir::homePath()).filePath(QStringLiteral("AppData/Local/Quenor"));
}

bool is_plain_folder_name(const std::string& id) {
    if (id.empty() || id == "." || id == "..")
        return false;
    // The length 4 is needed to put the NUL in the set; without it the string would end before it.
    return id.find_first_of(std::string("/\\:\0", 4)) == std::string::npos;
}

std::string window_user(const std::optional<std::string>& given, const std::optional<std::string>& cached) {
    // A given id wins even when blank: given " " with cached "bob" yields "anon", not "bob".
    std::string id = given ? trim(*given) : (cached ? trim(*cached) : std::string());
    if (id.empty() || !is_plain_folder_name(id))
        return "anon";
    return id;
}

} // namespace quenor::app
