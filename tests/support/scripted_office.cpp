/*
 * Plays Word and Excel in memory, so that code which drives Office through Apple events can run
 * without it. An event enters at send, which finds the live process, decodes and logs the
 * parameters, asks the scripted rules in order, and then either reports a scripted failure or lets
 * handle and model act on the application's documents and properties. Object specifiers become
 * documents and sheets through resolve, and a set of parameters other than the expected one is
 * refused. With a state file named, send stores properties and documents through save, and load
 * reads them back. The two rigs at the end join this model to a temporary tree, the render service
 * and the registration callback.
 */
#include "support/scripted_office.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "base/json.h"
#include "base/uuid.h"
#include "services/office_events.h"
#include "support/pdf_writer.h"

namespace quillmere::testing {
namespace {

using production::fourCC;
using production::OfficeAE;
namespace ae = production::ae;

// Apple event result codes the model answers with. kNotHandled has a second effect: handle records
// the event in refused, so an event the model knows but cannot satisfy has to return one of the
// other two.
constexpr std::int32_t kNoSuchObject = -1728;
constexpr std::int32_t kBadParameter = -50;
constexpr std::int32_t kNotHandled = -1708;
// The two enumerated answers to a sheet's 'pvis'.
constexpr std::uint32_t kVisible = 0x0270FFFF;
constexpr std::uint32_t kHidden = 0x0270FFFE;

// Creates one level only, so a parent has to be made before its child. An existing folder is
// accepted, and the chmod gives it the same mode as a new one, which the umask could otherwise
// have narrowed.
void makeFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throw std::runtime_error("mkdir " + path);
    ::chmod(path.c_str(), 0700);
}

// Replaces the file's whole content. The mode is set again after writing because open applies it
// only to a new file, and then reduced by the umask.
void writeFile(const std::string& path, std::string_view bytes, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) throw std::runtime_error("create " + path);
    std::size_t done = 0;
    // write may take fewer bytes than it is given, so each turn continues from the count already
    // written.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::fchmod(fd, mode);
    ::close(fd);
}

// A bundle "<folder>/<name>.app" with its executable and fonts.
void makeBundle(ScriptedOffice::Application& app, const std::string& folder, const std::string& name) {
    app.bundle = folder + "/Microsoft " + name + ".app";
    makeFolder(app.bundle);
    makeFolder(app.bundle + "/Contents");
    makeFolder(app.bundle + "/Contents/MacOS");
    makeFolder(app.bundle + "/Contents/Resources");
    makeFolder(app.bundle + "/Contents/Resources/DFonts");
    app.executable = app.bundle + "/Contents/MacOS/Microsoft " + name;
    // The executable's bytes contain the name, so the two applications have different executables,
    // while their font files are identical.
    writeFile(app.executable, "scripted " + name + " executable", 0755);
    writeFile(app.bundle + "/Contents/Resources/DFonts/Calibri.ttf", "calibri font bytes", 0644);
    writeFile(app.bundle + "/Contents/Resources/DFonts/Cambria.ttc", "cambria", 0644);
}

// Reads four bytes with the least significant first: the data 70 6F 72 70 is taken from its end
// and gives 0x70726F70, the code 'prop'. Data of any other length gives 0, which matches none of
// the codes compared here.
AECode codeOf(const AEDesc& d) {
    if (d.data.size() != 4) return 0;
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(d.data[static_cast<std::size_t>(i)]);
    return v;
}

// Returns the first item with the keyword, or null. The pointer leads into the vector and lasts
// only while that is unchanged. Duplicates go unnoticed here; holds is what refuses them.
const AEDesc* itemOf(const std::vector<AEItem>& items, AECode keyword) {
    for (const auto& i : items) {
        if (i.keyword == keyword) return &i.value;
    }
    return nullptr;
}

// A property specifier is an object specifier whose wanted class is 'prop'; the object that owns
// the property sits in its 'from'.
bool isProperty(const AEDesc& spec) {
    const AEDesc* want = spec.item(fourCC("want"));
    return spec.type == ae::kObjectSpecifier && want && codeOf(*want) == fourCC("prop");
}

// For a property specifier the selection is itself a four-character code, returned here as text.
// Without a selection the text is empty.
std::string propertyCode(const AEDesc& spec) {
    const AEDesc* seld = spec.item(fourCC("seld"));
    return seld ? production::codeText(codeOf(*seld)) : std::string();
}

}  // namespace

// ---------------------------------------------------------------- the model

ScriptedOffice::ScriptedOffice(const std::string& folder) {
    makeFolder(folder);
    word.kind = NativeOfficeApplication::word;
    excel.kind = NativeOfficeApplication::excel;
    makeBundle(word, folder, "Word");
    makeBundle(excel, folder, "Excel");
    // Made before the properties are filled in, since Excel's property 1310 reports this path.
    startupFolder = folder + "/Excel Startup";
    makeFolder(startupFolder);
    // A key is a code alone for a property of the application, or "owner/code" for one reached
    // through another property: wSet/3552 is property 3552 of what wSet names. getProperty and
    // setProperty build the same keys, and setProperty refuses a key that is absent, so a property
    // has to be listed here before it can be set.
    word.properties = {{"1179", AEDesc::enumerated(0x00A30001)}, {"wSet/3552", AEDesc::boolean(true)}};
    excel.properties = {{"Xaso", AEDesc::enumerated(0x00A30001)},
                        {"1331", AEDesc::boolean(true)},
                        {"1203", AEDesc::boolean(false)},
                        {"1208", AEDesc::enumerated(0x023DEFF7)},
                        {"1267", AEDesc::boolean(true)},
                        {"1272", AEDesc::int32(100)},
                        {"1271", AEDesc::float64(0.001)},
                        {"1310", AEDesc::text(startupFolder)},
                        {"1202", AEDesc::text("")}};
}

