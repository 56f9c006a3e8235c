// Saved-scan revisions: saved_correction and retry_saved write the next
// revision of the open saved scan into the app storage's "Revisions" folder
// and open it in place of the old one; the retry's source folder comes from
// retryGrant. A retry whose folder lacks the record's file says which file
// it looked for ("sub/b.pdf is not in /data/Estate"): the retry's own error,
// shown as the command line shows it.
#include <sys/stat.h>

#include <cerrno>

#include "base/uuid.h"
#include "services/apple_service.h"
#include "services/engine_error.h"
#include "services/locations.h"

namespace quillmere::production {

namespace {

// Covers a request with an unexpected member, one for another document, and one made while no scan
// is open.
constexpr std::string_view kChanged = "The saved scan changed or another operation is running";
constexpr std::string_view kChooseFile = "Choose a saved file";
constexpr std::string_view kChooseCorrection = "Choose a correction";
constexpr std::string_view kInvalidPassword = "Invalid password";
constexpr std::string_view kPasswordRefused = "Password is too long or contains NUL";
constexpr std::string_view kOutsideStorage = "The revision folder must stay inside app storage";
constexpr std::string_view kRevisionsFolder = "Revisions";
// 9223372036854775807, the largest signed 64-bit value, although indexes are held unsigned here.
constexpr std::uint64_t kLargestIndex = (std::uint64_t{1} << 63) - 1;

// The check returns an error for a refused path, so a failed check means that the path is on
// protected ground.
bool on_protected(std::string_view path, std::string_view protected_root) {
    return !apple::reject_protected_destination(path, protected_root);
}

// The engine work of one revision, off the main thread.
struct RevisionWork {
    // Borrowed, not owned: the service's Host must stay alive until run() returns on its worker
    // thread.
    const Host* host;
    std::string root;
    std::string folder;
    std::string file;
    // Shared with the service, so the view being forked stays alive even if `reader` is replaced
    // meanwhile.
    std::shared_ptr<apple::SavedResults> open;
    // Selects the engine call in run(): a retry uses source and password, a correction uses
    // decision.
    bool retry = false;
    std::optional<std::string> source;
    std::uint64_t index = 0;
    // Copies of this struct share one password string. A plain member would be duplicated by each
    // copy, beyond the reach of the wipe in revise().
    std::shared_ptr<std::optional<std::string>> password;
    std::string decision;
    std::shared_ptr<apple::SavedResults> building;

