#define POINTERHOLDER_TRANSITION 4
// qpdf 11.3's JSON.hh cannot be compiled by clang in C++20 mode (a
// std::vector<JSON> member inside JSON itself). Nothing here uses JSON, so
// its header is kept out and only the class's declaration is seen.
#define JSON_HH
class JSON;

#include "pdf/pdf.h"

#include <qpdf/Constants.h>
#include <qpdf/FileInputSource.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFLogger.hh>
#include <qpdf/QPDFObjGen.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFSystemError.hh>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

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

struct OperationState {
    quillmere_pdf_stop_callback callback;
    void* context;
    unsigned char stop_flag = 0;  // set by the warning limit; never cleared
    unsigned char phase = governor::kGatePhase;
};

void stop_test(const OperationState& state) {
    if (state.stop_flag != 0) throw Stopped{governor::kResourceStatus};
    const int answer = state.callback(state.context, state.phase);
    if (answer != 0) throw Stopped{answer};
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

// qpdf's file input with the stop test around every operation. The file is
// opened safely (no final link, regular files only) and read in slices, so
// a stop is seen between the slices of a large read.
class ControlledInput : public FileInputSource {
public:
    // Takes `file`. qpdf 11.3 never closes a file handed over with setFile,
    // whatever its close flag says, so this source closes it itself.
    ControlledInput(const char* description, FILE* file, const OperationState& state)
        : state_(state), file_(file) {
        setFile(description, file, false);
    }

    // qpdf takes the last-read offset as the start of the read in its error
    // positions; each slice moves it, so it is set back to where the first
    // slice began (FileInputSource::read sets it to the position it starts at).
    size_t read(char* buffer, size_t length) override {
        stop_test(state_);
        if (length == 0) {
            setLastOffset(FileInputSource::tell());
            return 0;
        }
        qpdf_offset_t start = 0;
        std::size_t total = 0;
        while (total < length) {
            const std::size_t want = std::min(length - total, kReadSlice);
            const std::size_t got = FileInputSource::read(buffer + total, want);
            if (total == 0) start = getLastOffset();
            total += got;
            stop_test(state_);
            if (got < want) break;
        }
        if (total > 0) setLastOffset(start);
        return total;
    }

    void seek(qpdf_offset_t offset, int whence) override {
        stop_test(state_);
        FileInputSource::seek(offset, whence);
        stop_test(state_);
    }

    void rewind() override {
        stop_test(state_);
        FileInputSource::rewind();
        stop_test(state_);
    }

    qpdf_offset_t findAndSkipNextEOL() override {
        stop_test(state_);
        const qpdf_offset_t at = FileInputSource::findAndSkipNextEOL();
        stop_test(state_);
        return at;
    }

    qpdf_offset_t tell() override {
        stop_test(state_);
        return FileInputSource::tell();
    }

    void unreadCh(char ch) override {
        stop_test(state_);
        FileInputSource::unreadCh(ch);
    }

private:
    struct Close {
        void operator()(FILE* file) const { std::fclose(file); }
    };
    const OperationState& state_;
    std::unique_ptr<FILE, Close> file_;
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

// The page-tree walk: one page-size report per /Page node, in tree order.
class PaperSizes {
public:
    PaperSizes(const OperationState& state, quillmere_pdf_page_size_callback callback, void* context)
        : state_(state), callback_(callback), context_(context) {}

    void read(QPDFObjectHandle node, QPDFObjectHandle inherited_box) {
        stop_test(state_);
        if (++visits_ > kMaxPageVisits) throw Stopped{governor::kResourceStatus};
        if (!node.isDictionary()) return;
        QPDFObjectHandle box = node.getKey("/MediaBox");
        if (box.isNull()) box = inherited_box;
        QPDFObjectHandle type = node.getKey("/Type");
        if (type.isNameAndEquals("/Page")) {
            report(node, box);
        } else if (type.isNameAndEquals("/Pages")) {
            QPDFObjectHandle kids = node.getKey("/Kids");
            if (!kids.isArray() || ancestors_.size() >= kMaxPageTreeDepth) return;
            const QPDFObjGen identity = node.getObjGen();
            if (node.isIndirect() &&
                std::find(ancestors_.begin(), ancestors_.end(), identity) != ancestors_.end()) {
                return;
            }
            ancestors_.push_back(identity);
            const int n = kids.getArrayNItems();
            for (int i = 0; i < n; ++i) read(kids.getArrayItem(i), box);
            ancestors_.pop_back();
        }
    }

private:
    void report(QPDFObjectHandle page, QPDFObjectHandle box) {
        double unit = 1.0;
        bool valid = true;
        QPDFObjectHandle user_unit = page.getKey("/UserUnit");
        if (!user_unit.isNull()) {
            valid = user_unit.isNumber() && user_unit.getNumericValue() > 0;
            if (valid) unit = user_unit.getNumericValue();
        }
        double width = 0;
        double height = 0;
        if (valid && box.isArray() && box.getArrayNItems() == 4 && box.isRectangle()) {
            const QPDFObjectHandle::Rectangle r = box.getArrayAsRectangle();
            width = std::fabs(r.urx - r.llx) * unit;
            height = std::fabs(r.ury - r.lly) * unit;
        }
        callback_(context_, width, height);
    }

    const OperationState& state_;
    quillmere_pdf_page_size_callback callback_;
    void* context_;
    std::vector<QPDFObjGen> ancestors_;
    std::uint32_t visits_ = 0;
};

// What one operation holds; released only after the governor has ended, so
// that no destructor runs while an allocation could still be refused.
struct Resources {
    std::shared_ptr<ControlledInput> input;
    std::shared_ptr<WarningLimit> warnings;
    std::shared_ptr<QPDFLogger> logger;
    std::unique_ptr<QPDF> document;
};

// Opens the input, or reports the system error and gives null.
std::shared_ptr<ControlledInput> open_input(const char* path, const OperationState& state,
                                            quillmere_pdf_result& result, Diagnostics& diagnostics) {
    auto fail = [&](const std::string& reason) {
        result.status = QUILLMERE_PDF_SYSTEM_ERROR;
        diagnostics.append(std::string("open ") + path + ": " + reason);
        return nullptr;
    };
    auto opened = files::open_regular(path);
    if (!opened) {
        const io::Error& e = opened.error();
        return fail(e.is_os() ? io::os_description(e.os_code()) : e.text());
    }
    FILE* file = ::fdopen(opened->fd.get(), "rb");
    if (file == nullptr) return fail(io::os_description(errno));
    opened->fd.release();
    return std::make_shared<ControlledInput>(path, file, state);
}

// Steps from opening the file to the count; the result is set on success
// and on the early endings of this function.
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

    document.processInputSource(held.input, password);
    governor::Operation::checkpoint(governor::kEntryPhase);
    stop_test(state);

    QPDFObjectHandle pages = document.getRoot().getKey("/Pages");
    // A missing or non-integer count is damage; qpdf would read it as 0.
    QPDFObjectHandle count = pages.isDictionary() ? pages.getKey("/Count") : QPDFObjectHandle::newNull();
    if (!count.isInteger()) {
        result.status = QUILLMERE_PDF_DAMAGED;
        diagnostics.append(kMissingCount);
        return;
    }
    const long long declared = count.getIntValue();
    if (declared < 0) {
        result.status = QUILLMERE_PDF_DAMAGED;
        diagnostics.append(kNegativeCount);
        return;
    }

    stop_test(state);
    governor::Operation::checkpoint(governor::kEntryPhase);
    const bool warned = document.anyWarnings();

    if (page_size != nullptr) {
        PaperSizes walk(state, page_size, page_size_context);
        try {
            walk.read(pages, QPDFObjectHandle::newNull());
        } catch (const QPDFExc& e) {
            diagnostics.append(e.what());
        }
        stop_test(state);
        governor::Operation::checkpoint(governor::kEntryPhase);
    }

    for (const QPDFExc& warning : document.getWarnings()) diagnostics.append(warning.what());
    result.pages = static_cast<std::uint64_t>(declared);
    result.status = warned ? QUILLMERE_PDF_COUNTED_WITH_WARNINGS : QUILLMERE_PDF_COUNTED;
}

std::string_view stop_message(int status) {
    switch (status) {
        case QUILLMERE_PDF_CANCELLED: return kCancelledMessage;
        case QUILLMERE_PDF_DEADLINE_EXCEEDED: return kDeadlineMessage;
        default: return kStoppedMessage;
    }
}

std::uint32_t code(int status) { return static_cast<std::uint32_t>(status); }

void measure_native(const char* path, const char* password, quillmere_pdf_stop_callback stop, void* stop_context,
                    quillmere_pdf_page_size_callback page_size, void* page_size_context,
                    quillmere_pdf_result* result, unsigned char* buffer, std::size_t capacity) {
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
                                     governor::kNodeBudget);
        run(path, password, state, page_size, page_size_context, *result, diagnostics, held);
    } catch (const QPDFExc& e) {
        result->status = state.stop_flag != 0               ? code(QUILLMERE_PDF_RESOURCE_LIMIT)
                         : e.getErrorCode() == qpdf_e_password ? code(QUILLMERE_PDF_PASSWORD_REQUIRED)
                                                               : code(QUILLMERE_PDF_DAMAGED);
        diagnostics.append(e.what());
    } catch (const governor::Stopped& s) {
        result->status = code(s.status);
        diagnostics.append(s.status == governor::kResourceStatus ? kGovernorLimit : kGovernorStopped);
    } catch (const Stopped& s) {
        result->status = code(s.status);
        diagnostics.append(stop_message(s.status));
    } catch (const QPDFSystemError& e) {
        result->status = QUILLMERE_PDF_SYSTEM_ERROR;
        diagnostics.append(e.what());
    } catch (const std::bad_alloc&) {
        result->status = QUILLMERE_PDF_RESOURCE_LIMIT;
        diagnostics.append(kAllocationFailed);
    } catch (const std::exception& e) {
        result->status = QUILLMERE_PDF_DAMAGED;
        diagnostics.append(e.what());
    } catch (...) {
        result->status = QUILLMERE_PDF_UNEXPECTED;
        diagnostics.append(kUnexpectedException);
    }
    if (result->status != QUILLMERE_PDF_COUNTED && result->status != QUILLMERE_PDF_COUNTED_WITH_WARNINGS) {
        result->pages = 0;
    }
}

}  // namespace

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