// Order matters: send takes the answer of the first rule that gives one, so an earlier rule hides
// the later ones.
void ScriptedOffice::script(Rule rule) { rules_.push_back(std::move(rule)); }

// Adds a rule for the nth matching event, or for every one when nth is 0; an empty property
// matches any. With nth 2 the first match counts 1 and passes on, the second counts 2 and runs the
// action, and the third passes on again. Events answered by an earlier rule never reach this one
// and are not counted.
void ScriptedOffice::on(std::string_view eventClass, std::string_view eventId, std::string_view property, int nth,
                        std::function<Response(ScriptedOffice&)> action) {
    // The count lives on the heap because a std::function may be copied; all copies of the rule
    // then share one count.
    auto seen = std::make_shared<int>(0);
    script([cls = std::string(eventClass), id = std::string(eventId), prop = std::string(property), nth, action,
            seen](const Event& e, ScriptedOffice& office) -> std::optional<Response> {
        if (e.eventClass != cls || e.eventId != id || (!prop.empty() && e.property != prop)) return std::nullopt;
        const int n = ++*seen;
        if (nth != 0 && n != nth) return std::nullopt;
        return action(office);
    });
}

// The send itself fails with this code and the sender gets no reply. tookEffect decides whether
// the model still carries the event out, as when an application acts but its answer is lost.
ScriptedOffice::Response ScriptedOffice::Response::failing(std::int32_t code, bool tookEffect) {
    Response r;
    r.status = code;
    r.tookEffect = tookEffect;
    return r;
}

// Unlike failing, the send succeeds and the reply carries the error number; the model does not
// carry the event out.
ScriptedOffice::Response ScriptedOffice::Response::erring(std::int32_t errn) {
    Response r;
    r.errn = errn;
    return r;
}

// The model still carries the event out, so its side effects happen, but this result replaces its
// answer, even when the model refuses the event.
ScriptedOffice::Response ScriptedOffice::Response::answering(AEDesc result) {
    Response r;
    r.result = std::move(result);
    return r;
}

// Has an effect only when the office has a clock. The event is then handled as usual unless the
// delay exceeds the sender's timeout.
ScriptedOffice::Response ScriptedOffice::Response::slow(clock::Nanos delay) {
    Response r;
    r.delay = delay;
    return r;
}

// The action runs last, when the reply is already settled and the state saved, so it changes what
// the next event meets and not this one.
ScriptedOffice::Response ScriptedOffice::Response::then(std::function<void(ScriptedOffice&)> after) {
    Response r;
    r.after = std::move(after);
    return r;
}

void ScriptedOffice::clearScripts() { rules_.clear(); }

// Each start takes a new pid and a launch date 1.5 later than the last, so that two processes can
// be told apart by either. The new process begins without documents. The returned reference leads
// into the process list and ends with the next start, relaunch or quit of that application.
ScriptedOffice::Process& ScriptedOffice::start(NativeOfficeApplication kind) {
    Application& a = app(kind);
    a.processes.push_back(Process{nextPid_++, nextLaunch_, false, std::nullopt});
    nextLaunch_ += 1.5;
    a.documents.clear();
    return a.processes.back();
}

ScriptedOffice::Process& ScriptedOffice::relaunch(NativeOfficeApplication kind, bool samePid) {
    Application& a = app(kind);
    // Read before the list is cleared. With no process running, nextPid_ is the pid that start is
    // about to hand out, so samePid then makes no difference.
    const pid_t old = a.processes.empty() ? nextPid_ : a.processes.front().pid;
    a.processes.clear();
    Process& p = start(kind);
    // The pid is now the old one but the launch date is new, which is the case of a reused pid
    // that refreshed has to tell apart.
    if (samePid) p.pid = old;
    return p;
}

// Removes the processes instead of marking them terminated; refreshed reports a process it cannot
// find as terminated, so a holder of the old record still learns of the end.
void ScriptedOffice::quit(NativeOfficeApplication kind) {
    app(kind).processes.clear();
    app(kind).documents.clear();
}

// The pointer leads into the document list, so opening, creating or closing a document can
// invalidate it.
ScriptedOffice::Document* ScriptedOffice::document(NativeOfficeApplication kind, std::string_view name) {
    for (auto& d : app(kind).documents) {
        if (d.name == name) return &d;
    }
    return nullptr;
}

// Counts logged events, which include those that a rule made fail, because send logs before it
// asks the rules. An empty property counts them all.
int ScriptedOffice::count(std::string_view eventClass, std::string_view eventId, std::string_view property) const {
    return static_cast<int>(std::count_if(log.begin(), log.end(), [&](const Logged& l) {
        return l.eventClass == eventClass && l.eventId == eventId && (property.empty() || l.property == property);
    }));
}

// ---------------------------------------------------------------- the layer

ScriptedOffice::Application* ScriptedOffice::applicationOf(std::string_view bundleId) {
    if (bundleId == production::bundleIdentifier(NativeOfficeApplication::word)) return &word;
    if (bundleId == production::bundleIdentifier(NativeOfficeApplication::excel)) return &excel;
    return nullptr;
}

const ScriptedOffice::Application* ScriptedOffice::applicationOf(std::string_view bundleId) const {
    // The cast only lets the lookup be written once: the other overload changes nothing, and its
    // result becomes const again on return.
    return const_cast<ScriptedOffice*>(this)->applicationOf(bundleId);
}

std::optional<platform::InstalledOffice> ScriptedOffice::installed(std::string_view bundleId) const {
    const Application* a = applicationOf(bundleId);
    if (!a || !a->installed) return std::nullopt;
    return platform::InstalledOffice{a->bundle, a->executable, a->version};
}

