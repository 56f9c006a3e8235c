#define POINTERHOLDER_TRANSITION 4
// qpdf 11.3's JSON.hh cannot be compiled by clang in C++20 mode (a
// std::vector<JSON> member inside JSON itself). Nothing here uses JSON, so
// its header is kept out and only the class's declaration is seen.
#define JSON_HH
class JSON;

#include "pdf/pdf.h"

#include <qpdf/Constants.h>
#include <qpdf/InputSource.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFLogger.hh>
#include <qpdf/QPDFObjGen.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFSystemError.hh>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <span>
#include <thread>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/io_error.h"
#include "base/paths.h"
#include "pdf/governor.h"

namespace quillmere::pdf {

namespace {

// ---------------------------------------------------------------------------
// Native side
// ---------------------------------------------------------------------------

// A stop noticed by this module (the caller's callback or the stop flag).
// Like the governor's, it derives from no exception class: qpdf catches its
// own errors and standard exceptions around object reads and carries on with
// a warning, and only a type outside both is sure to reach the entry point.
struct Stopped {
    int status;
};

// The one native PDF operation of the process holds this.
std::mutex native_gate;

constexpr auto kGatePoll = std::chrono::milliseconds(2);

// Where the memory an operation holds is tested.
enum class Hold : unsigned char {
    Enforced,  // opening and counting: over the budget ends the operation
    Walk,      // the page walk tests it at every node and ends only itself
    Off,       // after the walk: the remaining steps hold nothing new
};

struct OperationState {
    quillmere_pdf_stop_callback callback;
    void* context;
    unsigned char stop_flag = 0;  // set by the warning limit and the memory limit; never cleared
    unsigned char phase = governor::kGatePhase;
    Hold hold = Hold::Enforced;
    unsigned char memory_limit = 0;  // the operation ended at the hold budget
};

void stop_test(OperationState& state) {
    if (state.stop_flag != 0) throw Stopped{governor::kResourceStatus};
    if (state.hold == Hold::Enforced) {
        const governor::Operation* op = governor::Operation::active();
        if (op != nullptr && op->over_hold()) {
            state.memory_limit = 1;
            state.stop_flag = 1;
            throw Stopped{governor::kResourceStatus};
        }
    }
    const int answer = state.callback(state.context, state.phase);
    if (answer != 0) throw Stopped{answer};
}

// A budget as its messages give it: "128 MiB", or "4096 bytes".
std::string budget_text(std::uint64_t bytes) {
    constexpr std::uint64_t kMiB = 1048576;
    if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
    return std::to_string(bytes) + " bytes";
}

// The governor's callback: the stop flag first, then the caller's callback.
int governor_callback(void* context, int phase) {
    const auto* state = static_cast<const OperationState*>(context);
    if (state->stop_flag != 0) return governor::kResourceStatus;
    return state->callback(state->context, phase);
}

// Writes diagnostics into the caller's buffer, one text per line, and keeps
// the result record's length and truncated fields. A non-empty password is
// replaced by kRedacted before any byte is written, so no cut can leave a
// piece of it behind. Allocates nothing.
class Diagnostics {
public:
    Diagnostics(unsigned char* buffer, std::size_t capacity, quillmere_pdf_result& result, std::string_view password)
        : buffer_(buffer), capacity_(buffer == nullptr ? 0 : capacity), result_(result), password_(password) {}

    void append(std::string_view text) {
        if (result_.diagnostics_length > 0 && !full()) put('\n');
        std::size_t i = 0;
        while (i < text.size()) {
            if (!password_.empty() && text.compare(i, password_.size(), password_) == 0) {
                for (char c : kRedacted) {
                    if (!put(c)) return;
                }
                i += password_.size();
            } else {
                if (!put(text[i])) return;
                ++i;
            }
        }
    }

private:
    bool full() const { return result_.diagnostics_length >= capacity_; }
    bool put(char c) {
        if (full()) {
            result_.truncated = 1;
            return false;
        }
        buffer_[result_.diagnostics_length++] = static_cast<unsigned char>(c);
        return true;
    }

    unsigned char* buffer_;
    std::size_t capacity_;
    quillmere_pdf_result& result_;
    std::string_view password_;
};

// The name qpdf knows the input by. qpdf writes it into its messages, so it
// is never the path: the record names its file already, and neither the
// folders of the machine that read it nor the scratch place of an archive
// member belong in its reasons.
constexpr std::string_view kInputName = "input";

// A message of qpdf without the input's name where qpdf puts it first
// ("<name>: message", "<name> (object 3 0, offset 120): message",
// "<name>, object 3 0 at offset 120: message").
std::string_view without_name(std::string_view text) {
    if (!text.starts_with(kInputName)) return text;
    const std::string_view rest = text.substr(kInputName.size());
    if (rest.starts_with(": ") || rest.starts_with(", ")) return rest.substr(2);
    if (rest.starts_with(" (")) return rest.substr(1);
    return text;
}

// qpdf's input over the open file, with the stop test around every
// operation. Reads go through one window of kReadSlice bytes filled with
// pread, so the seeks, tells and short reads of object resolution cost no
// system call while they stay inside it; a longer read is served in slices
// of at most kReadSlice bytes with a stop test after each. The semantics are
// those of qpdf's FileInputSource: the last-read offset is where the read
// began, a read at the end moves to the end, and a seek before the start
// is a system error.
class ControlledInput : public InputSource {
public:
    ControlledInput(files::Fd file, OperationState& state)
        : state_(state), name_(kInputName), file_(std::move(file)), window_(new char[kReadSlice]) {}

