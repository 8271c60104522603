// TicketList.h - a fixed table of seats handed out as small-integer tickets.
//
// The library's one instance, g_alarmTable, holds a PerThreadData record per
// timed structure.  Tickets count up from 0 until one is returned; from then
// on the most recently returned ticket is handed out first.  mutex_ guards
// the bookkeeping (sold_ flags, nextUnused_, freeTickets_); held with its
// name alarmTableMutex (Mutex.h, with the lock order), it also guards the
// few record fields other threads read (PerThreadData.h).  The rest of a
// record belongs to its structure's thread.  Buying and returning never
// allocate.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "Mutex.h"
#include "pxAssert.h"
#include "schedExceptions.h"
#include "threadSafety.h"

namespace pxalarms {

template <class TicketType, class ObjectType>
class TicketList {
public:
    explicit TicketList(size_t capacity) : seats_(capacity), nextUnused_(0), noTicket_(-1)
    {
        freeTickets_.reserve(capacity);
    }
    TicketList(const TicketList&) = delete;
    TicketList& operator=(const TicketList&) = delete;

    // A fresh ticket, or -1 when every seat is sold.
    TicketType buyTicketNoThrow() EXCLUDES(alarmTableMutex)
    {
        MutexLock lock(mutex_, alarmTableMutex);
        TicketType i;
        if (!freeTickets_.empty()) {
            i = freeTickets_.back();
            freeTickets_.pop_back();
        } else if (static_cast<size_t>(nextUnused_) < seats_.size()) {
            i = nextUnused_++;
        } else {
            return noTicket_;
        }
        PX_ASSERT(!seats_[i].sold_);
        seats_[i].sold_ = true;
        seats_[i].object_.state.store(0, std::memory_order_release);
        seats_[i].object_.activeOwner.store(0, std::memory_order_release);
        return i;
    }

    // The record of a sold ticket; throws TicketOutOfRange otherwise.  The
    // reference stays valid after the lock is released: seats never move.
    ObjectType& getObject(TicketType ticket) EXCLUDES(alarmTableMutex)
    {
        MutexLock lock(mutex_, alarmTableMutex);
        if (!isValid(ticket))
            throw TicketOutOfRange();
        return seats_[ticket].object_;
    }

    // Runs visit(record) under mutex_, for the record fields another thread
    // reads: the sources an abort wakes, the name the lookup compares.  A
    // visitor that touches them says REQUIRES(alarmTableMutex).  Throws
    // TicketOutOfRange like getObject.
    template <class Visit>
    decltype(auto) withObject(TicketType ticket, Visit&& visit) EXCLUDES(alarmTableMutex)
    {
        MutexLock lock(mutex_, alarmTableMutex);
        if (!isValid(ticket))
            throw TicketOutOfRange();
        return visit(seats_[ticket].object_);
    }

    // False for a ticket not sold or already returned.  A structure still
    // active keeps its seat until its run ends (endRun):
    // sold again now, the seat would hide from that thread the priority and
    // sources it must give back.
    bool returnTicket(TicketType ticket) EXCLUDES(alarmTableMutex)
    {
        MutexLock lock(mutex_, alarmTableMutex);
        if (!isValid(ticket) || seats_[ticket].returning_)
            return false;
        if (seats_[ticket].object_.activeOwner.load(std::memory_order_acquire) != 0)
            seats_[ticket].returning_ = true;
        else
            freeSeat(ticket);
        return true;
    }
    // Ends the run of the seat's structure in one step: visit(record), no
    // owner, and a return made while it ran completes.  One step, so that no
    // activation on another thread claims the seat between the owner going
    // and the seat being freed.  Does nothing for a seat not sold.
    template <class Visit>
    void endRun(TicketType ticket, Visit&& visit) EXCLUDES(alarmTableMutex)
    {
        MutexLock lock(mutex_, alarmTableMutex);
        if (!isValid(ticket))
            return;
        visit(seats_[ticket].object_);
        seats_[ticket].object_.activeOwner.store(0, std::memory_order_release);
        if (seats_[ticket].returning_)
            freeSeat(ticket);
    }
    // Whether the host returned the ticket while its structure was active.
    bool isReturning(TicketType ticket) EXCLUDES(alarmTableMutex)
    {
        MutexLock lock(mutex_, alarmTableMutex);
        return isValid(ticket) && seats_[ticket].returning_;
    }

    // The first sold seat whose structure is between its activation and its
    // deactivation under this name.  An idle seat keeps the name of its last
    // structure, and may hold an abort for the next; it never matches.
    TicketType findActiveByName(const std::string& name) EXCLUDES(alarmTableMutex)
    {
        MutexLock lock(mutex_, alarmTableMutex);
        return activeSeatNamed(name);
    }

    // Runs visit(record) under mutex_ for the seat findActiveByName would
    // find, in the same step as the lookup, so the record cannot end its
    // run and start another under a new name in between; false for none.
    template <class Visit>
    bool withActiveByName(const std::string& name, Visit&& visit) EXCLUDES(alarmTableMutex)
    {
        MutexLock lock(mutex_, alarmTableMutex);
        const TicketType ticket = activeSeatNamed(name);
        if (ticket == noTicket_)
            return false;
        visit(seats_[ticket].object_);
        return true;
    }

    size_t capacity() const { return seats_.size(); }

private:
    struct Seat {
        ObjectType object_;
        bool sold_ = false;
        bool returning_ = false;  // returned by the host, still active
    };

    void freeSeat(TicketType ticket) REQUIRES(mutex_)
    {
        seats_[ticket].sold_ = seats_[ticket].returning_ = false;
        freeTickets_.push_back(ticket);  // never reallocates: capacity reserved
    }

    bool isValid(TicketType ticket) const REQUIRES(mutex_)
    {
        return ticket >= 0 && ticket < nextUnused_ && seats_[ticket].sold_;
    }

    TicketType activeSeatNamed(const std::string& name) const REQUIRES(mutex_, alarmTableMutex)
    {
        for (TicketType i = 0; i < nextUnused_; ++i) {
            const Seat& seat = seats_[i];
            if (seat.sold_ && seat.object_.activeOwner.load(std::memory_order_acquire) != 0 &&
                seat.object_.name == name)
                return i;
        }
        return noTicket_;
    }

    std::vector<Seat> seats_ GUARDED_BY(mutex_);  // fixed length
    TicketType nextUnused_ GUARDED_BY(mutex_);
    std::vector<TicketType> freeTickets_ GUARDED_BY(mutex_);  // a stack
    const TicketType noTicket_;
    Mutex mutex_;
};

}  // namespace pxalarms
