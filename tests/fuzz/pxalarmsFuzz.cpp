// pxalarmsFuzz.cpp - libFuzzer target: each input is a sequence of exported
// calls with hostile arguments, made by the fuzzing thread and three worker
// threads (activation binds the calling thread), followed by a clean-up that
// must leave the library at rest: every ticket buyable, every name gone, the
// priority mapper empty, every worker at SCHED_OTHER with no structure.
#include <fuzzer/FuzzedDataProvider.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "hostRuntime.h"
#include "priorityMapper.h"
#include "processObjects.h"
#include "pxalarms.h"

namespace {

#define CHECK(cond)                                                          \
    do {                                                                     \
        if (!(cond)) {                                                       \
            std::fprintf(stderr, "invariant broken: %s (line %d)\n", #cond, __LINE__); \
            std::abort();                                                    \
        }                                                                    \
    } while (0)

// Three workers give the library threads to bind on activation; four slots index both the shared
// refs and each worker's records; 128 is the number of tickets the clean-up buys, aborts,
// deactivates and returns.
constexpr int kWorkers = 3, kSlots = 4, kTickets = 128;
using Ms = std::chrono::milliseconds;

// A host thread that runs one queued call at a time; never spins, so at a
// real-time priority it only ever sleeps in the library.
class Worker {
public:
    // The thread starts in the constructor, so each Worker is ready to take jobs as soon as
    // workers() first builds the array.
    Worker() : thread_([this] { loop(); }) {}
    // job_ stays non-null from the moment a job is posted until it has returned, so busy() is true
    // for a worker still blocked inside a library call.
    bool busy() { std::lock_guard<std::mutex> l(m_); return job_ != nullptr; }
    // Posts `job` if idle and waits up to `bound` for it; false if still busy.
    bool run(std::function<void()> job, Ms bound)
    {
        std::unique_lock<std::mutex> l(m_);
        // First waits up to `bound` for a previous job to end, then waits up to `bound` again for
        // this one, so a run can take up to twice the bound; a false return leaves the job posted
        // and the worker busy.
        if (!cv_.wait_for(l, bound, [&] { return job_ == nullptr; }))
            return false;
        job_ = std::move(job);
        // Wakes the worker's loop; the same condition variable also wakes the waits in run and
        // idleWithin when the job is cleared.
        cv_.notify_all();
        return cv_.wait_for(l, bound, [&] { return job_ == nullptr; });
    }
    // Posts nothing; used to prove that a worker left blocked after run timed out comes back
    // within the bound.
    bool idleWithin(Ms bound)
    {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, bound, [&] { return job_ == nullptr; });
    }
    pid_t tid = 0;

private:
    void loop()
    {
        // tid is the kernel thread id, set once on the worker's own thread before its first job.
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        std::unique_lock<std::mutex> l(m_);
        for (;;) {
            cv_.wait(l, [&] { return job_ != nullptr; });
            // The lock is dropped while the job runs so busy(), run() and idleWithin() on other
            // threads can read job_ instead of stalling behind a sleeping call.
            l.unlock();
            job_();
            l.lock();
            // Cleared only after the job returns, then every waiter is notified; this is the
            // single point where a worker becomes idle again.
            job_ = nullptr;
            cv_.notify_all();
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::function<void()> job_;  // guarded by m_
    std::thread thread_;
};

Worker* workers()
{
    // The array is never deleted: the worker threads loop forever and are never joined, and
    // destroying a joinable std::thread would call std::terminate.
    static Worker* w = new Worker[kWorkers];  // lives as long as the process
    return w;
}

// Host strings: a handle whose count may be negative, zero or exact.
LStr** makeLStr(const std::string& s, int32_t count)
{
    // The handle holds the int32 count followed by the bytes, with no terminator; `count` is
    // stored as given, so it can disagree with the bytes actually copied.
    auto h = reinterpret_cast<LStr**>(DSNewHandle(sizeof(int32_t) + s.size()));
    std::memcpy((*h)->str, s.data(), s.size());
    (*h)->cnt = count;
    return h;
}

// Holds per-input state: refs receive tickets from AlarmNew, recs are the records handed to
// activate and wait, and names, creations and scanCreations record enough for cleanUp to undo
// every creation.
struct Host {
    explicit Host(FuzzedDataProvider& provider) : in(provider) {}
    FuzzedDataProvider& in;
    AlarmRef refs[kSlots] = {};
    TimeParamRec recs[kWorkers][kSlots] = {};  // one per worker, so no two threads share one
    std::set<std::string> names;  // named sources the input touched
    std::map<std::string, int> creations;
    int scanCreations = 0;

    int64_t pick64(std::initializer_list<int64_t> fixed)
    {
        // Half the time a listed boundary value, otherwise a small value in -3..40.
        if (in.ConsumeBool())
            return *(fixed.begin() + in.ConsumeIntegralInRange<size_t>(0, fixed.size() - 1));
        return in.ConsumeIntegralInRange<int64_t>(-3, 40);
    }
    std::string anyName()
    {
        static const char* pool[] = {"A", "B", "___SwTrigTSrc_3", pxalarms::kScannedIOTSrcName, ""};
        if (in.ConsumeBool())
            return pool[in.ConsumeIntegralInRange<int>(0, 4)];
        std::string s = in.ConsumeRandomLengthString(300);
        // Cut at the first NUL because the library receives name.c_str() and would stop there
        // anyway; for example "ab\0cd" becomes "ab".
        return s.substr(0, s.find('\0'));  // the host passes C strings
    }
    LStr** hostString(const std::string& s)
    {
        const int32_t n = static_cast<int32_t>(s.size());
        // The exact length appears twice to favour well-formed strings; for "AB" the choices are
        // 2, 2, 0, -1, INT32_MIN and 1.
        return makeLStr(s, in.PickValueInArray<int32_t>({n, n, 0, -1, INT32_MIN, n > 0 ? n - 1 : 0}));
    }
    LStr** groupName()
    {
        static const char* groups[] = {"G1", "G2", ""};
        // A value of 3 yields a null group handle instead of a string.
        const int g = in.ConsumeIntegralInRange<int>(0, 3);
        return g == 3 ? nullptr : makeLStr(groups[g], static_cast<int32_t>(std::strlen(groups[g])));
    }
    uint32_t ticketOf(int slot)
    {
        // Seven times in eight the ticket AlarmNew stored in this slot; otherwise a fixed value,
        // most of them at or above kTickets.
        if (in.ConsumeIntegralInRange<int>(0, 7) != 0)
            return static_cast<uint32_t>(refs[slot].ticket);
        return in.PickValueInArray<uint32_t>({0xffffffffu, 128, 200, 0x10000u, 0x8000u, 7, 0});
    }
    // Absolute clocks count from 1904: "near now" is today's tick.
    static int64_t absoluteNow(bool us)
    {
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        // Milliseconds since the 1904 epoch; with us set, the sub-millisecond microseconds are
        // appended, so tv_nsec 123456789 gives ms ending in 123 and us ending in 123456.
        const int64_t ms = (ts.tv_sec - pxalarms::kEpoch1904Seconds) * 1000 + ts.tv_nsec / 1000000;
        return us ? ms * 1000 + (ts.tv_nsec / 1000) % 1000 : ms;
    }

    void activate(int w, int s)
    {
        TimeParamRec& r = recs[w][s];
        // The record is passed by reference to a call that may still be running, so it is left
        // untouched.
        if (workers()[w].busy())
            return;  // still in a call that uses this record
        // Old handles are released before the record is zeroed, otherwise they would leak.
        hostsub::disposeHandle(r.name);
        hostsub::disposeHandle(r.timingSourceName);
        hostsub::disposeHandle(r.error.source);
        r = TimeParamRec{};
        r.name = hostString(anyName());
        r.timingSourceName = in.ConsumeBool() ? hostString(anyName()) : nullptr;
        r.priority = static_cast<int32_t>(pick64({-1, 0, 1, 100, 65535, 65536, INT32_MIN}));
        r.processor = static_cast<int32_t>(pick64({-2, -1, 0, 1, 64, INT32_MAX}));
        AlarmRef ref{0, 0, static_cast<int32_t>(ticketOf(s))};
        const int32_t loop = in.PickValueInArray<int32_t>({-2, -1, 0, 0, 1, 2, 3, 4, 99});
        const int32_t frame = in.PickValueInArray<int32_t>({-2, 0, 1, 2, 3, 4, 4, 4, -7});
        const int32_t kind = in.PickValueInArray<int32_t>({0, 1, 2, -5});
        // The record is captured by reference and lives in Host; cleanUp waits for every worker to
        // go idle before Host is destroyed. ref is copied, and mutable lets the call take its
        // address.
        workers()[w].run([&r, ref, loop, frame, kind]() mutable {
            AlarmActivate80__DRAVICON_pxalarms(&ref, &r, loop, frame, kind, 0);
        }, Ms(20));
    }
    void wait(int w, int s)
    {
        TimeParamRec& r = recs[w][s];
        if (workers()[w].busy())
            return;  // its record may be in use by the call still running
        // Gives the record a name handle when none exists yet.
        if (r.name == nullptr)
            r.name = makeLStr("", 0);
        if (in.ConsumeBool())
            r.error.status = 0;  // the host cleared the report
        if (in.ConsumeBool()) {
            const bool us = in.ConsumeBool();
            r.period = pick64({-1, 0, 1, 1000, INT64_MAX, INT64_MIN});
            // One choice lands within five ticks of the current absolute time so that waits near
            // now are reached, not only far past or far future ones.
            r.offset = pick64({-1, 0, absoluteNow(us) + in.ConsumeIntegralInRange<int>(-5, 5),
                               INT64_MAX, -1000});
            r.deadline = pick64({-1, 0, 1, INT64_MAX});
            r.frameOffset = pick64({-1, 0, 3, INT64_MAX});
            r.expectedStart = pick64({0, INT64_MAX, INT64_MIN, absoluteNow(us)});
            r.timeout = in.PickValueInArray<int32_t>({0, -1, 1, 2, 5, 5});
            r.mode = in.PickValueInArray<uint32_t>({0, 1, 2, 3, 4, 5, 0xffffffffu});
            r.priority = static_cast<int32_t>(pick64({-1, 1, 65535, 0, 70000}));
            r.processor = static_cast<int32_t>(pick64({-1, -2, 0, 1, 1000}));
        }
        // Once the record holds 3 it is kept as it is; any other value may be replaced by one of
        // the listed reasons.
        if (r.wakeReason != 3)  // 3 passed back before any failed wait is excluded
            r.wakeReason = in.PickValueInArray<int32_t>({r.wakeReason, 0, 1, 4, 5});
        const int32_t frameType = in.PickValueInArray<int32_t>({1, 1, 1, 8, 2, -3});
        workers()[w].run([&r, frameType] { Wait80__DRAVICON_pxalarms(&r, frameType); }, Ms(20));
    }
    // Calls any thread may make; `thread` < 0 is the fuzzing thread.
    void other(int op, int s)
    {
        // Every argument is drawn from the input before the call is made, so the bytes consumed do
        // not depend on which thread runs the call.
        ErrorCluster e{};
        int32_t st = 0;
        TSrcRef tref{0, 0, in.ConsumeBool() ? 1 : 0};
        const std::string name = anyName();
        LStr** group = groupName();
        LStr** member = nullptr;
        int32_t index = in.ConsumeIntegralInRange<int32_t>(0, 3);
        PXBoolean move = in.ConsumeBool();
        const uint32_t ticket = ticketOf(s);
        const int32_t count = in.PickValueInArray<int32_t>({1, 1, 3, 0, -1, INT32_MAX});
        const uint8_t trigger = in.PickValueInArray<uint8_t>({3, 3, 0, 127, 128, 255});
        const int32_t nice = in.PickValueInArray<int32_t>({0, 5, 19, -20});
        const int32_t groupTimeout = in.PickValueInArray<int32_t>({-1, 0, 2, 30});
        const uint32_t us = in.ConsumeIntegralInRange<uint32_t>(0, 1500);
        // Only AlarmNew receives an error cluster whose status is already set, and only half the
        // time.
        e.status = op == 0 && in.ConsumeBool();
        // Captures every local by reference, so a call that outlives run must end before this
        // frame returns.
        auto call = [&] {
            switch (op) {
            case 0: AlarmNew__DRAVICON_pxalarms(name.c_str(), 0, &refs[s], &e); break;
            case 1: { AlarmRef r{0, 0, static_cast<int32_t>(ticket)}; AlarmDeleteRef__DRAVICON_pxalarms(&r, &e); break; }
            case 2: DeactivateAlarm__DRAVICON_pxalarms(ticket, &e); break;
            case 3: AbortAlarm__DRAVICON_pxalarms(ticket, &st); break;
            case 4: AlarmAbort__DRAVICON_pxalarms(name.c_str(), nice, &e); break;
            case 5: TSrcNewTickTimer__DRAVICON_pxalarms(name.c_str(), &tref, &e); break;
            case 6: TSrcNewTSC__DRAVICON_pxalarms(name.c_str(), &tref, &e); break;
            case 7: TSrcNewTickTimerPX__DRAVICON_pxalarms(const_cast<char*>(name.c_str()), &tref, 1, &e); break;
            case 8: TSrcNewTSCPX__DRAVICON_pxalarms(const_cast<char*>(name.c_str()), &tref, 1, &e); break;
            case 9: TSrcDeleteName__DRAVICON_pxalarms(name.c_str(), &tref, tref.abortUsers ? &e : nullptr); break;
            case 10: CreateSoftwareTriggerTimingSource__DRAVICON_pxalarms(trigger, &st); break;
            case 11: FireSoftwareTriggerTimingSource__DRAVICON_pxalarms(trigger, count, &st); break;
            case 12: CreateScannedIOTSrc__DRAVICON_pxalarms(&st); break;
            case 13: DestroyScannedIOTSrc__DRAVICON_pxalarms(&st); break;
            case 14: StartIterationOfScannedIOTSrc__DRAVICON_pxalarms(&st); break;
            case 15: SetDeadlineForScannedIOTSrc__DRAVICON_pxalarms(&st); break;
            case 16: AlarmAddToGroup__DRAVICON_pxalarms(name.c_str(), group, groupTimeout, &move, &e); break;
            case 17: GetGroupMember__DRAVICON_pxalarms(group, &index, &member, &e); break;
            case 18: ResetGroup__DRAVICON_pxalarms(group, &e); break;
            case 19: AbortGroup__DRAVICON_pxalarms(group, &move, &e); break;
            case 20: SetLogMode__DRAVICON_pxalarms(in.PickValueInArray<int32_t>({-1, 0, 2})); break;
            case 21: iTSC_WaitMicroSeconds_C(us); iTSC_WaitUntilNextMultipleMicroSeconds_C(us); break;
            case 22: iTSC_WaitClocks_C(us * 1000); iTSC_WaitUntilNextMultipleClocks_C(us * 1000); break;
            default: SetInstanceMutex__DRAVICON_pxalarms(); GetAlarmName__DRAVICON_pxalarms(); break;
            }
        };
        int thread = in.ConsumeIntegralInRange<int>(-1, kWorkers - 1);
        // A busy worker cannot accept the call, so it runs on the fuzzing thread instead.
        if (thread >= 0 && workers()[thread].busy())
            thread = -1;  // that worker still sleeps in a wait
        const bool done = thread < 0 ? (call(), true) : workers()[thread].run(call, Ms(20));
        // If the 20 ms bound ran out, the worker must still finish within 3 s; this also keeps the
        // captured locals alive until the call has returned.
        if (!done)
            CHECK(workers()[thread].idleWithin(Ms(3000)));  // these calls never block for long
        // Only successful tick-timer and TSC creations count, since each of them is one delete
        // that cleanUp may spend on the name.
        if (op >= 5 && op <= 8 && !e.status)
            ++creations[name];
        if (op >= 5 && op <= 9)
            names.insert(name);
        if (op == 10 && st == 0 && trigger < 128)
            ++creations[names.emplace("___SwTrigTSrc_" + std::to_string(trigger)).first->c_str()];
        scanCreations += op == 12 && st == 0;
        hostsub::disposeHandle(group);
        hostsub::disposeHandle(member);
        hostsub::disposeHandle(e.source);
    }

    void cleanUp();
};

bool onWorker(int w, const std::function<void()>& job)
{
    // The 3 s bound is used for the clean-up jobs, which run on each worker to act on that
    // worker's own binding.
    return workers()[w].run(job, Ms(3000));
}

void Host::cleanUp()
{
    // Stop everything: every seat sold (a structure whose ticket went back
    // while it ran is reachable again), every group and seat aborted once.
    ErrorCluster e{};
    AlarmRef ref{};
    // AlarmNew is called 128 times to take every ticket, including one the host returned while its
    // structure was still running.
    for (int i = 0; i < kTickets; ++i)
        AlarmNew__DRAVICON_pxalarms("cleanup", 0, &ref, &e);
    hostsub::disposeHandle(e.source);
    for (const char* g : {"G1", "G2", ""}) {
        ErrorCluster ge{};
        LStr** h = makeLStr(g, static_cast<int32_t>(std::strlen(g)));
        PXBoolean unused = 0;
        AbortGroup__DRAVICON_pxalarms(h, &unused, &ge);
        hostsub::disposeHandle(ge.source);
        hostsub::disposeHandle(h);
    }
    // Aborting every ticket from 0 to 127 ends any wait left blocked on a worker, which the next
    // loop checks.
    for (uint32_t t = 0; t < kTickets; ++t) {
        int32_t st = 0;
        AbortAlarm__DRAVICON_pxalarms(t, &st);
    }
    for (int w = 0; w < kWorkers; ++w)
        CHECK(workers()[w].idleWithin(Ms(3000)));  // one abort ends every call
    for (int w = 0; w < kWorkers; ++w) {
        CHECK(onWorker(w, [] {
            for (uint32_t t = 0; t < kTickets; ++t) {
                ErrorCluster de{};
                // Deactivation is done on each worker because activation bound that calling
                // thread.
                DeactivateAlarm__DRAVICON_pxalarms(t, &de);
                hostsub::disposeHandle(de.source);
            }
            CHECK(sched_getscheduler(0) == SCHED_OTHER);  // from the kernel, by thread
            TimeParamRec stray{};
            stray.name = makeLStr("stray", 5);
            // After deactivation, a wait from this thread must fail with -1 and error code -804.
            CHECK(Wait80__DRAVICON_pxalarms(&stray, 1) == -1 && stray.error.code == -804);
            hostsub::disposeHandle(stray.name);
            hostsub::disposeHandle(stray.error.source);
            cpu_set_t all;
            CPU_ZERO(&all);
            for (int c = 0; c < CPU_SETSIZE; ++c)
                CPU_SET(c, &all);
            // Affinity and nice value are reset so the next input starts from the default; the
            // return values are not checked.
            sched_setaffinity(0, sizeof(all), &all);
            setpriority(PRIO_PROCESS, 0, 0);
        }));
        // Safe to release only here, after onWorker has shown this worker is idle.
        for (TimeParamRec& r : recs[w]) {
            hostsub::disposeHandle(r.name);
            hostsub::disposeHandle(r.timingSourceName);
            hostsub::disposeHandle(r.error.source);
        }
    }
    CHECK(sched_getscheduler(0) == SCHED_OTHER);
    // Every seat comes back (one the host returned while its structure ran
    // came back at its deactivation), and all 128 can be bought again.
    for (int round = 0; round < 2; ++round) {
        for (int t = 0; t < kTickets; ++t) {
            ErrorCluster re{};
            AlarmRef back{0, 0, t};
            // Round 0 returns every ticket regardless of status; round 1 must return each of the
            // 128 again without error.
            AlarmDeleteRef__DRAVICON_pxalarms(&back, &re);
            CHECK(round == 0 || !re.status);
            hostsub::disposeHandle(re.source);
        }
        // Runs only in round 0: all 128 tickets must be buyable, which proves that every one came
        // back.
        for (int t = 0; round == 0 && t < kTickets; ++t) {
            ErrorCluster ne{};
            AlarmNew__DRAVICON_pxalarms("again", 0, &ref, &ne);
            CHECK(!ne.status);
        }
    }
    hostsub::runCleanupProcs();
    // Destroyed scanCreations + 1 times, one more than the number of successful creations counted.
    for (int i = 0; i <= scanCreations; ++i) {
        int32_t st = 0;
        DestroyScannedIOTSrc__DRAVICON_pxalarms(&st);
    }
    // A name needs no more deletes than it had creations, and is then gone.
    for (const std::string& n : names) {
        int deleted = 0;
        // Deletes until the library reports an error; each success must stay within the creations
        // counted, so 2 creations allow at most 2 deletes.
        for (;;) {
            ErrorCluster de{};
            TSrcRef tref{};
            TSrcDeleteName__DRAVICON_pxalarms(n.c_str(), &tref, &de);
            hostsub::disposeHandle(de.source);
            if (de.status)
                break;
            CHECK(++deleted <= creations[n]);
        }
        CHECK(pxalarms::g_timingSourceManager->referenceCount(n) == 0);
    }
    CHECK(pxalarms::g_timingSourceManager->referenceCount(pxalarms::kScannedIOTSrcName) == 0);
    // Every priority slot must be left without threads, meaning no worker is still mapped to a
    // priority.
    pxalarms::g_priorityMapper->inspect([](const pxalarms::tPrioSlot(&slots)[pxalarms::kNumPrioSlots]) {
        for (const pxalarms::tPrioSlot& slot : slots)
            CHECK(slot.threads.empty());
    });
    for (const char* g : {"G1", "G2", ""}) {  // the next input starts with empty groups
        ErrorCluster ge{};
        LStr** h = makeLStr(g, static_cast<int32_t>(std::strlen(g)));
        // Must succeed for all three groups, including the empty name.
        ResetGroup__DRAVICON_pxalarms(h, &ge);
        CHECK(!ge.status);
        hostsub::disposeHandle(h);
    }
    SetLogMode__DRAVICON_pxalarms(0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    Host host{in};
    // At most 32 steps per input, and fewer if the data runs out.
    for (int step = 0; step < 32 && in.remaining_bytes() > 0; ++step) {
        // 25 and 26 go to activate and wait; every other value goes to other(), where 23 and 24
        // reach its default case.
        const int op = in.ConsumeIntegralInRange<int>(0, 26);
        const int slot = in.ConsumeIntegralInRange<int>(0, kSlots - 1);
        const int w = in.ConsumeIntegralInRange<int>(0, kWorkers - 1);
        if (op == 25)
            host.activate(w, slot);
        else if (op == 26)
            host.wait(w, slot);
        else
            host.other(op, slot);
    }
    // Runs even for an empty input, so every input ends with the same checks on a library at rest.
    host.cleanUp();
    return 0;
}
