// TimingSourceManager.cpp - registry of named timing sources.
#include "TimingSourceManager.h"

#include "pxAssert.h"

namespace pxalarms {

void TimingSourceManager::addTSrc(const std::string& name, std::unique_ptr<TimingSource> tSrc)
{
    PX_ASSERT(tSrc != NULL);
    MutexLock lock(mutex_, registryMutex);
    // The lower bound serves both as the duplicate check below and as the insertion hint, so the
    // map is searched once.
    auto it = sources_.lower_bound(name);
    PX_ASSERT(it == sources_.end() || it->first != name);
    insertLocked(it, name, std::move(tSrc));
}

TimingSource* TimingSourceManager::acquireTSrc(const std::string& name)
{
    MutexLock lock(mutex_, registryMutex);
    auto it = sources_.find(name);
    if (it == sources_.end())
        return nullptr;
    // A structure's reference is given back only through releaseStructureReference, and a delete
    // never drops it.
    ++it->second.structureRefs;
    return it->second.tSrc.get();
}

bool TimingSourceManager::removeTSrcCommon(const std::string& name, bool abortInUse)
{
    MutexLock lock(mutex_, registryMutex);
    return removeCreatorLocked(name, abortInUse);
}

bool TimingSourceManager::removeCreatorLocked(const std::string& name, bool abortInUse)
{
    auto it = sources_.find(name);
    // Only structures hold it: a delete more than there were creations
    // must not take a running loop's reference.
    if (it == sources_.end() || it->second.creatorRefs == 0)
        return false;
    --it->second.creatorRefs;
    // Checked after the decrement: with 1 creator's and 2 structure references, 0 + 2 leaves it
    // held, so it is aborted; with 1 and 0 nothing holds it, and it is erased without an abort.
    if (abortInUse && it->second.creatorRefs + it->second.structureRefs > 0)
        it->second.tSrc->abort();
    eraseIfUnheld(it);
    return true;
}

void TimingSourceManager::releaseStructureReference(const std::string& name)
{
    MutexLock lock(mutex_, registryMutex);
    auto it = sources_.find(name);
    // Each call must match an earlier acquireTSrc on the same name.
    PX_ASSERT(it != sources_.end() && it->second.structureRefs > 0);
    --it->second.structureRefs;
    eraseIfUnheld(it);
}

void TimingSourceManager::eraseIfUnheld(Map::iterator it)
{
    // The caller holds registryMutex, so the erase and the source's destructor run under it.
    if (it->second.creatorRefs + it->second.structureRefs == 0)
        sources_.erase(it);  // destroys the source, under the lock
}

uint32_t TimingSourceManager::referenceCount(const std::string& name)
{
    MutexLock lock(mutex_, registryMutex);
    auto it = sources_.find(name);
    // Both kinds are counted, so a source held only by running structures still reports a count
    // above 0.
    return it == sources_.end() ? 0 : it->second.creatorRefs + it->second.structureRefs;
}

}  // namespace pxalarms
