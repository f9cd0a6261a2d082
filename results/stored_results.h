#pragma once
// The owner of one user's results store and its file. The file is read on a worker while the
// login window is up and taken over at the first use of the store (at the latest at sign-in), so
// nobody ever sees a store that is only partly read. Every save goes through here, and one that
// the file system refuses is announced, never lost in silence. Lives on the GUI thread, which
// alone touches the store once it has been taken over.
#include "results/results_store.h"

#include <QObject>
#include <QString>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quenor::results {

class StoredResults : public QObject {
    Q_OBJECT
  public:
    // data_folder holds the store file; it never moves while the object lives.
    explicit StoredResults(std::string data_folder, QObject* parent = nullptr);
    ~StoredResults() override;

    ResultsStore& store() { return store_; }
    const ResultsStore& store() const { return store_; }
    const std::string& path() const { return path_; }

    // Starts reading the file: on a worker once the event loop runs, or at the first use of the
    // store, whichever comes first.
    void load();
    // Takes the store read by load() over, waiting for the worker when it is not done. Calls
    // after the first do nothing.
    void take_loaded();

    // Writes the store atomically; false, with save_failed, when the file could not be written
    // (the records stay in memory).
    bool save();

    // A finished job's entries, stored under a fresh key: each entry's tile is copied into the
    // data folder under that key, the record is added, noted(key) runs before the file is
    // written (a pending job notes where its result goes, so a crash in between stores it once),
    // and the store is saved.
    struct Added {
        std::string key;
        std::vector<Json> entries; // as stored, tiles renamed
        bool saved = false;
    };
    Added add_result(std::vector<Json> entries, const std::function<void(const std::string& key)>& noted);

    // Copies the tile ref names into the data folder under a name made from key and idx, and
    // returns the copy's reference. Only files inside the data folder are ever read.
    std::string stash_tile(const std::string& ref, const std::string& key, int idx) const;

  signals:
    // The store is in place after take_loaded; from_file: records were read (not a missing or
    // unreadable file, which is set aside).
    void loaded(bool from_file);
    void save_failed(const QString& why);

  private:
    void start_worker();

    std::string folder_;
    std::string path_;
    ResultsStore store_;
    std::shared_ptr<std::packaged_task<StoreLoad()>> task_;
    std::future<StoreLoad> loading_;
    std::thread loader_;
};

} // namespace quenor::results
