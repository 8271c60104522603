// threadRunner.h - a thread that runs the test's closures on itself, since
// the priority mapper and processor assignment act on the calling thread.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace testsupport {

class ThreadRunner {
public:
    ThreadRunner() : thread_([this] { loop(); }) {}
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

    // Runs f on the thread and waits for its result.
    template <class F>
    auto run(F f) -> decltype(f())
    {
        if constexpr (std::is_void_v<decltype(f())>) {
            submit(f);
        } else {
            decltype(f()) result{};
            submit([&] { result = f(); });
            return result;
        }
    }

    pthread_t handle() { return thread_.native_handle(); }
    // Read from outside, as the mapper reads other threads.
    int policy() { return scheduling().first; }
    int linuxPriority() { return scheduling().second; }

private:
    std::pair<int, int> scheduling()
    {
        int policy = 0;
        sched_param param{};
        pthread_getschedparam(handle(), &policy, &param);
        return {policy, param.sched_priority};
    }
    void submit(std::function<void()> job)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        job_ = std::move(job);
        wake_.notify_all();
        wake_.wait(lock, [this] { return !job_; });
    }
    void loop()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {  // only this thread writes it
            wake_.wait(lock, [this] { return static_cast<bool>(job_); });
            lock.unlock();
            job_();
            lock.lock();
            job_ = nullptr;
            wake_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::function<void()> job_;
    bool stopping_ = false;
    std::thread thread_;
};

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
