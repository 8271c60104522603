// catchFrames.h - the catch frames of the exported functions.
//
// Every exported function unpacks the host's records, runs one C++
// operation inside exactly one of these frames and lets the frame translate
// whatever the operation threw, so a failure reaches the host in the same
// form everywhere and no exception ever crosses into the host:
//   errorClusterFrame        - scheduler exception as written by
//                              SetErrorCluster, bad_alloc 2, other 42
//   ticketErrorClusterFrame  - the same, with an unknown ticket reported as
//                              -804 naming the structure
//   statusFrame              - int32 status: unknown ticket -804, 2, 42
// Each frame first checks that the library loaded; a library whose load
// failed reports that failure from every call instead of touching objects
// that do not exist.
#pragma once

#include <cstdint>
#include <new>
#include <utility>

#include "pxAssert.h"
#include "pxalarms.h"
#include "schedExceptions.h"

namespace pxalarms {

// Throws the load failure (bad_alloc, or another std::exception) when the
// process-wide objects could not be created; see processObjects.cpp.
void requireProcessObjects();

// Writes the exception being handled into the record.  Call only from
// inside a catch block.
inline void reportCurrentException(ErrorCluster* error) noexcept
{
    try {
        throw;
    } catch (const CTLSchedException& e) {
        SetErrorCluster(error, e);
    } catch (const std::bad_alloc&) {
        error->status = 1;
        error->code = kOutOfMemory;
    } catch (...) {
        error->status = 1;
        error->code = kOtherFailure;
    }
}

// A failure with a null record stops on an assertion naming the record
// (recordCheck) in the calling exported function; a null recordCheck lets a
// null record mean "report nothing".
template <class Work>
void errorClusterFrame(ErrorCluster* error, Work&& work,
                       const char* recordCheck = "(error) != __null",
                       const char* function = __builtin_FUNCTION()) noexcept
{
    try {
        requireProcessObjects();
        std::forward<Work>(work)();
    } catch (...) {
        if (error == nullptr) {
            if (recordCheck != nullptr)
                assertionFailed(recordCheck, __FILE__, __LINE__, function);
            return;
        }
        reportCurrentException(error);
    }
}

// makeUnknown() builds the CTimedStructureException(-804, ...) thrown in place
// of a TicketOutOfRange; building it may itself fail with bad_alloc, which the
// outer handlers of the same frame then report.
template <class Work, class MakeUnknown>
void ticketErrorClusterFrame(ErrorCluster* error, MakeUnknown&& makeUnknown, Work&& work,
                             const char* function = __builtin_FUNCTION()) noexcept
{
    errorClusterFrame(
        error,
        [&] {
            try {
                std::forward<Work>(work)();
            } catch (const TicketOutOfRange&) {
                throw std::forward<MakeUnknown>(makeUnknown)();
            }
        },
        "(error) != __null", function);
}

template <class Work>
void statusFrame(int32_t* status, Work&& work) noexcept
{
    try {
        requireProcessObjects();
        std::forward<Work>(work)();
    } catch (const TicketOutOfRange&) {
        *status = kNoSuchStructure;
    } catch (const std::bad_alloc&) {
        *status = kOutOfMemory;
    } catch (...) {
        *status = kOtherFailure;
    }
}

}  // namespace pxalarms
