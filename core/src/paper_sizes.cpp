/*
 * Turns page sizes in points into labels and keeps a map of page counts per label. page labels one
 * page and hands it to add, which merge also uses for each entry of another breakdown; add calls
 * fold when labels must collapse into one entry. The map is the only state, so whether a breakdown
 * is folded is read from the presence of kOtherSizes, not from a flag. The constructor, read_json
 * and from_metrics fill the map without folding, which is why merge calls bound first. reconcile
 * then makes the sum match a declared page total.
 */
#include "paper_sizes.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/checked.h"
#include "base/unicode.h"

namespace quillmere::paper_sizes {

namespace {

using json::Value;

// short_side must not exceed long_side, because label compares them with the sorted sides of the
// page.
struct NamedSize {
    std::string_view label;
    double short_side;
    double long_side;
};

// 72 points to the inch and 25.4 mm to the inch: mm(210) is about 595.28.
constexpr double mm(double millimetres) { return millimetres * 72.0 / 25.4; }

// Tried in this order; sides in points, short side first.
constexpr NamedSize kNamedSizes[] = {
    {"Letter", 612, 792},      {"Legal", 612, 1008},     {"Tabloid", 792, 1224},   {"ANSI C", 1224, 1584},
    {"ANSI D", 1584, 2448},    {"ANSI E", 2448, 3168},   {"ARCH A", 648, 864},     {"ARCH B", 864, 1296},
    {"ARCH C", 1296, 1728},    {"ARCH D", 1728, 2592},   {"ARCH E", 2592, 3456},   {"ARCH E1", 2160, 3024},
    {"A0", mm(841), mm(1189)}, {"A1", mm(594), mm(841)}, {"A2", mm(420), mm(594)}, {"A3", mm(297), mm(420)},
    {"A4", mm(210), mm(297)},  {"A5", mm(148), mm(210)}, {"A6", mm(105), mm(148)},
};

// The labels the bound never folds: the named sizes, kSizeUnavailable and
// kOtherSizes.
constexpr auto kKeptLabels = [] {
    // The two extra slots take the labels that are not sizes; another kept label needs a larger
    // array as well as an assignment.
    std::array<std::string_view, std::size(kNamedSizes) + 2> labels{};
    for (std::size_t i = 0; i < std::size(kNamedSizes); ++i) labels[i] = kNamedSizes[i].label;
    labels[std::size(kNamedSizes)] = kSizeUnavailable;
    labels[std::size(kNamedSizes) + 1] = kOtherSizes;
    return labels;
}();

constexpr std::size_t kMaxLabelBytes = 96;

// The length is in bytes, not characters, so a multiplication sign in UTF-8 uses two of them.
bool label_ok(std::string_view label) {
    return !label.empty() && label.size() <= kMaxLabelBytes && !unicode::has_control(label);
}

Result<PaperSizes, std::string> invalid() { return err(std::string(kInvalidBreakdown)); }

}  // namespace

PaperSizes::PaperSizes(Map counts) : counts_(std::move(counts)) {}

// Fixed notation serves ordinary sizes; outside that range three decimals would lose small values
// or give very long text, so scientific notation is used.
std::string PaperSizes::inches(double points) {
    const double v = points / 72.0;
    char buffer[64];
    if (v >= 0.001 && v < 1e9) {
        // glibc prints the exact binary value rounded to nearest, ties to even.
        std::snprintf(buffer, sizeof buffer, "%.3f", v);
        std::string text(buffer);
        // The text always has a decimal point here, so only zeros after it can go: 720 points give
        // "10.000", then "10.", then "10".
        text.erase(text.find_last_not_of('0') + 1);
        if (!text.empty() && text.back() == '.') text.pop_back();
        return text;
    }
    std::snprintf(buffer, sizeof buffer, "%.3e", v);
    std::string text(buffer);
    const auto e = text.find('e');
    if (e == std::string::npos) return text;  // not finite
    // Reparsing the exponent drops its plus sign and padding: 0.05 points print as "6.944e-04" and
    // become "6.944e-4".
    const long exponent = std::strtol(text.c_str() + e + 1, nullptr, 10);
    return text.substr(0, e) + "e" + std::to_string(exponent);
}

std::string PaperSizes::label(double width, double height) {
    // Comparisons with NaN are false, so NaN lands here too.
    if (!(width > 0) || !(height > 0) || !std::isfinite(width) || !std::isfinite(height))
        return std::string(kSizeUnavailable);
    // Sorting the sides makes orientation irrelevant: 792 by 612 is also "Letter".
    const double s = std::min(width, height);
    const double l = std::max(width, height);
    for (const auto& named : kNamedSizes) {
        // The tolerance absorbs rounded sizes: 595 by 842 is "A4", whose exact sides are about
        // 595.28 and 841.89. Both sides must fit, and the first match in table order wins.
        if (std::fabs(s - named.short_side) <= 1.0 && std::fabs(l - named.long_side) <= 1.0)
            return std::string(named.label);
    }
    return inches(s) + " \u00D7 " + inches(l) + " in";
}

void PaperSizes::page(double width, double height) {
    // One page at a time: the PDF walk visits far fewer than 2^64 pages.
    (void)add(label(width, height), 1);
}

bool PaperSizes::kept(std::string_view label) {
    return std::find(kKeptLabels.begin(), kKeptLabels.end(), label) != kKeptLabels.end();
}

// Looks up the few kept labels and subtracts those present, which avoids testing every entry of a
// large map.
std::size_t PaperSizes::others() const {
    std::size_t held = 0;
    for (std::string_view label : kKeptLabels) held += counts_.count(label);
    return counts_.size() - held;
}

// The size test is implied by the second one and comes first because it is cheap.
bool PaperSizes::full() const { return counts_.size() >= kMaxOtherLabels && others() >= kMaxOtherLabels; }

bool PaperSizes::folded() const { return counts_.find(kOtherSizes) != counts_.end(); }

void PaperSizes::warn(std::vector<std::string>& warnings) const {
    if (folded() && std::find(warnings.begin(), warnings.end(), kOtherSizesFolded) == warnings.end())
        warnings.emplace_back(kOtherSizesFolded);
}

// Example: {"Letter": 2, "5 × 5 in": 3, "Other sizes": 4} with extra 1 becomes {"Letter": 2,
// "Other sizes": 8}.
std::optional<std::string> PaperSizes::fold(std::uint64_t extra) {
    std::uint64_t total = extra;
    for (const auto& [label, count] : counts_) {
        // kOtherSizes is itself a kept label, so it needs this exception for its old count to
        // enter the total that later replaces it.
        if (kept(label) && label != kOtherSizes) continue;
        // The whole sum is done before the map is touched, so an overflow returns with nothing
        // moved.
        if (auto r = checked::add_to(total, count, kTotalOverflow); !r) return std::move(r).error();
    }
    std::erase_if(counts_, [](const auto& entry) { return !kept(entry.first); });
    if (total > 0) counts_.insert_or_assign(std::string(kOtherSizes), total);
    return std::nullopt;
}

std::optional<std::string> PaperSizes::add(std::string_view label, std::uint64_t count) {
    // Returning early keeps a zero count from creating an entry or setting off a fold.
    if (count == 0) return std::nullopt;
    auto it = counts_.find(label);
    if (label == kOtherSizes) return fold(count);
    // Kept labels skip the bound and get their own entry even in a folded breakdown. With 1000
    // other labels held, a new one folds all of them, while one already present just grows.
    if (!kept(label)) {
        const auto other = counts_.find(kOtherSizes);
        // Folded already: the pages go under the fold label.
        if (other != counts_.end() && it == counts_.end()) it = other;
        // The first label past the bound, or a breakdown read as given that
        // holds the fold label beside this one: fold.
        else if (other != counts_.end() || (it == counts_.end() && full())) return fold(count);
    }
    if (it == counts_.end()) {
        counts_.emplace(std::string(label), count);
        return std::nullopt;
    }
    if (auto r = checked::add_to(it->second, count, kTotalOverflow); !r) return std::move(r).error();
    return std::nullopt;
}

std::optional<std::string> PaperSizes::merge(const PaperSizes& other) {
    // A breakdown read as given is bounded first, as if it had been built
    // page by page.
    (void)bound();
    for (const auto& [label, count] : other.counts_)
        if (auto m = add(label, count)) return m;
    return std::nullopt;
}

// A breakdown with exactly kMaxOtherLabels is still within the bound, hence the strict comparison;
// full uses >= because add asks it before inserting one more. The result comes from folded, so a
// fold that overflowed is not reported as done.
bool PaperSizes::bound() {
    if (folded() || others() > kMaxOtherLabels) (void)fold(0);
    return folded();
}

// With {"Letter": 3} and 5 declared, 2 pages go under kSizeUnavailable. With 7 counted and 5
// declared the sizes cannot be right, so the result is only {"Size unavailable": 5}.
void PaperSizes::reconcile(std::uint64_t declared) {
    std::uint64_t total = 0;
    bool overflow = false;
    for (const auto& [label, count] : counts_) {
        if (!checked::add_to(total, count, kTotalOverflow)) {
            overflow = true;
            break;
        }
    }
    // A sum that overflows 64 bits is larger than any declared value, so both cases are handled
    // alike.
    if (overflow || total > declared) {
        counts_.clear();
        if (declared > 0) counts_.emplace(std::string(kSizeUnavailable), declared);
        return;
    }
    // The unavailable entry holds at most `total`, so this cannot overflow.
    if (total < declared) counts_[std::string(kSizeUnavailable)] += declared - total;
}

// Absent or null sizes are accepted and the declared pages become unavailable ones. When sizes are
// present, pdfPages must be too and must equal their sum, so even an empty object needs a declared
// 0.
Result<PaperSizes, std::string> PaperSizes::from_metrics(const json::Value& metrics) {
    const Value* sizes = metrics.get("paperSizes");
    const Value* pdf_pages = metrics.get("pdfPages");
    // A pdfPages value that as_u64 cannot give as a number is treated like a missing one.
    const auto declared_value = pdf_pages ? pdf_pages->as_u64() : std::nullopt;
    const bool has_declared = declared_value.has_value();
    const std::uint64_t declared = declared_value.value_or(0);
    PaperSizes out;
    if (!sizes || sizes->is_null()) {
        if (declared > 0) out.counts_.emplace(std::string(kSizeUnavailable), declared);
        return out;
    }
    const auto* object = sizes->as_object();
    if (!object) return invalid();
    std::uint64_t total = 0;
    for (const auto& [label, value] : *object) {
        const auto count = value.as_u64();
        // Zero counts are refused, since add never stores one.
        if (!label_ok(label) || !count || *count == 0) return invalid();
        if (!checked::add_to(total, *count, kTotalOverflow)) return invalid();
        out.counts_.emplace(label, *count);
    }
    if (!has_declared || declared != total) return invalid();
    return out;
}

std::uint64_t PaperSizes::count(std::string_view label) const {
    auto it = counts_.find(label);
    return it == counts_.end() ? 0 : it->second;
}

std::string PaperSizes::to_json_text() const { return json::to_text(*this); }
json::Value PaperSizes::to_json_value() const { return json::to_value(*this); }
json::ReadResult<PaperSizes> PaperSizes::from_json_text(std::string_view text) { return json::from_text<PaperSizes>(text); }
json::ReadResult<PaperSizes> PaperSizes::from_json_value(const json::Value& value) {
    return json::from_value<PaperSizes>(value);
}

// Accepts zero counts and any label text; the stricter checks are in from_metrics. Earlier
// contents of out are dropped before the first member is read.
json::Outcome PaperSizes::read_json(json::Reader in, PaperSizes& out) {
    out.counts_.clear();
    return in.read_members([&](const json::Member& m) -> json::Outcome {
        std::uint64_t count = 0;
        QM_TRY_VOID(json::read(m.value(), count));
        out.counts_.insert_or_assign(std::string(m.key()), count);
        return {};
    });
}

void PaperSizes::write_json(json::Writer& w) const { json::write(w, counts_); }

}  // namespace quillmere::paper_sizes