    std::string const& getName() const override { return name_; }

    size_t read(char* buffer, size_t length) override {
        stop_test(state_);
        const qpdf_offset_t start = position_;
        std::size_t total = 0;
        while (total < length) {
            const std::size_t want = std::min(length - total, kReadSlice);
            const std::size_t got = slice(buffer + total, want);
            total += got;
            stop_test(state_);
            if (got < want) break;
        }
        if (total == 0 && length > 0) {
            // At or past the end: qpdf's own source moves to the end.
            position_ = end();
            last_offset = position_;
        } else {
            last_offset = start;
        }
        return total;
    }

    void seek(qpdf_offset_t offset, int whence) override {
        stop_test(state_);
        const qpdf_offset_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? position_ : end();
        qpdf_offset_t target = 0;
        if ((whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) ||
            __builtin_add_overflow(base, offset, &target) || target < 0) {
            throw QPDFSystemError("seek to offset " + std::to_string(offset), EINVAL);
        }
        position_ = target;
        stop_test(state_);
    }

    void rewind() override {
        stop_test(state_);
        position_ = 0;
        stop_test(state_);
    }

    // The offset of the next end-of-line character, leaving the position
    // after the run of CR and LF characters that starts there; the end of
    // the file when there is none.
    qpdf_offset_t findAndSkipNextEOL() override {
        stop_test(state_);
        qpdf_offset_t result = -1;
        for (;;) {
            const std::size_t available = fill();
            stop_test(state_);
            if (available == 0) {
                position_ = end();
                last_offset = position_;
                return result >= 0 ? result : position_;
            }
            const char* at = window_.get() + (position_ - window_start_);
            std::size_t i = 0;
            if (result < 0) {
                while (i < available && at[i] != '\r' && at[i] != '\n') ++i;
                if (i == available) {
                    position_ += static_cast<qpdf_offset_t>(i);
                    continue;
                }
                result = position_ + static_cast<qpdf_offset_t>(i);
            }
            while (i < available && (at[i] == '\r' || at[i] == '\n')) ++i;
            position_ += static_cast<qpdf_offset_t>(i);
            last_offset = position_;
            if (i < available) return result;
        }
    }

    qpdf_offset_t tell() override {
        stop_test(state_);
        return position_;
    }

    // qpdf puts back only the character it has just read.
    void unreadCh(char) override {
        stop_test(state_);
        if (position_ > 0) --position_;
    }

private:
    // Up to `want` (at most kReadSlice) bytes at the position, through the
    // window; fewer only at the end of the file.
    std::size_t slice(char* buffer, std::size_t want) {
        std::size_t copied = 0;
        while (copied < want) {
            const std::size_t available = fill();
            if (available == 0) break;
            const std::size_t n = std::min(available, want - copied);
            std::memcpy(buffer + copied, window_.get() + (position_ - window_start_), n);
            copied += n;
            position_ += static_cast<qpdf_offset_t>(n);
        }
        return copied;
    }

    // The bytes of the window from the position on, refilling it there when
    // the position lies outside; 0 at the end of the file.
    std::size_t fill() {
        if (position_ >= window_start_ && position_ < window_start_ + window_length_) {
            return static_cast<std::size_t>(window_start_ + window_length_ - position_);
        }
        window_start_ = position_;
        window_length_ = 0;
        while (window_length_ < static_cast<qpdf_offset_t>(kReadSlice)) {
            const std::size_t room = kReadSlice - static_cast<std::size_t>(window_length_);
            auto got = files::pread_some(
                file_.get(), std::span(reinterpret_cast<std::uint8_t*>(window_.get()) + window_length_, room),
                static_cast<std::uint64_t>(window_start_ + window_length_));
            if (!got) throw QPDFSystemError("read", got.error().is_os() ? got.error().os_code() : EIO);
            if (got.value() == 0) break;
            window_length_ += static_cast<qpdf_offset_t>(got.value());
        }
        return static_cast<std::size_t>(window_length_);
    }

    qpdf_offset_t end() {
        struct stat st {};
        if (::fstat(file_.get(), &st) != 0) throw QPDFSystemError("stat", errno);
        return static_cast<qpdf_offset_t>(st.st_size);
    }

    OperationState& state_;
    std::string name_;
    files::Fd file_;
    std::unique_ptr<char[]> window_;
    qpdf_offset_t window_start_ = 0;
    qpdf_offset_t window_length_ = 0;
    qpdf_offset_t position_ = 0;
};

// The logger's warning sink: the 64th warning stops the operation for good.
// The text is dropped; the warnings reach the diagnostics from the document.
class WarningLimit : public Pipeline {
public:
    explicit WarningLimit(OperationState& state) : Pipeline("quillmere-warnings", nullptr), state_(state) {}

    void attach(const QPDF* document) { document_ = document; }

