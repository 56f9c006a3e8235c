#include "bridge/request.h"

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "bridge/wire.h"
#include "worker.h"

namespace quillmere::shell::bridge {

namespace {

using Message = Result<json::Value>;

// One reply, one sender, one receiver.
struct Slot {
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<Message> message;
    bool closed = false;
};

// The context pointer handed to the library: owned by the library's side
// until the completion takes it over.
struct Sender {
    std::shared_ptr<Slot> slot;

    void send(Message message) {
        std::lock_guard lock(slot->mutex);
        if (!slot->message && !slot->closed) slot->message.emplace(std::move(message));
        slot->closed = true;
        slot->arrived.notify_all();
    }
    ~Sender() {
        std::lock_guard lock(slot->mutex);
        slot->closed = true;
        slot->arrived.notify_all();
    }
};

Message receive(Slot& slot) {
    std::unique_lock lock(slot.mutex);
    slot.arrived.wait(lock, [&] { return slot.closed; });
    if (!slot.message) return err(std::string(kClosedChannel));
    return std::move(*slot.message);
}

// At least the length of the value's compact text: every byte of a string
// may become a six-byte escape.
std::size_t written_bound(const json::Value& value) {
    if (const std::string* s = value.as_string()) return s->size() * 6 + 2;
    if (const json::Value::Array* list = value.as_array()) {
        std::size_t n = 2;
        for (const json::Value& element : *list) n += written_bound(element) + 1;
        return n;
    }
    if (const json::Value::Object* members = value.as_object()) {
        std::size_t n = 2;
        for (const auto& [key, member] : *members) n += key.size() * 6 + 4 + written_bound(member);
        return n;
    }
    return 48;  // null, a Boolean or a number
}

}  // namespace

void wipe_text(std::string& text) noexcept {
    // Every byte up to the capacity, as the text may have been longer once.
    volatile char* p = text.data();
    for (std::size_t i = 0; i < text.capacity(); ++i) p[i] = 0;
    text.clear();
}

void wipe(json::Value& value) noexcept {
    if (std::string* s = value.as_string()) {
        wipe_text(*s);
    } else if (json::Value::Array* list = value.as_array()) {
        for (json::Value& element : *list) wipe(element);
    } else if (json::Value::Object* members = value.as_object()) {
        for (auto& [key, member] : *members) wipe(member);
    }
}

std::string envelope(std::string_view command, json::Value args) {
    json::Value request = json::Value::object();
    request["args"] = std::move(args);
    request["command"] = command;
    std::string text;
    // Room for the whole text and its NUL in advance: growth would leave
    // unwiped copies behind.
    text.reserve(written_bound(request) + 1);
    json::append(text, request);
    wipe(request);
    return text;
}

Result<json::Value> outcome(json::Value reply) {
    if (const json::Value* error = reply.get("error"); error && error->is_string()) {
        return err(*error->as_string());
    }
    if (json::Value* value = reply.get("value")) return wire::value(std::move(*value));
    return err(std::string(kMissingValue));
}

Result<json::Value> request(const EntryPoints& lib, std::string_view command, json::Value args) {
    struct ArgsWipe {
        json::Value& v;
        ~ArgsWipe() { wipe(v); }
    } args_wipe{args};
    if (auto fixed = wire::arguments(args); !fixed) return err(std::move(fixed.error()));

    worker::WipedText text;
    text.text() = envelope(command, std::move(args));

    auto slot = std::make_shared<Slot>();
    auto* sender = new Sender{slot};
    lib.request(text.text().c_str(), sender, &completed);
    Message message = receive(*slot);
    if (!message) return err(std::move(message.error()));
    return outcome(std::move(*message));
}

void completed(void* context, const char* reply) noexcept {
    std::unique_ptr<Sender> sender(static_cast<Sender*>(context));
    if (!sender) return;
    if (reply == nullptr) {
        sender->send(err(std::string(kResponseUnavailable)));
        return;
    }
    auto parsed = json::parse(std::string_view(reply, std::strlen(reply)));
    if (!parsed) {
        sender->send(err(parsed.error().to_string()));
        return;
    }
    sender->send(std::move(*parsed));
}

}  // namespace quillmere::shell::bridge