io::Result<platform::RunningOffice> ScriptedOffice::launch(const platform::InstalledOffice& installedApp) {
    // The application is recognised by its bundle path, not by an identifier. A bundle that
    // belongs to neither application fails in the same way as one set not to launch.
    Application* a = installedApp.bundle == word.bundle ? &word : installedApp.bundle == excel.bundle ? &excel : nullptr;
    if (!a || !a->launchable) return io::fail_os(ENOEXEC);
    // Counts successful launches only. A process that already runs does not prevent another from
    // being started.
    ++launches;
    const Process& p = start(a->kind);
    return platform::RunningOffice{p.pid, p.launchDate, a->bundle, false};
}

std::vector<platform::RunningOffice> ScriptedOffice::running(std::string_view bundleId) const {
    std::vector<platform::RunningOffice> out;
    const Application* a = applicationOf(bundleId);
    if (!a) return out;
    // A process may carry a bundle path of its own, which then stands in for the application's.
    // Terminated processes stay in the list with their flag set.
    for (const auto& p : a->processes) out.push_back({p.pid, p.launchDate, p.bundle.value_or(a->bundle), p.terminated});
    return out;
}

platform::RunningOffice ScriptedOffice::refreshed(const platform::RunningOffice& application) const {
    platform::RunningOffice now = application;
    // Terminated is assumed until a process with both the same pid and the same launch date is
    // found. After a relaunch with the same pid, a record with launch date 10.0 does not match the
    // process started at 11.5 and stays terminated.
    now.terminated = true;
    for (const Application* a : {&word, &excel}) {
        for (const auto& p : a->processes) {
            if (p.pid == application.pid && application.launchDate == p.launchDate) now.terminated = p.terminated;
        }
    }
    return now;
}

std::int32_t ScriptedOffice::compileRequirement(std::string_view requirement) const {
    // The Word identifier anywhere in the requirement text selects Word; any other text gets
    // Excel's result.
    const bool forWord = requirement.find(production::bundleIdentifier(NativeOfficeApplication::word)) != std::string_view::npos;
    return (forWord ? word : excel).compile;
}

// Any bundle path but Word's gets Excel's code, and checkStaticCode chooses in the same way.
std::int32_t ScriptedOffice::staticCode(std::string_view bundle) const {
    return bundle == word.bundle ? word.staticCode : excel.staticCode;
}

std::int32_t ScriptedOffice::checkStaticCode(std::string_view bundle, std::string_view) const {
    return bundle == word.bundle ? word.staticCheck : excel.staticCheck;
}

// Looks up by pid alone, so a process marked terminated still answers while it is listed. A pid in
// neither application gives kSigningUnavailable.
std::int32_t ScriptedOffice::runningCode(pid_t pid) const {
    for (const Application* a : {&word, &excel}) {
        for (const auto& p : a->processes) {
            if (p.pid == pid) return a->runningGuest;
        }
    }
    return platform::kSigningUnavailable;
}

std::int32_t ScriptedOffice::checkRunningCode(pid_t pid, std::string_view) const {
    for (const Application* a : {&word, &excel}) {
        for (const auto& p : a->processes) {
            if (p.pid == pid) return a->runningCheck;
        }
    }
    return platform::kSigningUnavailable;
}

std::optional<std::vector<platform::MountedVolume>> ScriptedOffice::mountedVolumes() const { return volumes; }

// Passes over terminated processes, so an event sent to one fails just as it does for an unknown
// pid.
ScriptedOffice::Application* ScriptedOffice::owner(pid_t pid) {
    for (Application* a : {&word, &excel}) {
        for (const auto& p : a->processes) {
            if (p.pid == pid && !p.terminated) return a;
        }
    }
    return nullptr;
}

::quillmere::Result<platform::EventReply, std::int32_t> ScriptedOffice::send(pid_t pid, const platform::OfficeEvent& event,
                                                                           double timeoutSeconds) {
    // An unknown process and parameters that do not decode are answered first, so neither reaches
    // the log, the rules or the state file.
    Application* a = owner(pid);
    if (!a) return err(platform::kProcessNotFound);
    auto items = production::unflatten(event.parameters);
    if (!items) return err(kBadParameter);
    Event e;
    e.application = a->kind;
    e.eventClass = production::codeText(event.eventClass);
    e.eventId = production::codeText(event.eventId);
    e.parameters = std::move(items).value();
    e.timeout = timeoutSeconds;
    // Comes before the property is derived and the event logged, so the log, the rules and the
    // model all see the rewritten event.
    if (rewrite) rewrite(e);
    // One field tells apart events of the same class and id: the code of the property that is read
    // or set, or else the class in 'kocl'. A count of worksheets is thus logged with the property
    // XwSH, which on and count can match.
    if (const AEDesc* direct = itemOf(e.parameters, ae::kDirectObject); direct && isProperty(*direct)) {
        e.property = propertyCode(*direct);
    } else if (const AEDesc* kind = itemOf(e.parameters, fourCC("kocl"))) {
        e.property = production::codeText(codeOf(*kind));
    }
    log.push_back({e.application, e.eventClass, e.eventId, e.property, timeoutSeconds});

    Response response;
    // The first answer ends the search, so later rules do not see the event. When no rule answers,
    // the response stays empty and the model decides alone.
    for (const auto& rule : rules_) {
        if (auto r = rule(e, *this)) {
            response = std::move(*r);
            break;
        }
    }
    // The clock moves by the delay but no further than the timeout. A delay of 90 seconds against
    // a timeout of 60 moves it 60 and fails with -1712, unless the rule set a status itself; a
    // delay of exactly 60 is still answered.
    if (response.delay && clock) {
        const auto allowed = std::chrono::duration_cast<clock::Nanos>(std::chrono::duration<double>(timeoutSeconds));
        clock->advance(std::min(*response.delay, allowed));
        if (*response.delay > allowed && !response.status) response.status = -1712;
    }
    Application* acting = owner(pid);  // a rule may have quit or relaunched it
    // The sender gets the rule's status whatever the model does; the outcome of handle is dropped,
    // and only its changes remain.
    if (response.status) {
        if (response.tookEffect && acting) (void)handle(*acting, e);
        if (!stateFile.empty()) save();
        if (response.after) response.after(*this);
        return err(*response.status);
    }
    if (!acting) return err(platform::kProcessNotFound);
    std::vector<AEItem> reply;
    // An error number travels inside a reply that was delivered, so the send counts as a success
    // and the caller has to look into the reply for it.
    if (response.errn) {
        reply.push_back({ae::kErrorNumber, AEDesc::int32(*response.errn)});
    } else {
        // Runs even when the rule brings its own result, since the event's changes to the model
        // are still wanted. The model's error is reported only when there is no such result.
        auto answered = handle(*acting, e);
        if (!answered && !response.result) {
            reply.push_back({ae::kErrorNumber, AEDesc::int32(answered.error())});
        } else {
            reply.push_back({ae::kDirectObject, response.result ? *response.result : *answered});
        }
    }
    // Saved before the after action, so what that action changes is missing from the file until
    // the next save.
    if (!stateFile.empty()) save();
    if (response.after) response.after(*this);
    const AEDesc replyEvent = AEDesc::keyed(ae::kAppleEvent, std::move(reply));
    return platform::EventReply{replyEvent.type, replyEvent.data};
}

