// The Office commands of the page: gating, translation and forwarding to
// the native Office service the host carries.
#include "services/office_commands.h"

#include "base/paths.h"
#include "services/apple_service.h"

namespace quillmere::production {

namespace {

// These texts are refusals and reach the page as failures through bridgeFailure. States such as
// "busy" or "unavailable" travel in successful replies instead, so moving a case from one kind to
// the other changes what the page receives.
constexpr std::string_view kChooseApplication = "Choose Word or Excel";
constexpr std::string_view kReturnFirst = "Return to Quillmere before checking Office access";
constexpr std::string_view kStatusUnavailable = "Office status unavailable";
constexpr std::string_view kRecoveryUnavailable = "Office recovery response unavailable";
constexpr std::string_view kRecoveryBusy = "Office recovery is unavailable while work is active";
constexpr std::string_view kConfirmQuiet =
    "Cancel the outstanding Office prompt and close the Quillmere copy before restoring settings";

// The arguments hold exactly `application`, "word" or "excel".
Outcome<NativeOfficeApplication> application_of(const Args& args) {
    // The size check comes first because args.begin() may only be dereferenced on a non-empty map.
    // It also refuses a correct `application` that arrives with an extra key.
    if (args.size() != 1) return err(bridgeFailure(kChooseApplication));
    const json::Value* value = args.begin()->first == "application" ? &args.begin()->second : nullptr;
    // A value that is not a string yields nullptr and falls through to the refusal. The comparison
    // is exact, so "Word" is refused while "word" is accepted.
    const std::string* name = value != nullptr ? value->as_string() : nullptr;
    if (name != nullptr && *name == "word") return NativeOfficeApplication::word;
    if (name != nullptr && *name == "excel") return NativeOfficeApplication::excel;
    return err(bridgeFailure(kChooseApplication));
}

Outcome<std::string> state_reply(std::string_view state) {
    json::Value reply = json::Value::object();
    reply["state"] = state;
    return bridgeJSON(reply);
}

// Same shape as the snapshot in OfficeCommands::none(), for the cases where the service is not
// asked at all.
Outcome<std::string> status_object(std::string_view state) {
    json::Value reply = json::Value::object();
    reply["canRecover"] = false;
    reply["state"] = state;
    reply["version"] = 1;
    return bridgeJSON(reply);
}

// The service's bytes as the reply text, when they are UTF-8.
Outcome<std::string> utf8_reply(const OfficeCommands::Bytes& bytes, std::string_view refusal) {
    std::string text(bytes.begin(), bytes.end());
    // validate_utf8 answers something truthy when the bytes are bad, so this branch is the
    // refusal. Valid bytes are forwarded without being parsed as JSON.
    if (paths::validate_utf8(text)) return err(bridgeFailure(refusal));
    return text;
}

}  // namespace

// Gives all five members a callable, because calling an empty std::function throws and the
// commands call them without testing.
OfficeCommands OfficeCommands::none() {
    OfficeCommands commands;
    commands.registered = [] { return false; };
    commands.permission_status = [](const std::string&, NativeOfficeApplication) { return std::string("unavailable"); };
    commands.permission_start = [](const std::string&, NativeOfficeApplication) { return std::string("unavailable"); };
    commands.status_snapshot = [] { return bytes(R"({"canRecover":false,"state":"unavailable","version":1})"); };
    commands.recover = [](bool) { return bytes(R"({"reason":"Native Office service is unavailable","state":"failed"})"); };
    return commands;
}

Async<Outcome<std::string>> AppleService::officeCapabilities(const Args&) {
    const bool present = host.officeCommands.registered();
    json::Value reply = json::Value::object();
    reply["word"] = present;
    reply["excel"] = present;
    reply["permissionPreparation"] = present;
    co_return bridgeJSON(reply);
}

// Unlike officePermissionStart, this needs no frontmost window and may run during other work,
// since it only reads the state.
Async<Outcome<std::string>> AppleService::officePermissionStatus(const Args& args) {
    auto application = application_of(args);
    // The argument is judged before the registration, so a bad application is a failure even when
    // no service is installed.
    if (!application) co_return err(std::move(application).error());
    if (!host.officeCommands.registered()) co_return state_reply("unavailable");
    co_return state_reply(host.officeCommands.permission_status(officePermissionOwner, *application));
}

Async<Outcome<std::string>> AppleService::officePermissionStart(const Args& args) {
    auto application = application_of(args);
    if (!application) co_return err(std::move(application).error());
    if (!host.officeCommands.registered()) co_return state_reply("unavailable");
    // Without a presenting window the optional stays empty, which makes `frontmost` false and
    // refuses the start.
    const std::optional<platform::WindowState> window =
        presentingWindow ? presentingWindow->state() : std::optional<platform::WindowState>();
    const bool frontmost = window && window->active && window->visible && window->key;
    // One kind of running work is enough to refuse, and so is a window that is not active, visible
    // and key all at once.
    if (mutating || document->isRunning() || finishing || export_ || recovery || !frontmost) {
        co_return err(bridgeFailure(kReturnFirst));
    }
    co_return state_reply(host.officeCommands.permission_start(officePermissionOwner, *application));
}

Async<Outcome<std::string>> AppleService::officeStatus(const Args&) {
    if (!host.officeCommands.registered()) co_return status_object("unavailable");
    if (documentBusy()) co_return status_object("busy");
    const OfficeCommands& office = host.officeCommands;
    // The lambda captures by reference. That holds because this coroutine's frame stays alive
    // across the co_await, but the host's commands must not be replaced meanwhile.
    auto bytes = co_await blocking([&] { return office.status_snapshot(); });
    co_return utf8_reply(bytes, kStatusUnavailable);
}

Async<Outcome<std::string>> AppleService::officeRecover(const Args& args) {
    if (!host.officeCommands.registered() || documentBusy()) co_return err(bridgeFailure(kRecoveryBusy));
    // Comparing optionals keeps a value without a boolean apart from true: an empty optional,
    // false, a missing key or an extra key all leave this unconfirmed.
    const bool confirmed = args.size() == 1 && args.begin()->first == "quiescenceConfirmed" &&
                           args.begin()->second.as_bool() == std::optional<bool>(true);
    if (!confirmed) co_return err(bridgeFailure(kConfirmQuiet));
    const OfficeCommands& office = host.officeCommands;
    // The literal true is correct only because an unconfirmed call has already returned above.
    auto bytes = co_await blocking([&] { return office.recover(true); });
    co_return utf8_reply(bytes, kRecoveryUnavailable);
}

}  // namespace quillmere::production