int check(void* context, int) noexcept {
    const auto* work = static_cast<const control::WorkControl*>(context);
    const std::optional<scan::Status> stop = work->check();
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

NativeCount read_pdf(const std::filesystem::path& path, const control::WorkControl& work,
                     std::optional<std::string_view> password, paper_sizes::PaperSizes* sink) {
    if (password && !valid_password(*password)) return refused(scan::Status::PasswordRequired, kInvalidPassword);
    const std::string& native_path = path.native();
    if (native_path.find('\0') != std::string::npos) return refused(scan::Status::Inaccessible, kPathContainsNul);

    PasswordCopy password_copy(password);
    std::array<unsigned char, kDiagnosticsCapacity> buffer{};
    quillmere_pdf_result result{};
    quillmere_pdf_measure(native_path.c_str(), password_copy.c_str(), check,
                          const_cast<control::WorkControl*>(&work), sink != nullptr ? page_size : nullptr, sink,
                          &result, buffer.data(), buffer.size());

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

NativeCount count_password_controlled(const std::filesystem::path& path, const control::WorkControl& work,
                                      std::optional<std::string_view> password) {
    return read_pdf(path, work, password, nullptr);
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
    quillmere::pdf::measure_native(path, password, stop, stop_context, page_size, page_size_context, result,
                                   diagnostics, capacity);
}

void quillmere_pdf_count_password(const char* path, const char* password, quillmere_pdf_stop_callback stop,
                                  void* stop_context, quillmere_pdf_result* result, unsigned char* diagnostics,
                                  size_t capacity) {
    quillmere::pdf::measure_native(path, password, stop, stop_context, nullptr, nullptr, result, diagnostics,
                                   capacity);
}

void quillmere_pdf_count(const char* path, quillmere_pdf_stop_callback stop, void* stop_context,
                         quillmere_pdf_result* result, unsigned char* diagnostics, size_t capacity) {
    quillmere::pdf::measure_native(path, nullptr, stop, stop_context, nullptr, nullptr, result, diagnostics,
                                   capacity);
}

}  // extern "C"
