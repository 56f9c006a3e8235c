/*
 * Lays out a temporary home folder with exact modes and fills it with the files, journals and
 * controls that a test hands to the services. OfficeTree builds its chain of folders once in the
 * constructor, and its other methods place folders and files by full path, throwing when the
 * system refuses. LockHolder gives a test a second process that owns a file lock, driven through
 * two pipes. The free functions read results back: folder listings, file contents, digests and
 * shell output.
 */
#include "support/office_tree.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "base/sha256.h"
#include "services/office_admission.h"

namespace quillmere::testing {

namespace {

void makeFolder(const std::string& path, mode_t mode) {
    // mkdir makes one level, so parents have to come first. An existing folder is accepted, and
    // its mode is then reset by the chmod below, which also undoes whatever the umask took away.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throw std::runtime_error("mkdir " + path);
    if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("chmod " + path);
}

}  // namespace

OfficeTree::OfficeTree() {
    home_ = dir_.path().string();
    makeFolder(home_ + "/.local", 0755);
    base_ = home_ + "/.local/share";
    makeFolder(base_, 0755);
    installation_ = base_ + "/" + std::string(production::kShippingIdentifier);
    makeFolder(installation_, 0700);
    root_ = installation_ + "/" + std::string(production::kRecoveryRootName);
    makeFolder(root_, 0700);
}

std::string OfficeTree::folder(const std::string& path, mode_t mode) const {
    makeFolder(path, mode);
    return path;
}

std::string OfficeTree::scratch(std::string_view name) const { return folder(root_ + "/" + std::string(name)); }

std::string OfficeTree::file(const std::string& path, std::string_view bytes, mode_t mode) const {
    ::unlink(path.c_str());
    // The old name was unlinked first, so O_EXCL creates a fresh file and an existing hard link or
    // symbolic link is replaced, not written through. The requested mode is set with fchmod after
    // the bytes, since the umask could narrow a mode passed here.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("create " + path);
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may take fewer bytes than offered, so the loop goes on from `done`.
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) throw std::runtime_error("write " + path);
        done += static_cast<std::size_t>(n);
    }
    ::fchmod(fd, mode);
    ::close(fd);
    return path;
}

std::string OfficeTree::inputCopy(const std::string& scratch, std::string_view extension, std::string_view bytes,
                                  std::string_view id, mode_t mode) const {
    return file(scratch + "/Quillmere-" + std::string(id) + "." + std::string(extension), bytes, mode);
}

// at() throws std::out_of_range for an index past the known identifiers.
std::string OfficeTree::otherRoot(std::size_t index) const {
    const std::string parent = folder(base_ + "/" + std::string(production::kInstallationIdentifiers.at(index)));
    return folder(parent + "/" + std::string(production::kRecoveryRootName));
}

production::NativeOfficeControl runningControl() {
    return [] { return production::NativeOfficeControlState::running(3'600'000); };
}

production::NativeOfficeControl CountingControl::control(int polls, production::NativeOfficeControlState stop) const {
    // The lambda holds its own shared_ptr, so copies of the control count together and may outlive
    // this struct.
    auto counter = calls;
    return [counter, polls, stop] {
        // Counted before comparing: with polls = 2, calls 1 and 2 answer running, and call 3 and
        // later ones answer `stop`.
        const int n = ++*counter;
        if (n <= polls) return production::NativeOfficeControlState::running(3'600'000);
        return stop;
    };
}

LockHolder::LockHolder(const std::string& path) {
    int release[2], held[2];
    if (::pipe(release) != 0 || ::pipe(held) != 0) throw std::runtime_error("pipe");
    child_ = ::fork();
    if (child_ < 0) throw std::runtime_error("fork");
    if (child_ == 0) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
        // The child reports the outcome over `held` once flock has returned, then blocks on
        // `release` with the lock still in its hands.
        char c = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'x' : '!';
        (void)!::write(held[1], &c, 1);
        (void)!::read(release[0], &c, 1);
        ::_exit(0);
    }
    ::close(release[0]);
    ::close(held[1]);
    release_ = release[1];
    char c = '!';
    // Blocks until the child has reported, so a constructed holder means the lock is taken. A
    // closed pipe or '!' counts as failure.
    const bool locked = ::read(held[0], &c, 1) == 1 && c == 'x';
    ::close(held[0]);
    if (!locked) throw std::runtime_error("the child could not take the lock");
}

LockHolder::~LockHolder() { release(); }

void LockHolder::release() {
    // Makes a second call, or the destructor after an explicit release, do nothing.
    if (child_ <= 0) return;
    (void)!::write(release_, "g", 1);
    ::close(release_);
    // Waiting for the child to end means its lock is gone when release() returns.
    int status = 0;
    ::waitpid(child_, &status, 0);
    child_ = -1;
}

production::NativeOfficeJournalContent wordJournal(const std::string& scratch, std::string_view requestId,
                                                 std::int32_t ownerPID, std::string_view stage) {
    production::NativeOfficeJournalContent c;
    c.application = production::NativeOfficeApplication::word;
    c.requestId = std::string(requestId);
    c.stage = std::string(stage);
    c.inputCopy = scratch + "/Quillmere-" + std::string(requestId) + ".docx";
    c.ownerPID = ownerPID;
    production::NativeOfficeInputProof proof;
    proof.inode = 1;
    proof.mode = 0600;
    proof.links = 1;
    proof.sha256 = std::string(64, 'a');
    c.inputProof = proof;
    for (const auto& p : production::OfficeAE::safetyPreferences(c.application)) {
        c.preferences.push_back({p.property, p.target, p.target});
    }
    c.wordProcess = production::NativeWordProcessRecord{99, "41d954fc40000000"};
    return c;
}

std::string sha256Of(std::string_view bytes) { return production::sha256Text(sha256::digest(bytes)); }

std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code, a folder that cannot be opened yields an empty list instead of an
    // exception. Directory order is unspecified, hence the sort.
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

CommandResult runCommand(const std::string& command) {
    CommandResult out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.out.append(buf, n);
    // The output is drained to its end first, so a command with much output cannot block on a full
    // pipe. A command ended by a signal reports -1, as does a failed popen.
    const int status = ::pclose(pipe);
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

std::string shellQuote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        // A single quote cannot stand inside single quotes, so the text is closed, an escaped
        // quote added and the text reopened: it's becomes 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

}  // namespace quillmere::testing