// ---------------------------------------------------------------- events

namespace {

// What a specifier leads to. A null document means that nothing was found; otherwise the pointer
// leads into the application's document list and is good only until that list changes.
struct Resolved {
    ScriptedOffice::Document* document = nullptr;
    int sheet = -1;  // 0-based worksheet, or -1
};

}  // namespace

// Turns a document or worksheet specifier into a place in the model. A worksheet's 'from' holds
// its workbook's specifier, so that one is resolved first by recursion.
static Resolved resolve(ScriptedOffice::Application& app, const AEDesc& spec) {
    Resolved out;
    if (spec.type != ae::kObjectSpecifier) return out;
    const AEDesc* want = spec.item(fourCC("want"));
    const AEDesc* form = spec.item(fourCC("form"));
    const AEDesc* seld = spec.item(fourCC("seld"));
    const AEDesc* from = spec.item(fourCC("from"));
    if (!want || !form || !seld || !from) return out;
    const AECode cls = codeOf(*want);
    if (cls == fourCC("XwSH")) {
        Resolved book = resolve(app, *from);
        const auto index = OfficeAE::longValue(*seld);
        // Sheet numbers in events start at 1 and cover worksheets only. With three sheets, 3
        // becomes index 2, while 0 and 4 fail. A failure returns the empty result and not the
        // workbook, or a missing sheet would pass for the whole document.
        if (!book.document || !index || *index < 1 || *index > static_cast<int>(book.document->sheets.size())) return out;
        book.sheet = *index - 1;
        return book;
    }
    if (cls != fourCC("docu") && cls != fourCC("X141")) return out;
    if (codeOf(*form) == fourCC("name")) {
        const auto name = OfficeAE::textValue(*seld);
        for (auto& d : app.documents) {
            if (name && d.name == *name) out.document = &d;
        }
    } else if (codeOf(*form) == fourCC("indx")) {
        // Index 1 is the front of the list, where core/crel puts a new workbook; opened documents
        // are added at the end.
        const auto index = OfficeAE::longValue(*seld);
        if (index && *index >= 1 && *index <= static_cast<int>(app.documents.size())) {
            out.document = &app.documents[static_cast<std::size_t>(*index - 1)];
        }
    }
    return out;
}

::quillmere::Result<AEDesc, std::int32_t> ScriptedOffice::getProperty(Application& a, const AEDesc& spec) {
    if (!isProperty(spec)) return err(kNoSuchObject);
    const std::string code = propertyCode(spec);
    const AEDesc* from = spec.item(fourCC("from"));
    if (!from) return err(kNoSuchObject);
    // A null owner is the application itself. If the owner is another property, the two codes are
    // joined into a key: 3552 from wSet is looked up as wSet/3552. Any other owner has to resolve
    // to a document or a sheet.
    if (from->type == ae::kNull || isProperty(*from)) {
        const std::string key = from->type == ae::kNull ? code : propertyCode(*from) + "/" + code;
        auto it = a.properties.find(key);
        if (it == a.properties.end()) return err(kNoSuchObject);
        return it->second;
    }
    const Resolved r = resolve(a, *from);
    if (!r.document) return err(kNoSuchObject);
    const Document& d = *r.document;
    // A sheet answers for its name and visibility only, and must not fall through to the
    // document's properties, where 'pnam' would give the workbook's name.
    if (r.sheet >= 0) {
        const Sheet& s = d.sheets[static_cast<std::size_t>(r.sheet)];
        if (code == "pnam") return AEDesc::text(s.name);
        if (code == "pvis") return AEDesc::enumerated(s.visible ? kVisible : kHidden);
        return err(kNoSuchObject);
    }
    if (code == "pnam") return AEDesc::text(d.name);
    // Two codes lead to the same field here and in the next line, and both are accepted whichever
    // application is asked.
    if (code == "1500" || code == "2558") return AEDesc::text(d.path);
    if (code == "1556" || code == "1830") return AEDesc::boolean(d.readOnly);
    if (code == "1842") return AEDesc::boolean(d.saved);
    // A workbook that was just created has no path: its folder is then empty text, and 1773 falls
    // back to the bare name.
    if (code == "1289") return AEDesc::text(d.path.empty() ? std::string() : production::parentPath(d.path));
    if (code == "1773") return AEDesc::text(d.path.empty() ? d.name : d.path);
    return err(kNoSuchObject);
}

