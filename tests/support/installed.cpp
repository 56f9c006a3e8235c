/*
 * Turns shell and file-access probes into gtest assertion results, so that a failed probe names
 * the package to install. The command and module probes run through std::system and take exit
 * status 0 as success, while the file probe asks access() directly. The failure text comes from
 * missing() in each case.
 */
#include "support/installed.h"

#include <cstdlib>

#include <unistd.h>

namespace quillmere::testing {
namespace {

::testing::AssertionResult missing(const std::string& what, const std::string& package) {
    return ::testing::AssertionFailure() << what << " is not installed: scripts/packages.txt installs it with package "
                                         << package << " (sh scripts/install-deps.sh)";
}

}  // namespace

::testing::AssertionResult installed(const std::string& command, const std::string& package) {
    if (std::system(("command -v '" + command + "' >/dev/null 2>&1").c_str()) == 0) return ::testing::AssertionSuccess();
    return missing(command, package);
}

::testing::AssertionResult python_module(const std::string& module, const std::string& package) {
    // The interpreter is probed first, so a missing python3 is reported under its own package and
    // not as a missing module.
    if (auto python = installed(kPython, "python3"); !python) return python;
    if (std::system((std::string(kPython) + " -c 'import " + module + "' >/dev/null 2>&1").c_str()) == 0) {
        return ::testing::AssertionSuccess();
    }
    return missing("The python3 module " + module, package);
}

::testing::AssertionResult data_file(const std::filesystem::path& path, const std::string& package) {
    if (::access(path.c_str(), R_OK) == 0) return ::testing::AssertionSuccess();
    return missing(path.string(), package);
}

}  // namespace quillmere::testing
