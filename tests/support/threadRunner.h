// threadRunner.h - a thread that runs the test's closures on itself, since
// the priority mapper and processor assignment act on the calling thread.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace testsupport {

class ThreadRunner {
public:
    ThreadRunner() : thread_([this] { loop(); })
    {
        tid_ = run([] { return static_cast<pid_t>(syscall(SYS_gettid)); });
    }
    ~ThreadRunner()
    {
        // End as an ordinary thread: a real-time thread spinning in a
        // sanitizer's lock at exit could starve the lock's holder.
        run([this] {
            sched_param normal{};
            pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
            stopping_ = true;
        });
        thread_.join();
    }

    // Runs f on the thread and returns its result.
    template <class F>
    auto run(F f) -> decltype(f())
    {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        std::unique_lock<std::mutex> lock(mutex_);
        job_ = [&] { task(); };
        wake_.notify_all();
        wake_.wait(lock, [this] { return !job_; });
        return result.get();
    }

    pthread_t handle() { return thread_.native_handle(); }
    pid_t tid() const { return tid_; }
    // Read from the kernel by id, as the mapper sets it: the C library's
    // copy of another thread's scheduling is stale after such a change.
    int policy() { return scheduling().first; }
    int linuxPriority() { return scheduling().second; }

private:
    std::pair<int, int> scheduling()
    {
        sched_param param{};
        sched_getparam(tid_, &param);
        return {sched_getscheduler(tid_), param.sched_priority};
    }
    void loop()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {  // written only by this thread's last job
            wake_.wait(lock, [this] { return static_cast<bool>(job_); });
            job_();
            job_ = nullptr;
            wake_.notify_all();
        }
    }

    std::mutex mutex_;  // guards job_; held while a job runs
    std::condition_variable wake_;
    std::function<void()> job_;
    bool stopping_ = false;
    pid_t tid_ = 0;
    std::thread thread_;
};

inline std::vector<int> allowedProcessors(pthread_t thread)
{
    cpu_set_t set;
    std::vector<int> processors;
    pthread_getaffinity_np(thread, sizeof set, &set);
    for (int k = 0; k < CPU_SETSIZE; ++k)
        if (CPU_ISSET(k, &set))
            processors.push_back(k);
    return processors;
}

inline bool canUseRealTime()
{
    ThreadRunner probe;
    return probe.run([] {
        sched_param param{};
        param.sched_priority = 31;
        return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    });
}

}  // namespace testsupport
