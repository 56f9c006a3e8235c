// The native open panel: choose, and the pick routine behind it and the
// retry grant. The source chooser a retry opens names the scan's own source
// folder, so that the user knows which folder it asks for.
#include "base/encoding.h"
#include "services/apple_service.h"
#include "services/locations.h"
#include "services/transport.h"

namespace quillmere::production {

namespace {

constexpr std::string_view kPickerUnavailable = "A native picker is unavailable";
constexpr std::string_view kPickerOpen = "A native picker is already open";
constexpr std::string_view kChooseLocal = "Choose a local file or folder";
// The title of a retry's chooser, followed by the scan's source folder.
constexpr std::string_view kChooseRetrySource = "Choose the source folder";

struct PickerKind {
    std::string_view kind;
    platform::PanelSettings settings;
};

const PickerKind* picker_kind(std::string_view kind) {
    static const PickerKind kinds[] = {
        {kind::kSource, {.files = false, .folders = true, .createFolders = false, .title = "Choose folder to count"}},
        {kind::kDestination,
         {.files = false, .folders = true, .createFolders = true, .title = "Choose results folder"}},
        {kind::kScan, {.files = true, .folders = false, .createFolders = false, .title = "Open saved scan"}},
        {kind::kExport, {.files = false, .folders = true, .createFolders = true, .title = "Choose results folder"}},
        {kind::kRecovery, {.files = false, .folders = true, .createFolders = true, .title = "Choose results folder"}},
    };
    for (const PickerKind& entry : kinds) {
        if (entry.kind == kind) return &entry;
    }
    return nullptr;
}

// Opens the panel and waits, without holding the main thread, for its
// answer; the open panel is the service's `panel` meanwhile.
class PanelAwaiter {
public:
    PanelAwaiter(AppleService& service, const platform::PanelSettings& settings)
        : service_(service), settings_(settings), state_(std::make_shared<State>()) {}
    bool await_ready() const noexcept { return false; }
    template <detail::TaskPromise P>
    void await_suspend(std::coroutine_handle<P> h) {
        std::shared_ptr<platform::MainThread> main = h.promise().context->scheduler().main;
        std::shared_ptr<State> state = state_;
        std::coroutine_handle<> waiter = h;
        service_.panel = service_.host.desktop->open_panel(settings_, [state, main, waiter](platform::PanelResult r) {
            if (state->answered) return;
            state->answered = true;
            state->result = std::move(r);
            main->post([waiter] { waiter.resume(); });
        });
    }
    platform::PanelResult await_resume() { return std::move(state_->result); }

private:
    struct State {
        bool answered = false;
        platform::PanelResult result;
    };
    AppleService& service_;
    const platform::PanelSettings& settings_;
    std::shared_ptr<State> state_;
};

}  // namespace

Async<Outcome<std::string>> AppleService::choose(const Args& args) {
    auto kind = text(args, "kind");
    if (!kind) co_return err(std::move(kind).error());
    if (picker_kind(*kind) == nullptr || documentBusy()) co_return err(bridgeFailure(kPickerUnavailable));
    co_return co_await pick(std::move(kind).value());
}

Async<Outcome<std::string>> AppleService::pick(std::string kind) {
    const PickerKind* picker = picker_kind(kind);
    if (picker == nullptr) co_return err(bridgeFailure(kPickerUnavailable));
    if (panel) co_return err(bridgeFailure(kPickerOpen));
    platform::PanelSettings settings = picker->settings;
    // While a revision holds the document, `choose` refuses, so a source
    // chooser is the retry's: it asks for the folder the scan counted.
    if (kind == kind::kSource && mutating) {
        settings.title = std::string(kChooseRetrySource);
        if (savedInfo && savedInfo->source && !savedInfo->source->empty()) settings.title += " " + *savedInfo->source;
    }
    PanelAwaiter waiting(*this, settings);
    platform::PanelResult answer = co_await waiting;
    panel.reset();
    if (answer.kind == platform::PanelResult::Kind::Cancelled) co_return std::string("null");
    if (answer.kind == platform::PanelResult::Kind::NotLocal || answer.path.empty() || answer.path.front() != '/') {
        co_return err(bridgeFailure(kChooseLocal));
    }
    if (!encoding::valid_utf8(answer.path)) co_return err(notUtf8Location(kind, answer.path));
    const std::string url = file_location(answer.path);
    choices.insert_or_assign(kind, url);
    grants.insert_or_assign(kind, SecurityScopeLease::make(host.scope, {url}));
    if (kind == kind::kSource) {
        intake.chooseSource(url);
        openedFolders.clear();
        openedFolderLease.reset();
    } else if (kind == kind::kDestination) {
        intake.chooseDestination(url);
    } else if (kind == kind::kScan) {
        choices.erase(std::string(kind::kScanDirectory));
    }
    co_return bridgeString(url);
}

}  // namespace quillmere::production