::quillmere::Result<AEDesc, std::int32_t> ScriptedOffice::setProperty(Application& a, const AEDesc& spec,
                                                                       const AEDesc& value) {
    if (!isProperty(spec)) return err(kNoSuchObject);
    const AEDesc* from = spec.item(fourCC("from"));
    // Only properties kept in the application's table can be set; one owned by a document or a
    // sheet is refused.
    if (!from || !(from->type == ae::kNull || isProperty(*from))) return err(kNoSuchObject);
    const std::string code = propertyCode(spec);
    const std::string key = from->type == ae::kNull ? code : propertyCode(*from) + "/" + code;
    // An unknown key is an error and does not add an entry. The new value replaces the old one
    // whole, with its type, and is what the next read returns.
    if (!a.properties.count(key)) return err(kNoSuchObject);
    a.properties[key] = value;
    return AEDesc::null();
}

// Nothing is reported back: the export event answers with success whether or not a file appeared,
// so a caller has to look at the file itself.
void ScriptedOffice::writeExport(Application& a, const std::string& path) {
    if (a.exportKind == Export::Nothing) return;
    std::string bytes = a.exportKind == Export::Pdf ? pdf_simple(static_cast<std::size_t>(a.pages)) : "not a PDF\n";
    // A percent sign starts a comment in PDF, so the padding makes the file larger without adding
    // a page. A padding of 10 adds 13 bytes: two before it and one after.
    if (a.exportPadding > 0) bytes += "\n%" + std::string(a.exportPadding, 'x') + "\n";
    // O_EXCL and O_NOFOLLOW leave an existing file or link at the path untouched, and the export
    // then writes nothing.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::fchmod(fd, 0644);
    ::close(fd);
}

namespace {

// What the model requires of one parameter: present with this value, or
// present with any value (none).
struct Fixed {
    AECode keyword;
    std::optional<AEDesc> value;
};

// The event carries exactly these parameters, each once, and every fixed
// one has its fixed value.
bool holds(const std::vector<AEItem>& parameters, std::initializer_list<Fixed> expected) {
    // Equal sizes together with one match per expected keyword rule out both extras and
    // duplicates. For expected A and B, the parameters A, A have the right size but A is found
    // twice, and A, C fail because B is not found. The order is free, and the expected keywords
    // must be distinct.
    if (parameters.size() != expected.size()) return false;
    for (const Fixed& f : expected) {
        const auto n = std::count_if(parameters.begin(), parameters.end(),
                                     [&](const AEItem& i) { return i.keyword == f.keyword; });
        if (n != 1) return false;
        if (f.value && !(*itemOf(parameters, f.keyword) == *f.value)) return false;
    }
    return true;
}

// A boolean parameter's value; none for anything that is not a 'bool'.
std::optional<bool> flag(const std::vector<AEItem>& parameters, AECode keyword) {
    const AEDesc* v = itemOf(parameters, keyword);
    if (v == nullptr) return std::nullopt;
    if (*v == AEDesc::boolean(true)) return true;
    if (*v == AEDesc::boolean(false)) return false;
    return std::nullopt;
}

// The specifier of every document of a class ('indx' of 'all ').
bool everyDocument(const AEDesc& spec, AECode documentClass) {
    const AEDesc* want = spec.item(fourCC("want"));
    const AEDesc* seld = spec.item(fourCC("seld"));
    return spec.type == ae::kObjectSpecifier && want && codeOf(*want) == documentClass && seld &&
           seld->type == ae::kAbsoluteOrdinal && codeOf(*seld) == fourCC("all ");
}

}  // namespace

::quillmere::Result<AEDesc, std::int32_t> ScriptedOffice::handle(Application& a, const Event& e) {
    // Events answered with kNotHandled are noted as "class/id", so a test can see what the model
    // did not accept. Other errors are ordinary answers and are not noted.
    auto answer = [&](::quillmere::Result<AEDesc, std::int32_t> result) {
        if (!result && result.error() == kNotHandled) refused.push_back(e.eventClass + "/" + e.eventId);
        return result;
    };
    return answer(model(a, e));
}

