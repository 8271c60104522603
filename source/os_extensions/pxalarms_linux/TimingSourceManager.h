// TimingSourceManager.h - the process-wide registry of named timing sources.
//
// Maps a name (exact bytes) to a source and the references held on it,
// counted by who holds them: a creator's (each creation by the host, the
// engine's create) and a structure's (each activation on it).  A delete
// drops a creator's reference only, and a structure's is dropped only by
// its own release, so no second delete can free a source under a running
// loop.  The last reference destroys the source and frees the name.
// mutex_ (PI), held with its name registryMutex, guards the map and the
// state that lives and dies with registered sources (the trigger table, the
// scanned-I/O source); a source's abort() and destructor run under it and
// never call back into the registry.  Lock order: Mutex.h.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "Mutex.h"
#include "TimingSource.h"
#include "pxAssert.h"
#include "threadSafety.h"

namespace pxalarms {

class TimingSourceManager {
public:
    TimingSourceManager() = default;
    TimingSourceManager(const TimingSourceManager&) = delete;
    TimingSourceManager& operator=(const TimingSourceManager&) = delete;

    // Registers a new source with one creator's reference; the name must be
    // free.
    void addTSrc(const std::string& name, std::unique_ptr<TimingSource> tSrc)
        EXCLUDES(registryMutex);
    // One more structure's reference on a registered source, or null.
    TimingSource* acquireTSrc(const std::string& name) EXCLUDES(registryMutex);
    // A creator's reference on the source registered under `name`, or on
    // the one `create` builds, in one step under the lock, so two threads
    // creating the same name get one source.
    template <class Create>
    TimingSource* acquireOrAddTSrc(const std::string& name, Create&& create)
        EXCLUDES(registryMutex)
    {
        MutexLock lock(mutex_, registryMutex);
        auto it = sources_.lower_bound(name);
        if (it != sources_.end() && it->first == name) {
            ++it->second.creatorRefs;
            return it->second.tSrc.get();
        }
        return insertLocked(it, name, std::forward<Create>(create)());
    }
    // Drop a creator's reference; false when the name is not registered or
    // no creator's reference is left (then nothing is dropped).
    bool releaseTSrc(const std::string& name) EXCLUDES(registryMutex)
    {
        return removeTSrcCommon(name, false);
    }
    // The same, and a source still in use afterwards is aborted.
    bool removeTSrc(const std::string& name) EXCLUDES(registryMutex)
    {
        return removeTSrcCommon(name, true);
    }
    // A structure gives back the reference its activation took.
    void releaseStructureReference(const std::string& name) EXCLUDES(registryMutex);

    // References of both kinds held on `name`; 0 when it is not registered.
    uint32_t referenceCount(const std::string& name) EXCLUDES(registryMutex);

    // Runs `work` with registryMutex held.  For state that lives and dies
    // with registered sources (the trigger table, the scanned-I/O source):
    // read under the lock that destroys them, it never names a freed source.
    // `work` says REQUIRES(registryMutex) and may call the *Locked
    // operations below and no others.
    template <class Work>
    decltype(auto) withLock(Work&& work) EXCLUDES(registryMutex)
    {
        MutexLock lock(mutex_, registryMutex);
        return std::forward<Work>(work)();
    }
    // Under withLock: registers the source `create` builds with a creator's
    // reference, unless the name is taken: then it builds nothing and
    // returns null.
    template <class Create>
    TimingSource* addNewTSrcLocked(const std::string& name, Create&& create)
        REQUIRES(registryMutex)
    {
        auto it = sources_.lower_bound(name);
        if (it != sources_.end() && it->first == name)
            return nullptr;
        return insertLocked(it, name, std::forward<Create>(create)());
    }
    // Under withLock: removeTSrc.
    bool removeTSrcLocked(const std::string& name) REQUIRES(registryMutex)
    {
        return removeCreatorLocked(name, true);
    }

private:
    struct TSrcEntry {
        std::unique_ptr<TimingSource> tSrc;
        uint32_t creatorRefs;
        uint32_t structureRefs;
    };
    using Map = std::map<std::string, TSrcEntry>;

    // Either step may throw bad_alloc; the source is owned throughout, so
    // nothing is left half-registered.
    TimingSource* insertLocked(Map::iterator hint, const std::string& name,
                               std::unique_ptr<TimingSource> source) REQUIRES(registryMutex)
    {
        PX_ASSERT(source.get() != NULL);
        TimingSource* raw = source.get();
        sources_.emplace_hint(hint, name, TSrcEntry{std::move(source), 1, 0});
        return raw;
    }
    bool removeTSrcCommon(const std::string& name, bool abortInUse) EXCLUDES(registryMutex);
    bool removeCreatorLocked(const std::string& name, bool abortInUse) REQUIRES(registryMutex);
    // Destroys the source once nobody holds it.
    void eraseIfUnheld(Map::iterator it) REQUIRES(registryMutex);

    Map sources_ GUARDED_BY(registryMutex);
    Mutex mutex_;
};

}  // namespace pxalarms
