/*
 * Poisons the mutex, while still locked, if a guard ends with more exceptions in flight than it
 * began.
 */
#include "base/poison_mutex.h"

#include <exception>

namespace quillmere::locks {

PoisonMutex::Guard::Guard(PoisonMutex& owner)
    : owner_(owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}

PoisonMutex::Guard::~Guard() {
    if (std::uncaught_exceptions() > exceptions_) owner_.poisoned_ = true;
}

}  // namespace quillmere::locks
