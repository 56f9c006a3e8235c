// A scripted Word and Excel behind the Office layer, for the render
// service's tests, fuzz targets and benchmark.
//
// It models what the render relies on of the two applications: installed
// bundles on disk (an executable and a DFonts folder), running processes
// with launch dates, open documents and workbooks (names, paths, read-only
// and saved states, worksheets with names and visibility), the typed
// safety preferences, Excel's calculation tuple and startup folders, and
// the PDF that an export event writes (a small PDF of `pages` pages, mode
// 0644, or nothing, or bytes that are not a PDF). Every event is decoded
// from its flattened parameters, answered from the model and logged.
//
// The model holds the parameters the render must send: an event must carry
// exactly its parameters, and one whose fixed values differ is refused
// with -1708 (not handled) and changes nothing: a close other than 'savo'
// 'no  ', open flags or export formats other than the fixed ones, a count
// of another class than the application's documents (Word's second count
// names every document and no class), a creation of anything but one
// workbook. The open event's read-only flag ('5830' Word, '5291' Excel)
// decides whether the copy opens read-only.
//
// Tests script it per event: a rule sees each event before the model does
// and may answer a result code (-1712, -609, -600, -1743), a reply with an
// 'errn', or another result (a 'doub' 1.0, a text "1", a 'comp' 2^40),
// act as the user (open another document, set a third value, rename a path,
// hide a sheet, change the calculation mode, drop a file into the startup
// folder), relaunch or quit the application, wait on a latch, or take time
// on a fake clock.
//
//   RenderRig rig;
//   auto request = rig.word("docx");
//   rig.office.on("core", "cnte", "", 1, [](ScriptedOffice&) { return Response::failing(-1712); });
//   const std::string reply = rig.render(request);
//   EXPECT_EQ(rig.office.count("sWRD", "1420"), 0);
//
// It sits below the event transport, so the transport's own checks, the
// admission and every re-check of the pipeline run unchanged.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "platform/office_host.h"
#include "services/native_office.h"
#include "services/office_ae.h"
#include "services/office_install.h"
#include "support/fake_clock.h"
#include "support/office_tree.h"

namespace quillmere::testing {

using production::AEDesc;
using production::AECode;
using production::AEItem;
using production::NativeOfficeApplication;

class ScriptedOffice final : public platform::OfficeHost {
public:
    struct Process {
        pid_t pid = 0;
        double launchDate = 0;
        bool terminated = false;  // listed, but reports that it has terminated
        std::optional<std::string> bundle;  // another copy it runs from
    };
    struct Sheet {
        std::string name;
        bool visible = true;
    };
    struct Document {
        std::string name;
        std::string path;  // "" for a never-saved blank
        bool readOnly = true;
        bool saved = true;
        std::vector<Sheet> sheets;
        int chartSheets = 0;
    };
    enum class Export : std::uint8_t { Pdf, Nothing, NotPdf };

    struct Application {
        NativeOfficeApplication kind = NativeOfficeApplication::word;
        bool installed = true;
        std::string bundle;
        std::string executable;
        std::string version = "16.78";
        std::vector<Process> processes;
        bool launchable = true;
        std::int32_t compile = 0, staticCode = 0, staticCheck = 0, runningGuest = 0, runningCheck = 0;
        std::vector<Document> documents;
        // Properties of the application by code ("1179", "wSet/3552", "Xaso", "1310", ...).
        std::map<std::string, AEDesc> properties;
        Export exportKind = Export::Pdf;
        int pages = 3;                       // pages of an exported PDF
        std::uint64_t exportPadding = 0;     // bytes of comment appended to an exported PDF
        std::vector<Sheet> openedSheets = {{"Sheet1", true}};  // sheets of a workbook it opens
        int openedChartSheets = 0;
        bool createdByIndex = false;         // the creation reply names workbook 1 by index
        int nextBook = 1;
    };

    // What a rule makes of an event; a default Response lets the model
    // answer it.
    struct Response {
        std::optional<std::int32_t> status;  // the send fails with this code
        bool tookEffect = false;             // ...after the model acted on the event anyway
        std::optional<std::int32_t> errn;    // the reply carries this error number
        std::optional<AEDesc> result;        // the reply's result instead of the model's
        std::optional<clock::Nanos> delay;   // the event takes this long (on the fake clock)
        std::function<void(ScriptedOffice&)> after;  // a user action once the event is answered

