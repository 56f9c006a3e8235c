// Observation of the services' main-thread objects as a change counter:
// the page polls, so a reader compares counters instead of registering.
//
//   class Intake : public Observable {
//       void choose(std::string url) { assign(source_, std::optional(url)); }   // counts when it differs
//   };
//   auto before = intake.changes(); ...; bool changed = intake.changes() != before;
#pragma once

#include <cstdint>
#include <utility>

namespace quillmere::production {

class Observable {
public:
    // How many notifying assignments the object has seen.
    std::uint64_t changes() const { return changes_; }

protected:
    // Stores `value`; notifies only when it differs from the current one.
    template <class T, class U>
    void assign(T& field, U&& value) {
        const bool same = field == value;
        field = std::forward<U>(value);
        if (!same) ++changes_;
    }
    // Stores `value` and notifies.
    template <class T, class U>
    void assign_always(T& field, U&& value) {
        field = std::forward<U>(value);
        ++changes_;
    }

private:
    std::uint64_t changes_ = 0;
};

}  // namespace quillmere::production
