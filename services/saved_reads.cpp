// The report views' reads of the open saved scan: each on a fork of the
// open view, off the main thread, listed in `reads` until it returns and
// cancellable by its command's name.
#include "base/uuid.h"
#include "bridge/engine_functions.h"
#include "services/apple_service.h"
#include "services/engine_error.h"

namespace quillmere::production {

namespace {

constexpr std::string_view kUnknownRead = "Unknown saved read";
// Rows per page for types and duplicate groups, which are paged by offset; files, folders and
// details are steered by the query instead.
constexpr std::uint32_t kPageLimit = 25;

enum class ReadKind : std::uint8_t { report, types, files, folders, details, duplicates };

struct ReadName {
    std::string_view name;
    ReadKind kind;
};
// The one table linking command names to kinds: name_of() reads it to label a running read, and
// cancelRead() to check the name it is given. A new kind needs a row here to be cancellable by
// name.
constexpr ReadName kReads[] = {
    {"scan_report", ReadKind::report},          {"report_types", ReadKind::types},
    {"query_saved_files", ReadKind::files},     {"saved_folders", ReadKind::folders},
    {"saved_file_details", ReadKind::details}, {"saved_duplicate_groups", ReadKind::duplicates},
};

std::string_view name_of(ReadKind kind) {
    for (const ReadName& read : kReads) {
        if (read.kind == kind) return read.name;
    }
    return {};
}

// The page with its folder's parent location under "parent".
Outcome<std::string> with_parent(const std::string& page_json, const std::string& query_json) {
    // Both texts must hold objects. A query without "location" is treated as having an empty one,
    // {}, and the engine works out the parent from that.
    QM_TRY(Args page, object(page_json));
    QM_TRY(Args query, object(query_json));
    const auto found = query.find("location");
    const json::Value location = found != query.end() ? found->second : json::Value::object();
    QM_TRY(std::string location_json, bridgeJSON(location));
    auto parent = apple::parent_folder_location(location_json);
    if (!parent) return err(engineFailure(parent.error()));
    json::Value reply(std::move(page));
    if (parent->has_value()) {
        auto parsed = json::parse(**parent);
        if (!parsed) return err(bridgeFailure(msg::kInvalidResponse));
        reply["parent"] = std::move(parsed).value();
    } else {
        // Written as an explicit null, so the reply has a "parent" member in either case.
        reply["parent"] = nullptr;
    }
    return bridgeJSON(reply);
}

}  // namespace

// Accepts members wrapped or bare: {"request":{"scanId":"a"}} and {"scanId":"a"} read the same. If
// "request" is not an object, the outer arguments are used. The result refers into `args`, which
// must outlive it.
const Args& requestMembers(const Args& args) {
    const auto found = args.find("request");
    if (found != args.end() && found->second.is_object()) return *found->second.as_object();
    return args;
}

// Cancels the running reads of one command, or all of them without a name. The views are collected
// first, so cancelling never happens while the map is being walked, and the shared pointers keep
// them alive. Entries stay listed until savedRead() removes its own.
void AppleService::cancelReads(std::optional<std::string_view> command) {
    std::vector<std::shared_ptr<apple::SavedResults>> cancelled;
    for (const auto& [id, read] : reads) {
        if (!command || read.command == *command) cancelled.push_back(read.operation);
    }
    for (const auto& operation : cancelled) operation->cancel();
}

Async<Outcome<std::string>> AppleService::cancelRead(const Args& args) {
    const auto found = args.find("command");
    const std::string* name = found != args.end() ? found->second.as_string() : nullptr;
    // Without a text under "command" every read is cancelled. A known name with nothing running
    // also answers null; only an unknown name is an error.
    if (name == nullptr) {
        cancelReads(std::nullopt);
        co_return std::string("null");
    }
    for (const ReadName& read : kReads) {
        if (read.name == *name) {
            cancelReads(read.name);
            co_return std::string("null");
        }
    }
    co_return err(bridgeFailure(kUnknownRead));
}

// Common path of the six report reads. It checks that the request is for the open scan, forks that
// scan's view, registers the fork so that cancelReads() can reach it, and runs the engine call on
// a worker.
Async<Outcome<std::string>> AppleService::savedRead(std::uint8_t which, const Args& args) {
    const auto kind = static_cast<ReadKind>(which);
    if (co_await is_cancelled()) co_return err(cancellation());
    const Args& members = requestMembers(args);
    auto id = text(members, "scanId");
    if (!id) co_return err(std::move(id).error());
    if (!savedInfo || savedInfo->scanId != *id || !reader) co_return err(bridgeFailure(msg::kOpenSavedScanFirst));
    std::string query_json = "{}";
    if (const auto found = members.find("query"); found != members.end()) {
        auto written = bridgeJSON(found->second);
        if (!written) co_return err(std::move(written).error());
        query_json = std::move(written).value();
    }
    std::uint64_t offset = 0;
    if (const auto found = members.find("offset"); found != members.end()) {
        // An offset with no unsigned value falls back to the first page instead of failing.
        offset = found->second.as_u64().value_or(0);
    }
    std::shared_ptr<apple::SavedResults> view = apple::SavedResults::create();
    // Holds the open view itself, because load() may replace `reader` while this read is
    // suspended.
    std::shared_ptr<apple::SavedResults> source = reader;
    // A key of its own for each read lets several reads of one command run side by side, each
    // removing just its own entry.
    const std::string key = uuid::v4_upper();
    reads.emplace(key, Read{view, std::string(name_of(kind))});
    // Capturing by reference works because this coroutine's frame, which holds the locals, stays
    // suspended until the call returns.
    auto result = co_await blocking([&]() -> Outcome<std::string> {
        // The inner lambda gathers all early returns, so the view is closed after a failure as
        // well as after a page.
        auto answer = [&]() -> Outcome<std::string> {
            if (auto forked = view->load_snapshot(source); !forked) return err(engineFailure(forked.error()));
            apple::Result<std::string> page = std::string();
            switch (kind) {
                case ReadKind::report: page = view->report(); break;
                case ReadKind::types: page = view->types(offset, kPageLimit); break;
                case ReadKind::files: page = view->query(query_json); break;
                case ReadKind::folders: page = view->folders(query_json); break;
                case ReadKind::details: page = view->details(query_json); break;
                case ReadKind::duplicates: page = view->duplicate_groups(offset, kPageLimit); break;
            }
            if (!page) return err(engineFailure(page.error()));
            // Folder pages alone get the extra "parent" member; the other pages pass on the
            // engine's JSON unchanged.
            if (kind == ReadKind::folders) return with_parent(*page, query_json);
            return std::move(page).value();
        }();
        view->close();
        return answer;
    });
    // Removed after success and failure alike, since errors come back as values in `result`.
    reads.erase(key);
    co_return result;
}

Async<Outcome<std::string>> AppleService::scanReport(const Args& args) {
    // This and the wrappers below differ only in the kind they pass. It travels as a plain
    // integer, which savedRead() casts back to ReadKind.
    co_return co_await savedRead(static_cast<std::uint8_t>(ReadKind::report), args);
}
Async<Outcome<std::string>> AppleService::reportTypes(const Args& args) {
    co_return co_await savedRead(static_cast<std::uint8_t>(ReadKind::types), args);
}
Async<Outcome<std::string>> AppleService::querySavedFiles(const Args& args) {
    co_return co_await savedRead(static_cast<std::uint8_t>(ReadKind::files), args);
}
Async<Outcome<std::string>> AppleService::savedFolders(const Args& args) {
    co_return co_await savedRead(static_cast<std::uint8_t>(ReadKind::folders), args);
}
Async<Outcome<std::string>> AppleService::savedFileDetails(const Args& args) {
    co_return co_await savedRead(static_cast<std::uint8_t>(ReadKind::details), args);
}
Async<Outcome<std::string>> AppleService::savedDuplicateGroups(const Args& args) {
    co_return co_await savedRead(static_cast<std::uint8_t>(ReadKind::duplicates), args);
}

}  // namespace quillmere::production