    // Creates the Revisions folder if needed, proves where it lies, then forks the open view and
    // writes the new revision to `file`. Returns the engine's text on success; the checks run
    // first so that a refused location costs no engine work.
    Outcome<std::string> run() const {
        // Closes the new view on every return, successful or not, so it is already closed when
        // revise() loads the written file through a view of its own.
        struct Close {
            const std::shared_ptr<apple::SavedResults>& view;
            ~Close() { view->close(); }
        } close{building};
        const std::string canonical_root = resolved_location(root);
        // Tested before mkdir, so a protected root never gets a new folder.
        if (on_protected(canonical_root, host->protected_root)) return err(failure(IntakeError::protectedDestination));
        struct stat st {};
        // lstat does not follow links, so a dangling link counts as present and is not created
        // again. Only ENOENT leads to mkdir; an error such as EACCES is reported as it is.
        if (::lstat(folder.c_str(), &st) != 0) {
            if (errno != ENOENT) return err(aboutLocation(msg::kRevisionsFolder, folder, io::os_text(errno)));
            if (::mkdir(folder.c_str(), 0777) != 0) {
                return err(aboutLocation(msg::kRevisionsFolder, folder, io::os_text(errno)));
            }
        }
        const std::string canonical_folder = resolved_location(folder);
        // Compares resolved locations, which is why it waits until the folder exists. With the
        // root /a, a folder resolving to /a/Revisions passes, while one resolving to /b/Revisions
        // has the parent /b and is refused.
        if (parent_location(canonical_folder) != canonical_root || last_component(canonical_folder) != kRevisionsFolder ||
            on_protected(canonical_folder, host->protected_root)) {
            return err(bridgeFailure(kOutsideStorage));
        }
        QM_TRY_VOID(AppleService::checkResultCapacity(folder, *host, msg::kRevisionsFolder));
        if (auto forked = building->load_snapshot(open); !forked) return err(engineFailure(forked.error()));
        // A view into the shared string, so no further copy of the password is made. No value
        // means that none was given, which differs from an empty password.
        const std::optional<std::string_view> given =
            password->has_value() ? std::optional<std::string_view>(**password) : std::nullopt;
        // On a retry `source` is always set, because revise() returns early when no folder was
        // granted.
        apple::Result<std::string> written = retry ? building->retry_record(file, index, source.value_or(""), given)
                                                   : building->apply_correction(file, index, decision);
        if (!written) return err(engineFailure(written.error()));
        return std::move(written).value();
    }
};

}  // namespace

// Reads an optional sign and decimal digits, and nothing else: "+7" gives 7 and "-0" gives 0,
// while "", "-", "-3", " 7" and "7.0" give no index.
std::optional<std::uint64_t> recordIndexOf(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the sum never passes kLargestIndex. After
        // 922337203685477580 a digit 7 is accepted, since (max - 7) / 10 is that same number; a
        // digit 8 lowers the bound by one and is refused.
        if (value > (kLargestIndex - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (negative && value != 0) return std::nullopt;
    return value;
}

Async<Outcome<std::string>> AppleService::savedCorrection(const Args& args) {
    co_return co_await revise(requestMembers(args), false);
}

Async<Outcome<std::string>> AppleService::retrySaved(const Args& args) {
    co_return co_await revise(requestMembers(args), true);
}

// Shared path of corrections and retries: check the request, obtain the source folder, write the
// revision on a worker, then load it as the open document. The old document stays in place until
// load() replaces it.
Async<Outcome<std::string>> AppleService::revise(const Args& request, bool retry) {
    const std::string_view fourth = retry ? std::string_view("password") : std::string_view("decision");
    // Each mode knows four members, so a retry that carries "decision" is refused, as is a
    // correction that carries "password".
    for (const auto& [key, value] : request) {
        if (key != "scanId" && key != "documentToken" && key != "recordIndex" && key != fourth) {
            co_return err(bridgeFailure(kChanged));
        }
    }
    if (auto same = sameDocument(request, kChanged); !same) co_return err(std::move(same).error());
    if (!reader) co_return err(bridgeFailure(kChanged));

    const auto index_member = request.find("recordIndex");
    if (index_member == request.end()) co_return err(bridgeFailure(kChooseFile));
    std::string index_text;
    // The index may arrive as text or as a number. A number is written out as JSON first, so both
    // forms pass the same digit and range checks in recordIndexOf.
    if (const std::string* given = index_member->second.as_string()) {
        index_text = *given;
    } else {
        auto written = bridgeJSON(index_member->second);
        if (!written) co_return err(std::move(written).error());
        index_text = std::move(written).value();
    }
    const std::optional<std::uint64_t> recordIndex = recordIndexOf(index_text);
    if (!recordIndex) co_return err(bridgeFailure(kChooseFile));

    const auto decision = request.find("decision");
    // Checked here because the iterator is dereferenced further down, after suspensions; it stays
    // valid as long as the request is not changed.
    if (!retry && decision == request.end()) co_return err(bridgeFailure(kChooseCorrection));

    // The password's copy lives here and is wiped on every way out.
    auto password = std::make_shared<std::optional<std::string>>();
    struct Wipe {
        std::shared_ptr<std::optional<std::string>> text;
        ~Wipe() {
            if (text->has_value()) wipe(text->value());
        }
    } wipe_password{password};
    // A JSON null counts as no password, while any other value that is not a text is an error.
    if (const auto given = request.find("password"); retry && given != request.end() && !given->second.is_null()) {
        const std::string* value = given->second.as_string();
        if (value == nullptr) co_return err(bridgeFailure(kInvalidPassword));
        if (value->size() > apple::kMaxPasswordBytes || value->find('\0') != std::string::npos) {
            co_return err(bridgeFailure(kPasswordRefused));
        }
        *password = *value;
    }

    // Nothing above suspends, so a malformed request returns before the guard is taken.
    Mutating guard(*this);
    if (co_await stopped()) co_return err(cancellation());
    std::optional<SourceGrant> grant;
    if (retry) {
        auto granted = co_await retryGrant();
        if (!granted) co_return err(std::move(granted).error());
        // The user chose no folder: the reply is the JSON null, not an error.
        if (!granted->has_value()) co_return std::string("null");
        // A correction does not read the source folder, but load() clears retrySource. Carrying
        // the grant along lets a later retry of the new revision use it without another pick.
        grant = std::move(granted).value();
    } else if (retrySource && retrySource->token == documentToken) {
        grant = SourceGrant{retrySource->url, retrySource->access};
    }
    // Obtaining the grant may have waited for the picker, so a stop is looked for again before
    // work starts.
    if (co_await stopped()) co_return err(cancellation());

    const std::string folder = child_location(root, kRevisionsFolder);
    // A fresh UUID names each revision, so it does not overwrite an earlier one.
    const std::string file = child_location(folder, uuid::v4_upper() + "." + std::string(kSavedScanExtension));
    std::string decision_text = "null";
    if (!retry) {
        auto written = bridgeJSON(decision->second);
        if (!written) co_return err(std::move(written).error());
        decision_text = std::move(written).value();
    }

    std::shared_ptr<apple::SavedResults> building = apple::SavedResults::create();
    revision = building;
    // Drops the service's handles on every way out, so neither outlives this revision.
    struct Clear {
        AppleService& service;
        ~Clear() {
            service.revision.reset();
            service.revisionTask = Task<Outcome<std::string>>();
        }
    } clear{*this};
    // The file does not exist yet, so the lease names its folder; the file gets its own lease once
    // it is written.
    std::vector<std::string> leased{folder};
    if (grant) leased.push_back(grant->url);
    Lease access = SecurityScopeLease::make(host.scope, leased);

    std::optional<std::string> source_folder;
    if (grant) source_folder = grant->url;
    // Positional initialization: the arguments must follow the order of RevisionWork's fields.
    RevisionWork work{&host, root, folder, file, reader, retry, source_folder, *recordIndex, password,
                      decision_text, building};
    revisionTask = spawn_blocking(host.scheduler, [work] { return work.run(); });
    Task<Outcome<std::string>> task = revisionTask;
    Outcome<std::string> written = co_await task;
    if (!written) co_return err(std::move(written).error());
    if (co_await stopped()) co_return err(cancellation());
    // load() closes the current view, so reads of the old document are cancelled first.
    cancelReads(std::nullopt);
    Lease opened = SecurityScopeLease::make(host.scope, std::vector<std::string>{folder, file});
    auto loaded = co_await load(file, std::move(opened));
    if (!loaded) co_return err(std::move(loaded).error());
    // Must follow load(), which resets retrySource and issues a new documentToken. Set earlier, it
    // would be lost.
    if (grant) retrySource = RetrySource{documentToken, grant->url, grant->access};
    if (savedInfo) co_await intake.remember(*savedInfo, file, folder);
    co_return documentJSON();
}

// Looks for a source folder in three steps: the one remembered for this document, the intake's
// source if it matches the one in the scan's record, and last the picker. An empty optional means
// that no folder was chosen.
Async<Outcome<std::optional<AppleService::SourceGrant>>> AppleService::retryGrant() {
    std::optional<SourceGrant> candidate;
    // The token ties the remembered folder to one loaded document, so a folder kept for another is
    // passed over.
    if (retrySource && retrySource->token == documentToken) {
        candidate = SourceGrant{retrySource->url, retrySource->access};
    } else if (intake.source() && savedInfo && savedInfo->source &&
               same_location(*intake.source(), *savedInfo->source)) {
        candidate = SourceGrant{*intake.source(), SecurityScopeLease::make(host.scope, {*intake.source()})};
    }
    if (candidate) {
        const std::string url = candidate->url;
        std::shared_ptr<const platform::ResourceValues> resources = host.resources;
        const bool usable = co_await blocking([&] {
            auto folder = resources->is_directory(url);
            // A failed query counts as unusable, which leads on to the picker instead of ending
            // the retry.
            return folder && folder.value() && resources->is_readable(url);
        });
        if (co_await stopped()) co_return err(cancellation());
        if (usable) co_return std::optional<SourceGrant>(std::move(candidate));
    }
    if (closing) co_return err(cancellation());
    auto picked = co_await pick(std::string(kind::kSource));
    if (!picked) co_return err(std::move(picked).error());
    if (*picked == "null") co_return std::optional<SourceGrant>();
    // The folder comes from the recorded choice; the picker's reply is only tested for null.
    const auto chosen = choices.find(kind::kSource);
    if (chosen == choices.end()) co_return std::optional<SourceGrant>();
    co_return std::optional<SourceGrant>(
        SourceGrant{chosen->second, SecurityScopeLease::make(host.scope, {chosen->second})});
}

}  // namespace quillmere::production
