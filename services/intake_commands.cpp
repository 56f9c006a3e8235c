// The intake reply, the admission rule, the capacity check and the
// decision about files opened from the file manager.
#include "base/paths.h"
#include "services/apple_service.h"
#include "services/locations.h"

namespace quillmere::production {

// The options go to JSON text and are parsed back as the base object; the keys set below are added
// or overwrite its own. An unset source or destination is sent as "", but a recent scan without a
// start time gets null.
Outcome<std::string> AppleService::intakeJSON() const {
    auto defaults = object(intake.options().to_json_text());
    if (!defaults) return err(std::move(defaults).error());
    json::Value settings(std::move(defaults).value());
    settings["source"] = intake.source().value_or("");
    settings["destination"] = intake.destination().value_or("");
    settings["includeCloudOnly"] = intake.options().includeCloudOnly;
    json::Value recents = json::Value::array();
    for (const RecentScan& entry : intake.recents()) {
        json::Value item = json::Value::object();
        item["scanId"] = entry.id;
        item["source"] = entry.source;
        item["startedUtc"] = entry.started ? json::Value(*entry.started) : json::Value(nullptr);
        item["state"] = entry.state;
        item["coverage"] = entry.coverage;
        item["path"] = entry.path;
        recents.push_back(std::move(item));
    }
    json::Value reply = json::Value::object();
    reply["defaults"] = std::move(settings);
    reply["recents"] = std::move(recents);
    if (intake.settingsWarning()) reply["settingsWarning"] = *intake.settingsWarning();
    return bridgeJSON(reply);
}

// Returns the stored spelling, not the caller's, when the two are canonically equivalent. Opened
// folders count only for kSource; every other kind must match its one entry in choices.
Outcome<std::string> AppleService::admitted(std::string_view path, std::string_view kind) const {
    if (kind == kind::kSource) {
        for (const std::string& folder : openedFolders) {
            if (same_location(folder, path)) return folder;
        }
    }
    if (const auto found = choices.find(kind); found != choices.end() && same_location(found->second, path)) {
        return found->second;
    }
    return err(bridgeFailure(msg::kUsePicker));
}

Outcome<void> AppleService::checkResultCapacity(const std::string& location, const Host& host,
                                                std::string_view role) {
    auto capacity = host.resources->available_capacity(location);
    if (!capacity) return err(aboutLocation(role, location, capacity.error().text()));
    // An unknown capacity (no value) passes; only a known figure below the minimum refuses, and
    // exactly kMinimumCapacity is enough.
    if (capacity->has_value() && **capacity < kMinimumCapacity) return err(bridgeFailure(msg::kNoDiskSpace));
    return {};
}

// Accepts a list made up entirely of folders, or one saved scan. Choices and opened folders change
// only after the last suspension point, so a failed query, a cancellation or a mixed list leaves
// them as they were; access is kept only on the two accepted paths.
Async<Outcome<std::string>> AppleService::admitOpenedURLs(std::vector<std::string> urls, Lease access) {
    if (documentBusy() || closing) co_return err(bridgeFailure(msg::kBusy));
    Mutating guard(*this);
    std::shared_ptr<const platform::ResourceValues> resources = host.resources;
    auto folders = co_await blocking([&]() -> Outcome<std::vector<std::string>> {
        std::vector<std::string> found;
        for (const std::string& url : urls) {
            auto folder = resources->is_directory(url);
            if (!folder) return err(aboutLocation(msg::kOpenedItem, url, folder.error().text()));
            if (folder.value()) found.push_back(url);
        }
        return found;
    });
    if (!folders) co_return err(std::move(folders).error());
    // closing is read again because it may have been set while the folder queries ran.
    if (co_await is_cancelled() || closing) co_return err(cancellation());
    // Equal sizes mean every item was a folder: one folder and one file give 1 against 2 and end
    // in kFolderOrScan. An empty list needs its own test, since 0 equals 0.
    if (!folders->empty() && folders->size() == urls.size()) {
        openedFolders = std::move(folders).value();
        openedFolderLease = std::move(access);
        json::Value reply = json::Value::object();
        reply["kind"] = "folders";
        json::Value paths = json::Value::array();
        for (const std::string& folder : openedFolders) paths.push_back(folder);
        reply["paths"] = std::move(paths);
        co_return bridgeJSON(reply);
    }
    // A folder carrying the saved-scan extension never gets here, because the branch above has
    // already taken it.
    if (urls.size() == 1 && paths::has_extension(urls[0], kSavedScanExtension)) {
        choices.insert_or_assign(std::string(kind::kScan), urls[0]);
        // Without this, admitted would go on accepting a scan directory chosen before this file.
        choices.erase(std::string(kind::kScanDirectory));
        grants.insert_or_assign(std::string(kind::kScan), std::move(access));
        json::Value reply = json::Value::object();
        reply["kind"] = "scan";
        reply["path"] = urls[0];
        co_return bridgeJSON(reply);
    }
    co_return err(bridgeFailure(msg::kFolderOrScan));
}

}  // namespace quillmere::production
