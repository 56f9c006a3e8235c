// Pieces of the scan pipeline shared by its sources (not part of the
// module's interface).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>

#include "scan.h"

namespace quillmere::scan {

// Modification time in whole milliseconds since 1970; none before 1970 or
// when the platform gives none.
std::optional<UnixMs> modified_ms(const Metadata& metadata);

// The working options' extension rule for a path, or nullptr.
inline const policies::ExtensionRule* rule_for(const ScanOptions& options, std::string_view path) {
    return options.extension_profile.rule(path);
}
inline bool has_rule(const ScanOptions& options, std::string_view path) { return rule_for(options, path) != nullptr; }

// A bounded first-in first-out channel with counted senders and receivers.
// send() waits while the channel is full and fails once every receiver has
// gone; recv() waits while it is empty and gives none once it is empty and
// every sender has gone. Items still queued when the last receiver goes are
// dropped.
template <class T>
class Channel {
public:
    Channel(std::size_t capacity, std::size_t senders, std::size_t receivers)
        : capacity_(capacity == 0 ? 1 : capacity), senders_(senders), receivers_(receivers) {}

    bool send(T&& item) {
        std::unique_lock lock(mutex_);
        not_full_.wait(lock, [&] { return receivers_ == 0 || queue_.size() < capacity_; });
        if (receivers_ == 0) return false;
        queue_.push_back(std::move(item));
        lock.unlock();
        not_empty_.notify_one();
        return true;
    }

    std::optional<T> recv() {
        std::unique_lock lock(mutex_);
        not_empty_.wait(lock, [&] { return !queue_.empty() || senders_ == 0; });
        if (queue_.empty()) return std::nullopt;
        T item = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        not_full_.notify_one();
        return item;
    }

    // As recv(), waiting at most `timeout`. None when nothing came in time
    // or the channel is closed; `closed` tells the two apart.
    template <class Rep, class Period>
    std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout, bool& closed) {
        std::unique_lock lock(mutex_);
        closed = false;
        if (!not_empty_.wait_for(lock, timeout, [&] { return !queue_.empty() || senders_ == 0; })) {
            return std::nullopt;
        }
        if (queue_.empty()) {
            closed = true;
            return std::nullopt;
        }
        T item = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        not_full_.notify_one();
        return item;
    }

    void drop_sender() {
        std::lock_guard lock(mutex_);
        if (senders_ > 0 && --senders_ == 0) not_empty_.notify_all();
    }

    void drop_receiver() {
        std::deque<T> dropped;
        {
            std::lock_guard lock(mutex_);
            if (receivers_ > 0 && --receivers_ == 0) {
                dropped.swap(queue_);
                not_full_.notify_all();
            }
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable not_empty_;
    std::condition_variable not_full_;
    std::deque<T> queue_;
    const std::size_t capacity_;
    std::size_t senders_;
    std::size_t receivers_;
};

}  // namespace quillmere::scan