        static Response failing(std::int32_t code, bool tookEffect = false);
        static Response erring(std::int32_t errn);
        static Response answering(AEDesc result);
        static Response slow(clock::Nanos delay);
        static Response then(std::function<void(ScriptedOffice&)> after);
    };

    struct Event {
        NativeOfficeApplication application = NativeOfficeApplication::word;
        std::string eventClass;  // "core"
        std::string eventId;     // "getd"
        std::vector<AEItem> parameters;
        std::string property;    // the property code of a '----' property specifier, else ""
        double timeout = 0;
    };
    using Rule = std::function<std::optional<Response>(const Event&, ScriptedOffice&)>;

    // Builds both installed bundles and Excel's empty startup folder in
    // `folder` (created 0700). Neither application is running.
    explicit ScriptedOffice(const std::string& folder);

    Application word;
    Application excel;
    std::string startupFolder;
    std::optional<std::vector<platform::MountedVolume>> volumes;  // none, as on Linux
    ScopedFakeClock* clock = nullptr;  // slow events move it

    Application& app(NativeOfficeApplication kind) { return kind == NativeOfficeApplication::word ? word : excel; }

    // Rules run in order before the model sees an event; the first answer wins.
    void script(Rule rule);
    // `action` for the nth event of that class and id ("" any property, nth
    // 0 every one); its Response answers the event.
    void on(std::string_view eventClass, std::string_view eventId, std::string_view property, int nth,
            std::function<Response(ScriptedOffice&)> action);
    void clearScripts();

    // Starts a process of the application (as a launch would).
    Process& start(NativeOfficeApplication kind);
    // Quits and starts it again: other launch bits; the same pid when asked.
    Process& relaunch(NativeOfficeApplication kind, bool samePid = false);
    void quit(NativeOfficeApplication kind);
    // The document or workbook of that name, or nullptr.
    Document* document(NativeOfficeApplication kind, std::string_view name);

    struct Logged {
        NativeOfficeApplication application;
        std::string eventClass;
        std::string eventId;
        std::string property;
        double timeout = 0;
    };
    std::vector<Logged> log;
    int count(std::string_view eventClass, std::string_view eventId, std::string_view property = "") const;
    // The events the model refused for their parameters ("class/id", -1708).
    std::vector<std::string> refused;
    // Rewrites every event before it is logged and the rules and the model
    // see it: a sender that framed an event otherwise.
    std::function<void(Event&)> rewrite;
    int launches = 0;

    // ---- the Office layer
    std::optional<platform::InstalledOffice> installed(std::string_view bundleId) const override;
    io::Result<platform::RunningOffice> launch(const platform::InstalledOffice& application) override;
    std::vector<platform::RunningOffice> running(std::string_view bundleId) const override;
    platform::RunningOffice refreshed(const platform::RunningOffice& application) const override;
    std::int32_t compileRequirement(std::string_view requirement) const override;
    std::int32_t staticCode(std::string_view bundle) const override;
    std::int32_t checkStaticCode(std::string_view bundle, std::string_view requirement) const override;
    std::int32_t runningCode(pid_t pid) const override;
    std::int32_t checkRunningCode(pid_t pid, std::string_view requirement) const override;
    ::quillmere::Result<platform::EventReply, std::int32_t> send(pid_t pid, const platform::OfficeEvent& event,
                                                                 double timeoutSeconds) override;
    std::optional<std::vector<platform::MountedVolume>> mountedVolumes() const override;
    std::string operatingSystemVersion() const override { return "Scripted 1.0"; }

    // ---- the process's own installation (what installation asks)
    std::string processExecutable;                                // "" fails the look-up
    std::map<std::string, std::optional<std::string>> bundles;   // bundle folder -> its identifier
    std::optional<Bundle> mainBundleOf;                            // none: no main bundle
    Entitlement entitlement = Entitlement::absent;
    std::optional<std::string> home;
    io::Result<std::string> executablePath() const override;
    std::optional<Bundle> bundleAt(const std::string& folder) const override;
    std::optional<Bundle> mainBundle() const override { return mainBundleOf; }
    Entitlement sandboxEntitlement() const override { return entitlement; }
    std::optional<std::string> userHome() const override { return home; }