::quillmere::Result<AEDesc, std::int32_t> ScriptedOffice::model(Application& a, const Event& e) {
    // Each branch checks its parameters with holds before it dereferences direct or a result of
    // itemOf, because these are null when the parameter is absent. A new branch has to keep that
    // order.
    const bool isWord = a.kind == NativeOfficeApplication::word;
    const AECode documentClass = fourCC(isWord ? "docu" : "X141");
    const AEDesc yes = AEDesc::boolean(true);
    const AEDesc no = AEDesc::boolean(false);
    const auto& params = e.parameters;
    const AEDesc* direct = itemOf(params, ae::kDirectObject);
    const std::string key = e.eventClass + "/" + e.eventId;
    if (key == "core/getd") {
        if (!holds(params, {{ae::kDirectObject, {}}})) return err(kNotHandled);
        return getProperty(a, *direct);
    }
    if (key == "core/setd") {
        if (!holds(params, {{ae::kDirectObject, {}}, {fourCC("data"), {}}})) return err(kNotHandled);
        return setProperty(a, *direct, *itemOf(params, fourCC("data")));
    }
    if (key == "core/cnte") {
        // The documents: of the application by class, or (Word's second
        // form) every document by itself, with no class beside it.
        if (holds(params, {{ae::kDirectObject, AEDesc::null()}, {fourCC("kocl"), AEDesc::typeCode(documentClass)}}) ||
            (holds(params, {{ae::kDirectObject, {}}}) && everyDocument(*direct, documentClass))) {
            return AEDesc::int32(static_cast<std::int32_t>(a.documents.size()));
        }
        // From here the count is of the sheets inside one workbook, which only Excel has.
        if (isWord || !holds(params, {{ae::kDirectObject, {}}, {fourCC("kocl"), {}}})) return err(kNotHandled);
        const AEDesc* kind = itemOf(params, fourCC("kocl"));
        // A 'kocl' that is not a type code becomes 0 and is refused in the next line with the
        // unknown classes.
        const AECode cls = kind->type == ae::kTypeCode ? codeOf(*kind) : 0;
        if (cls != fourCC("X128") && cls != fourCC("XwSH") && cls != fourCC("XcSH")) return err(kNotHandled);
        const Resolved r = resolve(a, *direct);
        if (!r.document || r.sheet >= 0) return err(kNoSuchObject);
        const auto sheets = static_cast<std::int32_t>(r.document->sheets.size());
        // X128 counts both kinds of sheet: three worksheets and one chart sheet give 4, while XwSH
        // gives 3 and XcSH gives 1.
        if (cls == fourCC("X128")) return AEDesc::int32(sheets + r.document->chartSheets);
        if (cls == fourCC("XwSH")) return AEDesc::int32(sheets);
        return AEDesc::int32(r.document->chartSheets);
    }
    if (key == "core/crel") {
        if (isWord || !holds(params, {{fourCC("kocl"), AEDesc::typeCode(fourCC("X141"))}})) return err(kNotHandled);
        Document blank;
        blank.name = "Book" + std::to_string(a.nextBook++);
        blank.readOnly = false;
        blank.saved = true;
        // Inserted at the front, so the new workbook is index 1 and the others move back by one.
        a.documents.insert(a.documents.begin(), blank);
        // The reference by index names this workbook only until the next one is created, while the
        // reference by name stays with it.
        if (a.createdByIndex) return OfficeAE::object("X141", "indx", AEDesc::int32(1), AEDesc::null());
        return OfficeAE::object("X141", "name", AEDesc::text(blank.name), AEDesc::null());
    }
    if (key == "core/clos") {
        // Closed without saving, or not at all.
        if (!holds(params, {{ae::kDirectObject, {}}, {fourCC("savo"), AEDesc::enumerated(fourCC("no  "))}})) {
            return err(kNotHandled);
        }
        const Resolved r = resolve(a, *direct);
        if (!r.document || r.sheet >= 0) return err(kNoSuchObject);
        // The pointer leads into this same list, so its distance from the start is the index: the
        // third document gives 2. The list must not change between resolve and this line.
        a.documents.erase(a.documents.begin() + (r.document - a.documents.data()));
        return AEDesc::null();
    }
    if ((isWord && key == "aevt/odoc") || (!isWord && key == "smXL/1169")) {
        // The open flags; the read-only one decides how the copy opens.
        const AECode pathKey = fourCC(isWord ? "5015" : "WbFN");
        const AECode readOnlyKey = fourCC(isWord ? "5830" : "5291");
        // Word sends exactly seven parameters and Excel eight. The read-only key may hold any
        // value at this point; flag reads it afterwards, and a value that is not a boolean is
        // refused.
        const bool framed =
            isWord ? holds(params, {{ae::kDirectObject, {}}, {pathKey, {}}, {readOnlyKey, {}}, {fourCC("5241"), no},
                                    {fourCC("5462"), no}, {fourCC("5835"), no}, {fourCC("5853"), no}})
                   : holds(params, {{ae::kDirectObject, {}}, {pathKey, {}}, {fourCC("XOul"), AEDesc::enumerated(0x02B60000)},
                                    {readOnlyKey, {}}, {fourCC("XoEd"), yes}, {fourCC("XoiR"), yes},
                                    {fourCC("5288"), no}, {fourCC("5245"), no}});
        const auto readOnly = flag(params, readOnlyKey);
        if (!framed || !readOnly) return err(kNotHandled);
        // The file is named twice, as a file URL in the direct object and as a path beside it, and
        // both have to give the same path.
        const auto url = direct->type == fourCC("furl") ? production::parseFileURL(direct->data) : std::nullopt;
        if (!url || OfficeAE::textValue(*itemOf(params, pathKey)) != url->path) return err(kBadParameter);
        Document d;
        d.path = url->path;
        d.name = production::lastComponent(url->path);
        d.readOnly = *readOnly;
        // The model does not read the file: the sheets of an opened workbook are those the test
        // has set for the application.
        if (!isWord) {
            d.sheets = a.openedSheets;
            d.chartSheets = a.openedChartSheets;
        }
        // If a document of that name is already open, nothing is added and the open one keeps its
        // own path and read-only state, yet the event succeeds.
        if (!document(a.kind, d.name)) a.documents.push_back(std::move(d));
        return AEDesc::null();
    }
    // Changes nothing in the model; it only requires that the document exists.
    if (isWord && key == "sWRD/1421") {
        if (!holds(params, {{ae::kDirectObject, {}}})) return err(kNotHandled);
        const Resolved r = resolve(a, *direct);
        if (!r.document) return err(kNoSuchObject);
        return AEDesc::null();
    }
    if ((isWord && key == "sWRD/1420") || (!isWord && key == "smXL/xSwA")) {
        // A PDF of the whole document, in that one format.
        const AECode pathKey = fourCC(isWord ? "5015" : "5016");
        const bool framed =
            isWord ? holds(params, {{ae::kDirectObject, {}}, {pathKey, {}}, {fourCC("5238"), AEDesc::enumerated(0x02310011)},
                                    {fourCC("5241"), no}})
                   : holds(params, {{ae::kDirectObject, {}}, {pathKey, {}}, {fourCC("1813"), AEDesc::enumerated(0x02BC0039)},
                                    {fourCC("5244"), no}, {fourCC("5245"), no}});
        // One parameter that is missing, extra or different refuses the export before anything is
        // written.
        if (!framed) return err(kNotHandled);
        const Resolved r = resolve(a, *direct);
        const auto path = OfficeAE::textValue(*itemOf(params, pathKey));
        if (!r.document || !path) return err(kNoSuchObject);
        writeExport(a, *path);
        return AEDesc::null();
    }
    return err(kNotHandled);
}

