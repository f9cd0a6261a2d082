#include "app/single_instance.h"

#include "core/atomic_file.h"
#include "core/console.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <memory>

namespace quenor::app {
namespace {

const QString SERVER_PREFIX = QStringLiteral("quenor-browser-");
// The socket lives in the data folder, which only its user can enter: in a shared folder such as
// /tmp another local user could take the name first and receive every later start's arguments.
const QString SOCKET_FILE_NAME = QStringLiteral("instance.sock");
// A Unix socket's path holds 108 bytes; a deeper folder uses the user's own runtime folder.
constexpr qsizetype MAX_SOCKET_PATH_BYTES = 100;
constexpr int SERVER_HASH_HEX = 32;
constexpr unsigned long CONNECT_RETRY_MS = 100;
// Arguments travel as UTF-8, each ended by a NUL: no argument of a command line can hold one,
// and the sender closing the connection ends the message.
constexpr char ARGUMENT_END = '\0';

int remaining_ms(const QDeadlineTimer& deadline) {
    return static_cast<int>(std::max<qint64>(deadline.remainingTime(), 0));
}

QString canonical_folder(const QString& folder) {
    const QFileInfo info(folder);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

} // namespace

SingleInstance::SingleInstance(const QString& data_folder, QObject* parent)
    : QObject(parent), folder_(data_folder),
      lock_(QDir(data_folder).filePath(QString::fromLatin1(LOCK_FILE_NAME))) {
    try {
        make_private_folder(folder_.toStdString());
    } catch (const std::exception& e) {
        error_ = QString::fromStdString(e.what());
    }
    server_name_ = server_name_for(folder_);
    // Never judge the lock by its age: a copy may run for weeks. A lock whose process is gone
    // (crash, SIGKILL) is recognised by QLockFile's process check and taken over.
    lock_.setStaleLockTime(0);
}

SingleInstance::~SingleInstance() {
    // The socket goes before the lock: once the lock is free a new writer may listen on the same
    // name, and closing our server afterwards would remove its socket file.
    if (server_)
        server_->close();
}

QString SingleInstance::lock_path() const {
    return QDir(folder_).filePath(QString::fromLatin1(LOCK_FILE_NAME));
}

QString SingleInstance::server_name_for(const QString& data_folder) {
    const QString folder = canonical_folder(data_folder);
    const QString inside = QDir(folder).filePath(SOCKET_FILE_NAME);
#ifdef Q_OS_WIN
    // Named pipes have no folder; their access is the user's alone (UserAccessOption).
    const bool fits = false;
#else
    const bool fits = QFile::encodeName(inside).size() <= MAX_SOCKET_PATH_BYTES;
#endif
    if (fits)
        return inside;
    const QByteArray hash = QCryptographicHash::hash(folder.toUtf8(), QCryptographicHash::Sha256);
    const QString name = SERVER_PREFIX + QString::fromLatin1(hash.toHex().left(SERVER_HASH_HEX));
#ifdef Q_OS_WIN
    return name;
#else
    // Qt makes sure this folder is the user's own and 0700; empty when it cannot be.
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return runtime.isEmpty() ? QString() : QDir(runtime).filePath(name);
#endif
}

SingleInstance::Claim SingleInstance::claim() {
    if (lock_.isLocked() || lock_.tryLock(0))
        return Claim::Writer;
    if (lock_.error() == QLockFile::LockFailedError)
        return Claim::AlreadyRunning;
    if (error_.isEmpty())
        error_ = lock_.error() == QLockFile::PermissionError
                     ? QStringLiteral("no permission to create ") + lock_path()
                     : QStringLiteral("cannot create ") + lock_path();
    return Claim::Unguarded;
}

bool SingleInstance::listen() {
    if (server_)
        return server_->isListening();
    if (server_name_.isEmpty()) {
        error_ = QStringLiteral("no private folder for the start-up socket of ") + folder_;
        return false;
    }
    server_ = new QLocalServer(this);
    // Only the same user may bring this window forward.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // Only the lock holder gets here, so whatever answers to the name is a leftover of a copy
    // that crashed; on Unix its socket file would make a plain listen fail.
    QLocalServer::removeServer(server_name_);
    if (!server_->listen(server_name_)) {
        error_ = server_->errorString();
        return false;
    }
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::accept_connections);
    return true;
}

void SingleInstance::accept_connections() {
    while (QLocalSocket* socket = server_->nextPendingConnection())
        receive(socket);
}

void SingleInstance::receive(QLocalSocket* socket) {
    auto message = std::make_shared<QByteArray>();
    // Ends the connection once, whichever of the end, the size cap or the time-out comes first.
    auto finish = [this, socket, message](const char* refused) {
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
        if (refused) {
            console("[Startup] ignored a later start's message: ", refused);
            return;
        }
        QStringList arguments;
        for (const QByteArray& part : message->split(ARGUMENT_END))
            arguments << QString::fromUtf8(part);
        // split() leaves one part after the last terminator: empty, or cut short by a sender
        // that died while writing.
        arguments.removeLast();
        emit activation_requested(arguments);
    };
    auto take = [socket, message] {
        message->append(socket->readAll());
        return message->size() <= MAX_MESSAGE_BYTES;
    };
    connect(socket, &QLocalSocket::readyRead, this, [take, finish] {
        if (!take())
            finish("too long");
    });
    connect(socket, &QLocalSocket::disconnected, this,
            [take, finish] { finish(take() ? nullptr : "too long"); });
    QTimer::singleShot(RECEIVE_TIMEOUT_MS, this, [socket = QPointer<QLocalSocket>(socket), finish] {
        if (socket && socket->state() != QLocalSocket::UnconnectedState)
            finish("not finished in time");
    });
}

bool SingleInstance::hand_over(const QStringList& arguments, int timeout_ms) {
    QByteArray message;
    for (const QString& argument : arguments)
        message += argument.toUtf8() + ARGUMENT_END;
    if (server_name_.isEmpty()) {
        error_ = QStringLiteral("no private folder for the start-up socket of ") + folder_;
        return false;
    }
    const QDeadlineTimer deadline(timeout_ms);
    QLocalSocket socket;
    while (true) {
        socket.connectToServer(server_name_);
        if (socket.waitForConnected(remaining_ms(deadline)))
            break;
        if (deadline.hasExpired()) {
            error_ = socket.errorString();
            return false;
        }
        socket.abort();
        QThread::msleep(CONNECT_RETRY_MS);
    }
    socket.write(message);
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(remaining_ms(deadline))) {
            error_ = socket.errorString();
            return false;
        }
    }
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState)
        socket.waitForDisconnected(remaining_ms(deadline));
    return true;
}

} // namespace quenor::app