    // ---- a model that outlives its process
    // When set, the properties and documents of both applications are
    // written here after every event is handled (before a rule's `after`
    // action), so that a process killed during a render leaves its model.
    std::string stateFile;
    void save() const;
    // Reads the properties and documents back; false when it cannot.
    bool load();

    // ---- consent and signal 0
    // The consent answer for a pid (default 0, allowed); it may block on a latch.
    std::function<std::int32_t(pid_t pid, bool ask)> permission;
    int permissionAsks = 0;
    std::int32_t automationPermission(pid_t pid, bool ask) override;
    // errno answered for signal 0 to a pid; other pids get the real kill.
    std::map<pid_t, int> signals;
    int signalZero(pid_t pid) const override;

private:
    Application* applicationOf(std::string_view bundleId);
    const Application* applicationOf(std::string_view bundleId) const;
    Application* owner(pid_t pid);
    // The model's answer, or an error number.
    ::quillmere::Result<AEDesc, std::int32_t> handle(Application& application, const Event& event);
    ::quillmere::Result<AEDesc, std::int32_t> model(Application& application, const Event& event);
    ::quillmere::Result<AEDesc, std::int32_t> getProperty(Application& application, const AEDesc& specifier);
    ::quillmere::Result<AEDesc, std::int32_t> setProperty(Application& application, const AEDesc& specifier,
                                                          const AEDesc& value);
    void writeExport(Application& application, const std::string& path);

    std::vector<Rule> rules_;
    pid_t nextPid_ = 41000;
    double nextLaunch_ = 1'700'000'000.5;
};

// A render against the scripted Office in a private Office tree: the
// service wired to both, and requests in fresh scratch folders.
struct RenderRig {
    RenderRig();

    OfficeTree tree;
    ScriptedOffice office;
    production::NativeOfficeLayoutService service;

    struct Request {
        std::string scratch;
        std::string input;
        std::string output;
        std::string id;   // the request identifier (the input copy's UUID)
        std::string json;
    };
    // A Word request for a fresh input copy of `bytes`.
    Request word(std::string_view extension = "docx", std::string_view bytes = "PK\3\4 scripted document",
                 std::uint64_t maxPdfBytes = 1 << 20);
    // An Excel request: sheets "visible", or "named" with `names`.
    Request excel(std::string_view kind = "visible", std::optional<std::vector<std::string>> names = std::nullopt,
                  std::string_view bytes = "PK\3\4 scripted workbook", std::uint64_t maxPdfBytes = 1 << 20);
    std::string render(const Request& request, const production::NativeOfficeControl& control = runningControl());

    std::string journalOf(const Request& request) const;   // scratch/"NativeOffice-recovery.json"
    std::string receiptOf(const Request& request) const;   // its resolved receipt
    std::string exportFolder(NativeOfficeApplication kind) const;
    std::string marker() const;                            // the per-user "Pending.json"

private:
    Request make(std::string_view extension, std::string_view bytes, std::string policy, std::uint64_t maxPdfBytes);
    int next_ = 0;
};

// The render service installed through its own registration over the
// scripted Office: the executable in an application bundle of this build's
// identifier, the home folder in the rig's tree, and an
// injected engine that records the registration and answers controls from
// a Handle.
struct InstalledRig : RenderRig {
    InstalledRig();

    struct Handle {
        std::int32_t code = 0;
        std::uint64_t remainingMs = UINT64_MAX;
    };
    int registrations = 0;
    std::int32_t registerResult = 0;
    std::string registered;
    production::NativeOfficeRegistration registration;

    // The callback with a fresh reply buffer of `capacity` bytes of 0xAA.
    struct Called {
        std::int64_t result = 0;
        std::string buffer;
    };
    Called call(std::string_view request, std::uint64_t capacity = 65536);
    Called call(std::string_view request, std::uint64_t capacity, Handle handle);
};

// The JSON request the engine writes (keys as the render client writes them).
std::string requestJson(const std::string& input, const std::string& output, const std::string& scratch,
                        const std::string& sourceSha256, const std::string& policyJson, std::uint64_t maxPdfBytes);

}  // namespace quillmere::testing