    void write(unsigned char const*, size_t) override {
        if (document_ != nullptr && document_->numWarnings() >= kMaxWarnings) {
            state_.stop_flag = 1;
            throw Stopped{governor::kResourceStatus};
        }
    }
    void finish() override {}

private:
    OperationState& state_;
    const QPDF* document_ = nullptr;
};

// How far the page-tree walk went.
enum class Reach : unsigned char {
    None,   // no walk was made (no page-size callback, no /Pages dictionary, a negative count)
    Whole,  // every node of the tree was reached: its pages are the figure
    Cut,    // the depth limit, the hold budget or a qpdf error ended it early
    Cycle,  // a /Kids entry led back to an open /Pages node
};

// What the walk found, as run() reads it.
struct WalkOutcome {
    Reach reach = Reach::None;
    std::uint64_t pages = 0;      // pages reported, each naming counted
    bool repeated = false;        // a page, /Pages node or /Kids array named more than once
    bool page_mistyped = false;   // a page by its keys whose /Type is not /Page
    bool pages_mistyped = false;  // a node with kids whose /Type is neither /Pages nor absent
    bool passed_over = false;     // a kid that is neither a page nor a node with kids
};

// The page-tree walk: one page-size report per page, in tree order.
// A node with an array of kids is a /Pages node unless it is typed /Page; a
// dictionary without one is a page when it is typed /Page, or when it has a
// /Parent, /Contents or /MediaBox of its own, whatever its /Type. Any other
// kid (not a dictionary, as an absent object reads; a dictionary of neither
// kind) holds no page: the walk passes over it and still reaches the end of
// the tree. A page, a /Pages node or a /Kids array that the tree names more
// than once is walked each time it is named. The walk ends before the end of
// the tree at a /Pages node deeper than kMaxPageTreeDepth (its kids are not
// visited; the rest of the tree is) and at the hold budget; a /Kids entry
// that leads back to an open /Pages node ends it as a cycle.
//
// qpdf keeps every object it has resolved until the document is closed,
// which for a page tree of a few hundred thousand pages is more memory than
// a scan may spend on one file. So each page, once its size is reported, is
// given back: its cached value becomes a small integer, the page's place in
// the list of sizes reported (the document is only read, never written). A
// page reached again through another /Kids entry reports the size it had.
// The walk also tests at every node what the operation holds; at the hold
// budget it ends early, and the pages it did not reach stay without a size.
class PaperSizes {
public:
    PaperSizes(QPDF& document, OperationState& state, quillmere_pdf_page_size_callback callback, void* context)
        : document_(document), state_(state), callback_(callback), context_(context) {}

    void read(QPDFObjectHandle node, QPDFObjectHandle inherited_box) {
        if (limited_ || cycle_) return;
        stop_test(state_);
        if (++visits_ > kMaxPageVisits) throw Stopped{governor::kResourceStatus};
        const governor::Operation* op = governor::Operation::active();
        if (op != nullptr && op->over_hold()) {
            limited_ = true;
            return;
        }
        if (!node.isDictionary()) {
            if (!report_again(node)) found_.passed_over = true;
            return;
        }
        QPDFObjectHandle box = node.getKey("/MediaBox");
        if (box.isNull()) box = inherited_box;
        QPDFObjectHandle type = node.getKey("/Type");
        const bool typed_page = type.isNameAndEquals("/Page");
        QPDFObjectHandle kids = node.getKey("/Kids");
        if (kids.isArray() && !typed_page) {
            if (!type.isNull() && !type.isNameAndEquals("/Pages")) found_.pages_mistyped = true;
            walk_kids(node, kids, box);
            return;
        }
        if (typed_page || node.hasKey("/Parent") || node.hasKey("/Contents") || node.hasKey("/MediaBox")) {
            if (!typed_page) found_.page_mistyped = true;
            const Size size = measure(node, box);
            callback_(context_, size.width, size.height);
            ++found_.pages;
            if (node.isIndirect()) release(node.getObjGen(), size);
            return;
        }
        // A /Pages node without kids holds no page, as every reader takes
        // it; anything else here is a kid that is not a page.
        if (!type.isNameAndEquals("/Pages")) found_.passed_over = true;
    }

    // The outcome once read() has returned.
    WalkOutcome outcome(bool error) const {
        WalkOutcome out = found_;
        out.reach = cycle_                            ? Reach::Cycle
                    : limited_ || too_deep_ || error ? Reach::Cut
                                                      : Reach::Whole;
        return out;
    }

    // The walk ended at the hold budget.
    bool limited() const { return limited_; }
    // A /Pages node below kMaxPageTreeDepth others had kids, not visited.
    bool too_deep() const { return too_deep_; }
    std::uint64_t reported() const { return found_.pages; }

private:
    struct Size {
        double width = 0;
        double height = 0;
    };
    struct Released {
        std::uint64_t key;
        Size size;
    };

    static std::uint64_t key_of(QPDFObjGen og) {
        return (std::uint64_t{static_cast<std::uint32_t>(og.getObj())} << 32) |
               static_cast<std::uint32_t>(og.getGen());
    }

    void walk_kids(QPDFObjectHandle node, QPDFObjectHandle kids, QPDFObjectHandle box) {
        const int n = kids.getArrayNItems();
        if (n == 0) return;
        if (ancestors_.size() >= kMaxPageTreeDepth) {
            too_deep_ = true;
            return;
        }
        const QPDFObjGen identity = node.getObjGen();
        if (node.isIndirect() && std::find(ancestors_.begin(), ancestors_.end(), identity) != ancestors_.end()) {
            cycle_ = true;
            return;
        }
        // A node or an array of kids entered before names every page below
        // it once more, direct pages included.
        if (node.isIndirect() && !entered_.insert(key_of(identity)).second) found_.repeated = true;
        if (kids.isIndirect() && !entered_.insert(key_of(kids.getObjGen())).second) found_.repeated = true;
        ancestors_.push_back(identity);
        for (int i = 0; i < n && !limited_ && !cycle_; ++i) read(kids.getArrayItem(i), box);
        ancestors_.pop_back();
    }

