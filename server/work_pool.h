#pragma once
// A fixed set of threads working through a bounded queue: a full queue refuses new work at once, so a
// flood is answered "busy" instead of piling up behind the work of everyone else.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quenor::server {

// Lowers the calling thread's scheduling priority to nice (Linux threads each have their own), so
// that its long CPU work yields to short requests. False when the system refused.
bool lower_this_thread_priority(int nice);

class WorkPool {
  public:
    // nice: how much lower than the process's own the threads' scheduling priority is (Linux
    // threads each have their own), so that long CPU work yields to short requests.
    WorkPool(std::string name, int threads, std::size_t max_queued, int nice = 0);
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // False when the queue is full or the pool is stopping; the task is then not run.
    bool submit(std::function<void()> task);
    // Runs what is queued, then ends the threads.
    void stop();

  private:
    void run();
    std::string name_;
    std::size_t max_queued_;
    int nice_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

} // namespace quenor::server
