// PerThreadData.cpp - the current-structure key.
#include "PerThreadData.h"

#include <cerrno>
#include <new>
#include <system_error>

namespace pxalarms {

CurrentStructureKey::CurrentStructureKey()
{
    // No destructor: the key points into the alarm table, which owns records.
    const int rc = pthread_key_create(&key_, nullptr);
    if (rc == ENOMEM)
        throw std::bad_alloc();
    if (rc != 0)
        throw std::system_error(rc, std::generic_category(), "thread-specific key");
}

CurrentStructureKey::~CurrentStructureKey()
{
    pthread_key_delete(key_);
}

}  // namespace pxalarms