    // A width or height that is not a finite number (an overflowing real
    // reads as infinity) is no size: the page is 0 x 0, like a box that is
    // not a rectangle.
    static Size measure(QPDFObjectHandle page, QPDFObjectHandle box) {
        double unit = 1.0;
        bool valid = true;
        QPDFObjectHandle user_unit = page.getKey("/UserUnit");
        if (!user_unit.isNull()) {
            valid = user_unit.isNumber() && user_unit.getNumericValue() > 0;
            if (valid) unit = user_unit.getNumericValue();
        }
        Size size;
        if (valid && box.isArray() && box.getArrayNItems() == 4 && box.isRectangle()) {
            const QPDFObjectHandle::Rectangle r = box.getArrayAsRectangle();
            size.width = std::fabs(r.urx - r.llx) * unit;
            size.height = std::fabs(r.ury - r.lly) * unit;
        }
        if (!std::isfinite(size.width) || !std::isfinite(size.height)) return Size{};
        return size;
    }

    void release(QPDFObjGen og, Size size) {
        const auto place = static_cast<long long>(released_.size());
        released_.push_back(Released{key_of(og), size});
        document_.replaceObject(og, QPDFObjectHandle::newInteger(place));
    }

    // A page already given back, met again: the same size once more. Its
    // object holds its place among the released pages, and that place must
    // name this very object: a kid that is an integer of its own is no page.
    bool report_again(QPDFObjectHandle node) {
        if (!node.isIndirect() || !node.isInteger()) return false;
        const long long place = node.getIntValue();
        if (place < 0 || static_cast<std::uint64_t>(place) >= released_.size()) return false;
        const Released& released = released_[static_cast<std::size_t>(place)];
        if (released.key != key_of(node.getObjGen())) return false;
        callback_(context_, released.size.width, released.size.height);
        ++found_.pages;
        found_.repeated = true;
        return true;
    }

