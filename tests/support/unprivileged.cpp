#include "support/unprivileged.h"

#include <sys/wait.h>
#include <unistd.h>

namespace quillmere::testing {

int as_nobody(const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 91;
}

}  // namespace quillmere::testing