// ---------------------------------------------------------------- the rig

std::string requestJson(const std::string& input, const std::string& output, const std::string& scratch,
                        const std::string& sourceSha256, const std::string& policyJson, std::uint64_t maxPdfBytes) {
    json::Value v = json::Value::object();
    v["input"] = input;
    v["output_pdf"] = output;
    v["scratch"] = scratch;
    v["source_sha256"] = sourceSha256;
    // The policy arrives as JSON text and is parsed, so that it enters the request as an object
    // and not as a quoted string. Text that does not parse throws.
    auto policy = json::parse(policyJson);
    if (!policy) throw std::runtime_error("policy JSON");
    v["policy"] = std::move(policy).value();
    v["max_pdf_bytes"] = maxPdfBytes;
    return json::to_string(v);
}

// ---------------------------------------------------------------- the state file

namespace {

// Property data can be any bytes, which JSON text cannot carry as they are. The byte 0x3A becomes
// "3a": 3 from the upper four bits and 10, written as a, from the lower.
std::string hexOf(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The reverse of hexOf, two digits to a byte: "3a" gives 58. A single digit left at the end is
// ignored, and a pair that does not start with a hex digit makes stoi throw.
std::string bytesOf(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    }
    return out;
}

}  // namespace

// Stores the properties and four fields of each document. Processes, sheets, rules and the log are
// not stored. load expects the same field names, so the two have to change together.
void ScriptedOffice::save() const {
    json::Value state = json::Value::object();
    for (const Application* a : {&word, &excel}) {
        json::Value app = json::Value::object();
        json::Value properties = json::Value::object();
        for (const auto& [code, value] : a->properties) {
            json::Value v = json::Value::object();
            v["type"] = static_cast<std::int64_t>(value.type);
            v["data"] = hexOf(value.data);
            properties[code] = std::move(v);
        }
        app["properties"] = std::move(properties);
        json::Value documents = json::Value::array();
        for (const auto& d : a->documents) {
            json::Value v = json::Value::object();
            v["name"] = d.name;
            v["path"] = d.path;
            v["readOnly"] = d.readOnly;
            v["saved"] = d.saved;
            documents.as_array()->push_back(std::move(v));
        }
        app["documents"] = std::move(documents);
        state[a == &word ? "word" : "excel"] = std::move(app);
    }
    // Written beside the old file and then renamed over it, so a reader finds either the old state
    // or the new one and not a part of it.
    const std::string temp = stateFile + ".new";
    writeFile(temp, json::to_string(state), 0600);
    ::rename(temp.c_str(), stateFile.c_str());
}