    QPDF& document_;
    OperationState& state_;
    quillmere_pdf_page_size_callback callback_;
    void* context_;
    std::vector<QPDFObjGen> ancestors_;
    std::deque<Released> released_;    // in small blocks: no large allocation to charge
    std::set<std::uint64_t> entered_;  // /Pages nodes and /Kids arrays entered, likewise
    std::uint32_t visits_ = 0;
    WalkOutcome found_;
    bool limited_ = false;
    bool too_deep_ = false;
    bool cycle_ = false;
};

// The objects the document's cross-reference table lists (in use, with
// those found by reconstruction). qpdf hands out a copy of its table, which
// lives only as long as this call.
std::uint64_t object_count(QPDF& document) { return document.getXRefTable().size(); }

// What one operation holds; released only after the governor has ended, so
// that no destructor runs while an allocation could still be refused.
struct Resources {
    std::shared_ptr<ControlledInput> input;
    std::shared_ptr<WarningLimit> warnings;
    std::shared_ptr<QPDFLogger> logger;
    std::unique_ptr<QPDF> document;
};

// Opens the input, or reports the system error and gives null.
std::shared_ptr<ControlledInput> open_input(const char* path, OperationState& state,
                                            quillmere_pdf_result& result, Diagnostics& diagnostics) {
    auto fail = [&](const std::string& reason) {
        result.status = QUILLMERE_PDF_SYSTEM_ERROR;
        diagnostics.append("open: " + reason);
        return nullptr;
    };
    auto opened = files::open_regular(path);
    if (!opened) {
        const io::Error& e = opened.error();
        return fail(e.is_os() ? io::os_description(e.os_code()) : e.text());
    }
    return std::make_shared<ControlledInput>(std::move(opened->fd), state);
}

// "{n} pages" ("1 page").
std::string pages_text(std::uint64_t n) { return std::to_string(n) + (n == 1 ? " page" : " pages"); }

// Walks the page tree from `pages`. A qpdf error raised in the walk ends it
// with its message; the sizes already reported stay reported. Why a walk
// ended early is written as it is known.
WalkOutcome walk_tree(QPDF& document, QPDFObjectHandle pages, OperationState& state,
                      quillmere_pdf_page_size_callback page_size, void* page_size_context,
                      Diagnostics& diagnostics) {
    PaperSizes walk(document, state, page_size, page_size_context);
    state.hold = Hold::Walk;
    bool error = false;
    try {
        walk.read(pages, QPDFObjectHandle::newNull());
    } catch (const QPDFExc& e) {
        diagnostics.append(without_name(e.what()));
        error = true;
    }
    state.hold = Hold::Off;
    if (walk.limited()) {
        const governor::Operation* op = governor::Operation::active();
        diagnostics.append(std::string(kWalkMemoryLimit) + budget_text(op->hold_budget()) + " after " +
                           pages_text(walk.reported()));
    }
    if (walk.too_deep()) {
        diagnostics.append(std::string(kPageTreeTooDeep) + std::to_string(kMaxPageTreeDepth) + " levels");
    }
    return walk.outcome(error);
}

// The declared /Count as the walk's outcome sees it.
enum class Fit : unsigned char {
    Negative,        // below 0: damage, and no walk is made
    Missing,         // missing or not an integer, and no pages a whole walk found
    MissingFound,    // missing or not an integer, over the pages a whole walk found
    Matches,         // the pages a whole walk found
    NoPage,          // a whole walk found no page where some are declared
    Differs,         // a whole walk found another number of pages
    Stands,          // not checked by a whole walk, and within what the file holds
    PastObjects,     // not checked, and more pages than the file has objects
    PastWalk,        // not checked by a walk that was made, and more than it could visit
};

// How an operation ends, by how far the walk went and how the count fits.
enum class Figure : unsigned char { None, Found, Declared };
enum class Reason : unsigned char { None, Cycle, Negative, Missing, Disagrees, PastObjects, PastWalk };
struct Ending {
    Reach reach;
    std::optional<Fit> fit;  // none: any
    std::uint32_t status;    // QUILLMERE_PDF_COUNTED, _DAMAGED or _RESOURCE_LIMIT
    Figure figure;           // the pages of a counted ending
    bool provisional;        // a counted ending that is not certain
    Reason reason;
};

constexpr std::uint32_t kCounted = QUILLMERE_PDF_COUNTED;
constexpr std::uint32_t kDamaged = QUILLMERE_PDF_DAMAGED;
constexpr std::uint32_t kLimit = QUILLMERE_PDF_RESOURCE_LIMIT;

// Every pair that fit_of() gives has its row.
constexpr Ending kEndings[] = {
    {Reach::Cycle, std::nullopt, kDamaged, Figure::None, false, Reason::Cycle},
    {Reach::Whole, Fit::Matches, kCounted, Figure::Found, false, Reason::None},
    {Reach::Whole, Fit::Differs, kCounted, Figure::Found, true, Reason::Disagrees},
    {Reach::Whole, Fit::MissingFound, kCounted, Figure::Found, true, Reason::Missing},
    {Reach::Whole, Fit::NoPage, kDamaged, Figure::None, false, Reason::Disagrees},
    {Reach::Whole, Fit::Missing, kDamaged, Figure::None, false, Reason::Missing},
    {Reach::Cut, Fit::Stands, kCounted, Figure::Declared, true, Reason::None},
    {Reach::Cut, Fit::Missing, kDamaged, Figure::None, false, Reason::Missing},
    {Reach::Cut, Fit::PastObjects, kDamaged, Figure::None, false, Reason::PastObjects},
    {Reach::Cut, Fit::PastWalk, kLimit, Figure::None, false, Reason::PastWalk},
    {Reach::None, Fit::Stands, kCounted, Figure::Declared, false, Reason::None},
    {Reach::None, Fit::Negative, kDamaged, Figure::None, false, Reason::Negative},
    {Reach::None, Fit::Missing, kDamaged, Figure::None, false, Reason::Missing},
    {Reach::None, Fit::PastObjects, kDamaged, Figure::None, false, Reason::PastObjects},
};

const Ending& ending_of(Reach reach, Fit fit) {
    for (const Ending& e : kEndings) {
        if (e.reach == reach && (!e.fit || *e.fit == fit)) return e;
    }
    return kEndings[0];  // not reached: damage rather than a figure
}

std::string reason_text(Reason reason, std::uint64_t found) {
    switch (reason) {
        case Reason::None: return {};
        case Reason::Cycle: return std::string(kPageTreeCycle);
        case Reason::Negative: return std::string(kNegativeCount);
        case Reason::Missing: return std::string(kMissingCount);
        case Reason::Disagrees: return std::string(kCountDisagrees) + pages_text(found) + " found)";
        case Reason::PastObjects: return std::string(kCountExceedsObjects);
        case Reason::PastWalk: return std::string(kCountPastWalkLimit) + std::to_string(kMaxPageVisits) + " pages";
    }
    return {};
}

// How `count` (the catalogue's /Pages /Count, or null) fits the walk. A
// count no whole walk checked is held against the objects the
// cross-reference table lists, each an entry read from the file (every page
// is an object of its own), and, when a walk was made, against the most it
// could have checked.
Fit fit_of(QPDFObjectHandle count, const WalkOutcome& walk, QPDF& document) {
    if (!count.isInteger()) {
        return walk.reach == Reach::Whole && walk.pages > 0 ? Fit::MissingFound : Fit::Missing;
    }
    const long long value = count.getIntValue();
    if (value < 0) return Fit::Negative;
    const auto declared = static_cast<std::uint64_t>(value);
    if (walk.reach == Reach::Whole) {
        if (declared == walk.pages) return Fit::Matches;
        return walk.pages == 0 ? Fit::NoPage : Fit::Differs;
    }
    if (declared <= walk.pages) return Fit::Stands;
    if (declared > object_count(document)) return Fit::PastObjects;
    if (walk.reach == Reach::Cut && declared > kMaxPageVisits) return Fit::PastWalk;
    return Fit::Stands;
}

// qpdf's warnings so far, one per line.
void append_warnings(QPDF& document, Diagnostics& diagnostics) {
    for (const QPDFExc& warning : document.getWarnings()) diagnostics.append(without_name(warning.what()));
}

// Steps from opening the file to the count; the result is set on every
// ending of this function but a throw.
void count_pages(QPDF& document, OperationState& state, quillmere_pdf_page_size_callback page_size,
                 void* page_size_context, quillmere_pdf_result& result, Diagnostics& diagnostics) {
    QPDFObjectHandle pages = document.getRoot().getKey("/Pages");
    // A missing or non-integer count is no figure; qpdf would read it as 0.
    QPDFObjectHandle count = pages.isDictionary() ? pages.getKey("/Count") : QPDFObjectHandle::newNull();
    const bool negative = count.isInteger() && count.getIntValue() < 0;

    stop_test(state);
    governor::Operation::checkpoint(governor::kEntryPhase);

    WalkOutcome walk;
    if (page_size != nullptr && pages.isDictionary() && !negative) {
        walk = walk_tree(document, pages, state, page_size, page_size_context, diagnostics);
        stop_test(state);
        governor::Operation::checkpoint(governor::kEntryPhase);
    }
    // After the walk: qpdf may first meet damage (and rebuild the
    // cross-reference table) at an object the walk looked up.
    const bool warned = document.anyWarnings();
    const Fit fit = fit_of(count, walk, document);
    const Ending& ending = ending_of(walk.reach, fit);
    if (ending.reason != Reason::None) diagnostics.append(reason_text(ending.reason, walk.pages));
    if (walk.reach != Reach::Cycle) {
        if (walk.repeated) diagnostics.append(kPageRepeated);
        if (walk.page_mistyped) diagnostics.append(kPageMistyped);
        if (walk.pages_mistyped) diagnostics.append(kPagesMistyped);
        if (walk.passed_over) diagnostics.append(kKidsPassedOver);
    }
    append_warnings(document, diagnostics);

    result.status = ending.status;
    if (ending.status != QUILLMERE_PDF_COUNTED) return;
    result.pages = ending.figure == Figure::Found ? walk.pages : static_cast<std::uint64_t>(count.getIntValue());
    const bool doubt = ending.provisional || walk.repeated || walk.page_mistyped || walk.pages_mistyped ||
                       walk.passed_over;
    if (warned || doubt) result.status = QUILLMERE_PDF_COUNTED_WITH_WARNINGS;
}

// Opens the file and counts its pages. qpdf's warnings end the diagnostics
// of every outcome but a stop; where qpdf gives up with an error, they come
// before its message, as what led to it.
void run(const char* path, const char* password, OperationState& state, quillmere_pdf_page_size_callback page_size,
         void* page_size_context, quillmere_pdf_result& result, Diagnostics& diagnostics, Resources& held) {
    held.input = open_input(path, state, result, diagnostics);
    if (!held.input) return;
    held.document = std::make_unique<QPDF>();
    held.warnings = std::make_shared<WarningLimit>(state);
    held.warnings->attach(held.document.get());
    held.logger = QPDFLogger::create();
    held.logger->setInfo(held.logger->discard());
    held.logger->setError(held.logger->discard());
    held.logger->setWarn(held.warnings);
    QPDF& document = *held.document;
    document.setLogger(held.logger);

    try {
        document.processInputSource(held.input, password);
        governor::Operation::checkpoint(governor::kEntryPhase);
        stop_test(state);
        count_pages(document, state, page_size, page_size_context, result, diagnostics);
    } catch (const QPDFExc&) {
        if (state.stop_flag == 0) append_warnings(document, diagnostics);
        throw;
    } catch (const QPDFSystemError&) {
        if (state.stop_flag == 0) append_warnings(document, diagnostics);
        throw;
    }
}

std::string_view stop_message(int status) {
    switch (status) {
        case QUILLMERE_PDF_CANCELLED: return kCancelledMessage;
        case QUILLMERE_PDF_DEADLINE_EXCEEDED: return kDeadlineMessage;
        default: return kStoppedMessage;
    }
}

std::uint32_t code(int status) { return static_cast<std::uint32_t>(status); }

}  // namespace

void measure_native(std::uint64_t hold_budget, const char* path, const char* password,
                    quillmere_pdf_stop_callback stop, void* stop_context, quillmere_pdf_page_size_callback page_size,
                    void* page_size_context, quillmere_pdf_result* result, unsigned char* buffer,
                    std::size_t capacity) {
    if (result == nullptr) return;
    *result = quillmere_pdf_result{0, 0, QUILLMERE_PDF_UNEXPECTED, 0};
    Diagnostics diagnostics(buffer, capacity, *result, password == nullptr ? std::string_view() : password);
    if (path == nullptr || stop == nullptr) {
        diagnostics.append(kInvalidCall);
        return;
    }
    OperationState state{.callback = stop, .context = stop_context};
    try {
        stop_test(state);
        std::unique_lock<std::mutex> gate(native_gate, std::try_to_lock);
        while (!gate.owns_lock()) {
            stop_test(state);
            std::this_thread::sleep_for(kGatePoll);
            gate.try_lock();
        }
        state.phase = governor::kEntryPhase;
        stop_test(state);
        // Destroyed in reverse order on every exit, before any handler below
        // runs: the governor ends first, so no destructor of qpdf's objects
        // can meet a refused allocation; then the objects; then the gate opens.
        Resources held;
        governor::Operation governor(governor_callback, &state, governor::kBufferBudget, governor::kTokenLimit,
                                     governor::kNodeBudget, hold_budget);
        run(path, password, state, page_size, page_size_context, *result, diagnostics, held);
    } catch (const QPDFExc& e) {
        result->status = state.stop_flag != 0               ? code(QUILLMERE_PDF_RESOURCE_LIMIT)
                         : e.getErrorCode() == qpdf_e_password ? code(QUILLMERE_PDF_PASSWORD_REQUIRED)
                                                               : code(QUILLMERE_PDF_DAMAGED);
        if (state.memory_limit != 0) {
            diagnostics.append(std::string(kMemoryLimit) + budget_text(hold_budget));
        } else {
            diagnostics.append(without_name(e.what()));
        }
    } catch (const governor::Stopped& s) {
        result->status = code(s.status);
        diagnostics.append(s.status == governor::kResourceStatus ? kGovernorLimit : kGovernorStopped);
    } catch (const Stopped& s) {
        result->status = code(s.status);
        if (state.memory_limit != 0) {
            diagnostics.append(std::string(kMemoryLimit) + budget_text(hold_budget));
        } else {
            diagnostics.append(stop_message(s.status));
        }
    } catch (const QPDFSystemError& e) {
        result->status = QUILLMERE_PDF_SYSTEM_ERROR;
        diagnostics.append(e.what());
    } catch (const std::bad_alloc&) {
        result->status = QUILLMERE_PDF_RESOURCE_LIMIT;
        diagnostics.append(kAllocationFailed);
    } catch (const std::exception& e) {
        result->status = QUILLMERE_PDF_DAMAGED;
        diagnostics.append(without_name(e.what()));
    } catch (...) {
        result->status = QUILLMERE_PDF_UNEXPECTED;
        diagnostics.append(kUnexpectedException);
    }
    if (result->status != QUILLMERE_PDF_COUNTED && result->status != QUILLMERE_PDF_COUNTED_WITH_WARNINGS) {
        result->pages = 0;
    }
}

// ---------------------------------------------------------------------------
// Engine side
// ---------------------------------------------------------------------------

namespace {

// A NUL-terminated copy of the password, overwritten with zeros when released.
class PasswordCopy {
public:
    explicit PasswordCopy(std::optional<std::string_view> password) {
        if (!password) return;
        size_ = password->size();
        bytes_ = std::make_unique<char[]>(size_ + 1);
        std::memcpy(bytes_.get(), password->data(), size_);
        bytes_[size_] = '\0';
    }
    ~PasswordCopy() {
        if (bytes_) ::explicit_bzero(bytes_.get(), size_ + 1);
    }
    PasswordCopy(const PasswordCopy&) = delete;
    PasswordCopy& operator=(const PasswordCopy&) = delete;

