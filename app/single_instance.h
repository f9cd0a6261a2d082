#pragma once
// One writer per data folder. Every copy of the application keeps the results store and the
// activity log in memory and writes them whole, so a second copy on the same folder would drop
// what the first one saved. The first start holds a lock file in the folder for its whole life and
// listens on a local socket named after the folder; a later start finds the lock held, hands its
// arguments over that socket and leaves. No widgets: the owner decides what "come forward" means.
#include <QLockFile>
#include <QObject>
#include <QString>
#include <QStringList>

class QLocalServer;
class QLocalSocket;

namespace quenor::app {

class SingleInstance : public QObject {
    Q_OBJECT

  public:
    enum class Claim {
        Writer,         // this process holds the lock: it is the folder's one writer
        AlreadyRunning, // a live process holds it: hand over and leave
        Unguarded,      // the lock file cannot be made (folder missing or read-only): no guard
    };

    static constexpr const char* LOCK_FILE_NAME = "quenor-browser.lock";
    // A later start may come while the first one is still between its lock and its listen.
    static constexpr int HAND_OVER_TIMEOUT_MS = 5000;
    // Arguments are a command line's worth of text; anything longer is not a later start.
    static constexpr qint64 MAX_MESSAGE_BYTES = 64 * 1024;
    static constexpr int RECEIVE_TIMEOUT_MS = 5000;

    // data_folder: the folder all users' data hangs from. It is created when missing.
    explicit SingleInstance(const QString& data_folder, QObject* parent = nullptr);
    ~SingleInstance() override;

    Claim claim();
    // The writer only: removes a socket left by a copy that crashed, then listens. On failure
    // later starts still find the lock held; they just cannot bring this copy forward.
    bool listen();
    // A later start only: sends the arguments to the writer. False with error() when it could
    // not be reached within the time-out.
    bool hand_over(const QStringList& arguments, int timeout_ms = HAND_OVER_TIMEOUT_MS);

    QString data_folder() const { return folder_; }
    QString lock_path() const;
    QString server_name() const { return server_name_; }
    QString error() const { return error_; }

    // A socket in the data folder itself (by its canonical path, so two spellings of one folder meet
    // and copies on different folders never do), where no other user can take the name first.
    static QString server_name_for(const QString& data_folder);

  signals:
    // Emitted in the writer, on the GUI thread, once per later start.
    void activation_requested(const QStringList& arguments);

  private:
    void accept_connections();
    void receive(QLocalSocket* socket);

    QString folder_;
    QString server_name_;
    QString error_;
    QLockFile lock_;
    QLocalServer* server_ = nullptr;
};

} // namespace quenor::app