// Replaces properties and documents with the stored ones. A file that cannot be read gives empty
// text, which does not parse, and so false. The entries have to be in the form that save writes. A
// false result can come after part of the model has been replaced.
bool ScriptedOffice::load() {
    std::ifstream in(stateFile, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto state = json::parse(text);
    if (!state) return false;
    for (Application* a : {&word, &excel}) {
        const json::Value* app = state->get(a == &word ? "word" : "excel");
        if (app == nullptr) return false;
        a->properties.clear();
        for (const auto& [code, v] : *app->get("properties")->as_object()) {
            auto desc = AEDesc::fromData(static_cast<AECode>(*v.get("type")->as_i64()),
                                         bytesOf(*v.get("data")->as_string()));
            if (!desc) return false;
            a->properties[code] = *desc;
        }
        a->documents.clear();
        for (const auto& v : *app->get("documents")->as_array()) {
            // The file holds no sheets, so a loaded workbook has just those a new Document starts
            // with.
            Document d;
            d.name = *v.get("name")->as_string();
            d.path = *v.get("path")->as_string();
            d.readOnly = *v.get("readOnly")->as_bool();
            d.saved = *v.get("saved")->as_bool();
            a->documents.push_back(std::move(d));
        }
    }
    return true;
}

// ---------------------------------------------------------------- installation, consent, signals

io::Result<std::string> ScriptedOffice::executablePath() const {
    // An executable path that was not set stands for a lookup that fails.
    if (processExecutable.empty()) return io::fail_os(ENOENT);
    return processExecutable;
}

std::optional<platform::OfficeHost::Bundle> ScriptedOffice::bundleAt(const std::string& folder) const {
    auto found = bundles.find(folder);
    if (found == bundles.end()) return std::nullopt;
    return Bundle{found->second};
}

std::int32_t ScriptedOffice::automationPermission(pid_t pid, bool ask) {
    // Counts every query, including those with ask false. Without a permission function the answer
    // is 0.
    ++permissionAsks;
    return permission ? permission(pid, ask) : 0;
}

int ScriptedOffice::signalZero(pid_t pid) const {
    // A result set for the pid comes first; any other pid is passed on to the base class.
    auto found = signals.find(pid);
    if (found != signals.end()) return found->second;
    return OfficeHost::signalZero(pid);
}

// The office's folder comes from tree.home(), so the tree has to be initialised first. The service
// keeps a pointer to this rig's office and must not be used after the rig is gone.
RenderRig::RenderRig() : office(tree.home() + "/Office") {
    service.recoveryRoot = tree.root();
    service.sharedOfficeApplicationSupport = tree.base();
    service.host = &office;
}

RenderRig::Request RenderRig::make(std::string_view extension, std::string_view bytes, std::string policy,
                                   std::uint64_t maxPdfBytes) {
    char name[16];
    // Counts up from the stored number, so each request of a rig gets its own scratch folder: a
    // count of 7 gives Rig007. Beyond 999 the name grows, and the buffer still holds the longest
    // int.
    std::snprintf(name, sizeof name, "Rig%03d", ++next_);
    Request r;
    r.scratch = tree.scratch(std::string(production::kScratchPrefix) + name);
    // Made before the input copy because that takes the id too, and receiptOf later derives the
    // receipt's name from it.
    r.id = uuid::v4();
    r.input = tree.inputCopy(r.scratch, extension, bytes, r.id);
    r.output = r.scratch + "/" + std::string(production::kRenderedPdfName);
    // The digest is taken from the same bytes that went into the input copy, so the request
    // matches its file.
    r.json = requestJson(r.input, r.output, r.scratch, sha256Of(bytes), policy, maxPdfBytes);
    return r;
}

RenderRig::Request RenderRig::word(std::string_view extension, std::string_view bytes, std::uint64_t maxPdfBytes) {
    return make(extension, bytes, R"({"kind":"wordCurrentPrintSettings"})", maxPdfBytes);
}

RenderRig::Request RenderRig::excel(std::string_view kind, std::optional<std::vector<std::string>> names,
                                    std::string_view bytes, std::uint64_t maxPdfBytes) {
    json::Value sheets = json::Value::object();
    sheets["kind"] = kind;
    // Absent names leave the key out, while an empty list is written as an empty array, so a test
    // can send either.
    if (names) {
        json::Value list = json::Value::array();
        for (const auto& n : *names) list.push_back(n);
        sheets["names"] = std::move(list);
    }
    json::Value policy = json::Value::object();
    policy["kind"] = "spreadsheet";
    policy["sheets"] = std::move(sheets);
    policy["printAreas"] = production::kSavedPrintAreas;
    return make("xlsx", bytes, json::to_string(policy), maxPdfBytes);
}

std::string RenderRig::render(const Request& request, const production::NativeOfficeControl& control) {
    return service.render(request.json, control);
}

// This and the next three methods only work out where a file or folder belongs; none of them
// checks that it exists.
std::string RenderRig::journalOf(const Request& request) const {
    return request.scratch + "/" + std::string(production::kJournalName);
}

std::string RenderRig::receiptOf(const Request& request) const {
    return request.scratch + "/" + production::receiptName(request.id);
}

std::string RenderRig::exportFolder(NativeOfficeApplication kind) const {
    return tree.installation() + "/" + production::NativeExcelExport::folderName(kind);
}

// Lies below the tree's shared base and not in a scratch folder, so it is the same path for every
// request of the rig.
std::string RenderRig::marker() const {
    return tree.base() + "/" + std::string(production::kCoordinationFolderName) + "/" +
           std::string(production::kMarkerName);
}

}  // namespace quillmere::testing

namespace quillmere::testing {

namespace {
// Fills the callback argument the registration requires and answers -1 to any call.
std::int64_t unusedCallback(const uint8_t*, uint64_t, void*, uint8_t*, uint64_t) { return -1; }
}  // namespace

// The registration's engine holds a function that captures this rig, so the rig has to stay where
// it was built while the registration is in use. The two handle functions cast their pointer back
// to Handle, the type that call passes in.
InstalledRig::InstalledRig()
    : registration(office,
                   production::NativeOfficeEngine{
                       [this](quillmere_office_render_callback, const std::uint8_t* bytes, std::uint64_t n) {
                           // Attempts are counted even when they are refused, but the registered
                           // bytes are kept only when the result is 0. They are copied, so they
                           // can be read after the call has ended.
                           ++registrations;
                           if (registerResult == 0) registered.assign(reinterpret_cast<const char*>(bytes), n);
                           return registerResult;
                       },
                       [](const void* h) { return static_cast<const Handle*>(h)->code; },
                       [](const void* h) { return static_cast<const Handle*>(h)->remainingMs; }},
                   &unusedCallback) {
    // The running executable lies inside this bundle, and the main bundle and the folder lookup
    // carry the same identifier, so the office describes one consistent installation.
    const std::string bundle = tree.home() + "/Applications/Quillmere.app";
    office.processExecutable = bundle + "/Contents/MacOS/Quillmere";
    office.mainBundleOf = platform::OfficeHost::Bundle{std::string(production::nativeOfficeBundleIdentifier())};
    office.bundles[bundle] = std::string(production::nativeOfficeBundleIdentifier());
    office.home = tree.home();
}

InstalledRig::Called InstalledRig::call(std::string_view request, std::uint64_t capacity) {
    return call(request, capacity, Handle{});
}

// The handle is taken by value and its address passed on, so it exists for just this call; a
// callback must not keep the pointer.
InstalledRig::Called InstalledRig::call(std::string_view request, std::uint64_t capacity, Handle handle) {
    Called out;
    // The fill shows how far the callback wrote: if it writes 10 bytes into a capacity of 16, the
    // last 6 are still 0xAA.
    out.buffer.assign(capacity, '\xAA');
    out.result = registration.callback(reinterpret_cast<const std::uint8_t*>(request.data()), request.size(), &handle,
                                       reinterpret_cast<std::uint8_t*>(out.buffer.data()), capacity);
    return out;
}

}  // namespace quillmere::testing