    const char* c_str() const { return bytes_.get(); }

private:
    std::unique_ptr<char[]> bytes_;
    std::size_t size_ = 0;
};

bool valid_password(std::string_view password) {
    return password.size() <= kMaxPasswordBytes && password.find('\0') == std::string_view::npos;
}

NativeCount refused(scan::Status status, std::string_view message) {
    NativeCount out;
    out.status = status;
    out.diagnostics.emplace_back(message);
    return out;
}

void replace_all(std::string& text, std::string_view needle, std::string_view with) {
    std::size_t at = 0;
    while ((at = text.find(needle, at)) != std::string::npos) {
        text.replace(at, needle.size(), with);
        at += with.size();
    }
}

}  // namespace

scan::Status status_of(std::uint32_t native_status) {
    switch (native_status) {
        case QUILLMERE_PDF_COUNTED: return scan::Status::Ok;
        case QUILLMERE_PDF_COUNTED_WITH_WARNINGS: return scan::Status::Provisional;
        case QUILLMERE_PDF_PASSWORD_REQUIRED: return scan::Status::PasswordRequired;
        case QUILLMERE_PDF_DAMAGED: return scan::Status::Damaged;
        case QUILLMERE_PDF_SYSTEM_ERROR: return scan::Status::Inaccessible;
        case QUILLMERE_PDF_CANCELLED: return scan::Status::Cancelled;
        case QUILLMERE_PDF_DEADLINE_EXCEEDED: return scan::Status::Timeout;
        case QUILLMERE_PDF_RESOURCE_LIMIT: return scan::Status::ResourceLimit;
        default: return scan::Status::Damaged;
    }
}

std::string clean_diagnostics(std::string_view bytes, bool truncated, std::optional<std::string_view> password) {
    // The password goes first, while the bytes are as the native side wrote
    // them: decoding could change its bytes and trimming could cut into it.
    std::string raw(bytes);
    if (password && !password->empty()) replace_all(raw, *password, kRedacted);
    std::string text(encoding::trim_white_space(paths::to_utf8_lossy(std::string_view(raw))));
    if (truncated) text += kTruncatedMark;
    ::explicit_bzero(raw.data(), raw.size());
    return text;
}

int check(void* context, int phase) noexcept {
    const auto* work = static_cast<const control::WorkControl*>(context);
    const control::State& state = work->scan_control().state();
    // The native side asks before and after every input operation, some
    // eighty times a page in a page walk; the flags are read every time, the
    // clock of a deadline only on every kClockInterval-th call of the thread
    // and on every call before the gate, which is how each operation begins.
    // A control with a probe attached is tested in full on every call.
    [[gnu::tls_model("initial-exec")]] thread_local std::uint32_t calls = 0;
    const bool clock = phase == governor::kGatePhase || ++calls >= kClockInterval;
    std::optional<scan::Status> stop;
    if (clock || state.probe.load(std::memory_order_relaxed) != nullptr || !work->deadline()) {
        calls = 0;
        stop = work->check();
    } else {
        stop = work->scan_control().stop_reason();
    }
    if (!stop) return 0;
    switch (*stop) {
        case scan::Status::ResourceLimit: return QUILLMERE_PDF_RESOURCE_LIMIT;
        case scan::Status::Cancelled: return QUILLMERE_PDF_CANCELLED;
        default: return QUILLMERE_PDF_DEADLINE_EXCEEDED;
    }
}

void page_size(void* context, double width, double height) noexcept {
    static_cast<paper_sizes::PaperSizes*>(context)->page(width, height);
}

namespace {

// The stop callback of read_pdf: check() on the document's control, which
// it first gives back the time spent waiting for the native gate. Every call
// in the gate phase moves the deadline later by the time since the one
// before; the first call after it by the rest. So the wait never counts
// against the file's time limit, while every poll of it still sees a cancel
// or a resource stop at once.
struct Turn {
    const control::WorkControl& work;
    std::optional<clock::Instant> waiting_since{};
};

int turn_check(void* context, int phase) noexcept {
    auto* turn = static_cast<Turn*>(context);
    if (phase == governor::kGatePhase || turn->waiting_since) {
        const clock::Instant now = clock::now();
        if (turn->waiting_since) turn->work.defer(clock::saturating_since(now, *turn->waiting_since));
        turn->waiting_since.reset();
        if (phase == governor::kGatePhase) turn->waiting_since = now;
    }
    return check(const_cast<control::WorkControl*>(&turn->work), phase);
}

}  // namespace

NativeCount read_pdf(const std::filesystem::path& path, const control::WorkControl& work,
                     std::optional<std::string_view> password, paper_sizes::PaperSizes* sink) {
    if (password && !valid_password(*password)) return refused(scan::Status::PasswordRequired, kInvalidPassword);
    const std::string& native_path = path.native();
    if (native_path.find('\0') != std::string::npos) return refused(scan::Status::Inaccessible, kPathContainsNul);

    PasswordCopy password_copy(password);
    std::array<unsigned char, kDiagnosticsCapacity> buffer{};
    quillmere_pdf_result result{};
    Turn turn{work};
    measure_native(governor::hold_for(work.scan_control().memory_budget()), native_path.c_str(),
                   password_copy.c_str(), turn_check, &turn, sink != nullptr ? page_size : nullptr, sink, &result,
                   buffer.data(), buffer.size());

    NativeCount out;
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(result.diagnostics_length, buffer.size()));
    std::string text = clean_diagnostics(
        std::string_view(reinterpret_cast<const char*>(buffer.data()), length), result.truncated != 0, password);
    ::explicit_bzero(buffer.data(), buffer.size());
    if (!text.empty()) out.diagnostics.push_back(std::move(text));

