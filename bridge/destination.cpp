/*
 * Splits paths into components as text and uses them for two decisions: whether a path falls under
 * the protected root, and which file a destination names. report_destination joins both: it takes
 * the parent lexically, has the system resolve it, appends the final name and only then applies
 * the protected rule to the result. Failures come back as error values.
 */
#include "bridge/destination.h"

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace quillmere::apple {

namespace fs = std::filesystem;

// The components are views into path, so the caller's text must outlive this object. "./a//b/"
// gives ".", "a" and "b".
Lexical::Lexical(std::string_view path) {
    absolute = !path.empty() && path.front() == '/';
    if (!absolute && !path.empty() && path[0] == '.' && (path.size() == 1 || path[1] == '/'))
        components.push_back(path.substr(0, 1));
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(i, end - i);
        if (!part.empty() && part != ".") components.push_back(part);
        i = end + 1;
    }
}

// "/a" gives "/" and "./a" gives ".", but a bare "a" gives an empty text, which realpath rejects.
std::optional<std::string> Lexical::parent() const {
    if (components.empty()) return std::nullopt;
    std::string out = absolute ? "/" : "";
    for (std::size_t k = 0; k + 1 < components.size(); ++k) {
        if (k > 0) out.push_back('/');
        out.append(components[k]);
    }
    return out;
}

std::optional<std::string_view> Lexical::file_name() const {
    if (components.empty()) return std::nullopt;
    const std::string_view last = components.back();
    if (last == "." || last == "..") return std::nullopt;
    return last;
}

Result<void> reject_protected_destination(std::string_view path, std::string_view protected_root) {
    const Lexical candidate(path);
    const Lexical root(protected_root);
    // A path with fewer components than the root cannot lie below it: "/Volumes" passes under the
    // default root.
    if (candidate.absolute != root.absolute || candidate.components.size() < root.components.size()) return {};
    for (std::size_t k = 0; k < root.components.size(); ++k) {
        if (candidate.components[k] != root.components[k]) return {};
    }
    return err(EngineError::invalid_input(msg::kOutsideProtected));
}

Result<fs::path> canonical_path(const fs::path& path) {
    // Given a null buffer, realpath allocates the result with malloc, so free must release it.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return err(last_os_operation());
    return fs::path(resolved.get());
}

Result<fs::path> report_destination(std::string_view destination, std::string_view protected_root) {
    const Lexical lexical(destination);
    const std::optional<std::string> parent = lexical.parent();
    if (!parent) return err(EngineError::operation(msg::kNewReportDestination));
    QM_TRY(fs::path folder, canonical_path(*parent));
    const std::optional<std::string_view> name = lexical.file_name();
    if (!name) return err(EngineError::operation(msg::kNewReportDestination));
    fs::path joined = folder / fs::path(std::string(*name));
    QM_TRY_VOID(reject_protected_destination(joined.native(), protected_root));
    return joined;
}

}  // namespace quillmere::apple
