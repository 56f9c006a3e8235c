// A mutex that remembers a holder that left it by an exception: the lock of
// shared state that an interrupted section may have left half changed.
//
//   locks::PoisonMutex mutex;
//   {
//       auto guard = mutex.lock();
//       if (guard.poisoned()) return refuse();   // each user decides
//       change_shared_state();                    // a throw here poisons
//   }
//
// The mark is set when the guard ends while an exception that arose after
// it was taken is passing, and is never cleared. A guard taken during
// unwinding (a destructor tidying up) does not poison by itself.
#pragma once

#include <mutex>

namespace quillmere::locks {

class PoisonMutex {
public:
    class Guard {
    public:
        explicit Guard(PoisonMutex& owner);
        ~Guard();
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        bool poisoned() const { return owner_.poisoned_; }

    private:
        PoisonMutex& owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };
    Guard lock() { return Guard(*this); }

private:
    std::mutex mutex_;
    bool poisoned_ = false;  // under mutex_
};

}  // namespace quillmere::locks