    if (const std::optional<scan::Status> stop = work.check()) {
        out.status = *stop;
        out.diagnostics.push_back(std::string(kStoppedPrefix) + std::string(scan::status_name(*stop)));
        return out;
    }
    out.status = status_of(result.status);
    if (out.status == scan::Status::Ok || out.status == scan::Status::Provisional) out.pages = result.pages;
    return out;
}

Measurement measure(const std::filesystem::path& path, const control::WorkControl& work,
                    std::optional<std::string_view> password) {
    paper_sizes::PaperSizes sizes;
    NativeCount count = read_pdf(path, work, password, &sizes);
    Measurement out;
    out.status = count.status;
    out.diagnostics = std::move(count.diagnostics);
    if (count.pages) {
        sizes.reconcile(*count.pages);
        out.counted.emplace(*count.pages, std::move(sizes));
    }
    return out;
}

std::string version() { return paths::to_utf8_lossy(std::string_view(QPDF::QPDFVersion())); }

}  // namespace quillmere::pdf

extern "C" {

void quillmere_pdf_measure(const char* path, const char* password, quillmere_pdf_stop_callback stop,
                           void* stop_context, quillmere_pdf_page_size_callback page_size, void* page_size_context,
                           quillmere_pdf_result* result, unsigned char* diagnostics, size_t capacity) {
    quillmere::pdf::measure_native(quillmere::pdf::governor::kHoldBudget, path, password, stop, stop_context, page_size, page_size_context, result,
                                   diagnostics, capacity);
}

void quillmere_pdf_count_password(const char* path, const char* password, quillmere_pdf_stop_callback stop,
                                  void* stop_context, quillmere_pdf_result* result, unsigned char* diagnostics,
                                  size_t capacity) {
    quillmere::pdf::measure_native(quillmere::pdf::governor::kHoldBudget, path, password, stop, stop_context, nullptr, nullptr, result, diagnostics,
                                   capacity);
}

void quillmere_pdf_count(const char* path, quillmere_pdf_stop_callback stop, void* stop_context,
                         quillmere_pdf_result* result, unsigned char* diagnostics, size_t capacity) {
    quillmere::pdf::measure_native(quillmere::pdf::governor::kHoldBudget, path, nullptr, stop, stop_context, nullptr, nullptr, result, diagnostics,
                                   capacity);
}

}  // extern "C"
