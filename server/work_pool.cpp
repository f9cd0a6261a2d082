/*
 * Runs submitted tasks on a fixed set of threads that share one queue under one mutex. A
 * submission is queued and wakes one thread, which takes the oldest task and runs it outside the
 * lock. Stopping sets a flag, wakes the threads and joins them once the queue is drained.
 */
#include "server/work_pool.h"

#include "core/console.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

namespace quenor::server {

bool lower_this_thread_priority(int nice) {
    // PRIO_PROCESS with a kernel thread id reaches just that thread on Linux.
    return setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), nice) == 0;
}

WorkPool::WorkPool(std::string name, int threads, std::size_t max_queued, int nice)
    : name_(std::move(name)), max_queued_(std::max<std::size_t>(1, max_queued)), nice_(nice) {
    for (int i = 0; i < std::max(1, threads); ++i)
        threads_.emplace_back([this] { run(); });
}

WorkPool::~WorkPool() {
    stop();
}

bool WorkPool::submit(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || queue_.size() >= max_queued_)
            return false;
        queue_.push_back(std::move(task));
    }
    cv_.notify_one();
    return true;
}

void WorkPool::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ && threads_.empty())
            return;
        stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_)
        t.join();
    threads_.clear();
}

void WorkPool::run() {
    if (nice_ > 0 && !lower_this_thread_priority(nice_))
        console("[Router] ", name_, ": could not lower the thread's priority");
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            // The stop flag ends the wait but not the loop: a thread leaves only on an empty
            // queue.
            cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty())
                return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task();
    }
}

} // namespace quenor::server
