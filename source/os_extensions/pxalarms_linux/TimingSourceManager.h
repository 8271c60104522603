// TimingSourceManager.h - the process-wide registry of named timing sources.
//
// Maps a name (exact bytes) to a source and the references held on it,
// counted by who holds them: a creator's (each creation by the host, the
// engine's create) and a structure's (each activation on it).  A delete
// drops a creator's reference only, and a structure's is dropped only by
// its own release, so no second delete can free a source under a running
// loop.  The last reference destroys the source and frees the name.
// registryMutex (PI) guards the map; a source's abort() and destructor run
// under it and never call back into the registry.  Lock order:
// registryMutex, then a source's own mutex.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "Mutex.h"
#include "TimingSource.h"
#include "pxAssert.h"

namespace pxalarms {

class TimingSourceManager {
public:
    TimingSourceManager() = default;
    TimingSourceManager(const TimingSourceManager&) = delete;
    TimingSourceManager& operator=(const TimingSourceManager&) = delete;

    // Registers a new source with one creator's reference; the name must be
    // free.
    void addTSrc(const std::string& name, std::unique_ptr<TimingSource> tSrc);
    // One more structure's reference on a registered source, or null.
    TimingSource* acquireTSrc(const std::string& name);
    // A creator's reference on the source registered under `name`, or on
    // the one `create` builds, in one step under the lock, so two threads
    // creating the same name get one source.
    template <class Create>
    TimingSource* acquireOrAddTSrc(const std::string& name, Create&& create)
    {
        MutexLock lock(registryMutex);
        auto it = sources_.lower_bound(name);
        if (it != sources_.end() && it->first == name) {
            ++it->second.creatorRefs;
            return it->second.tSrc.get();
        }
        return insertLocked(it, name, std::forward<Create>(create)());
    }
    // Drop a creator's reference; false when the name is not registered or
    // no creator's reference is left (then nothing is dropped).
    bool releaseTSrc(const std::string& name) { return removeTSrcCommon(name, false); }
    // The same, and a source still in use afterwards is aborted.
    bool removeTSrc(const std::string& name) { return removeTSrcCommon(name, true); }
    // A structure gives back the reference its activation took.
    void releaseStructureReference(const std::string& name);

    // References of both kinds held on `name`; 0 when it is not registered.
    uint32_t referenceCount(const std::string& name);

    // Runs `work` with registryMutex held.  For state that lives and dies
    // with registered sources (the trigger table, the scanned-I/O source):
    // read under the lock that destroys them, it never names a freed source.
    // `work` may call the *Locked operations below and no others.
    template <class Work>
    auto withLock(Work&& work) -> decltype(work())
    {
        MutexLock lock(registryMutex);
        return std::forward<Work>(work)();
    }
    // Caller holds registryMutex (withLock).  Registers the source `create`
    // builds with a creator's reference, unless the name is taken: then it
    // builds nothing and returns null.
    template <class Create>
    TimingSource* addNewTSrcLocked(const std::string& name, Create&& create)
    {
        auto it = sources_.lower_bound(name);
        if (it != sources_.end() && it->first == name)
            return nullptr;
        return insertLocked(it, name, std::forward<Create>(create)());
    }
    // Caller holds registryMutex (withLock).  removeTSrc.
    bool removeTSrcLocked(const std::string& name) { return removeCreatorLocked(name, true); }

private:
    struct TSrcEntry {
        std::unique_ptr<TimingSource> tSrc;
        uint32_t creatorRefs;
        uint32_t structureRefs;
    };
    using Map = std::map<std::string, TSrcEntry>;

    // Caller holds registryMutex.  Either step may throw bad_alloc; the
    // source is owned throughout, so nothing is left half-registered.
    TimingSource* insertLocked(Map::iterator hint, const std::string& name,
                               std::unique_ptr<TimingSource> source)
    {
        PX_ASSERT(source.get() != NULL);
        TimingSource* raw = source.get();
        sources_.emplace_hint(hint, name, TSrcEntry{std::move(source), 1, 0});
        return raw;
    }
    bool removeTSrcCommon(const std::string& name, bool abortInUse);
    bool removeCreatorLocked(const std::string& name, bool abortInUse);
    // Caller holds registryMutex.  Destroys the source once nobody holds it.
    void eraseIfUnheld(Map::iterator it);

    Map sources_;  // guarded by registryMutex
    Mutex registryMutex;
};

}  // namespace pxalarms
