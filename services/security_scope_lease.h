// A shared, immutable lease over user-granted locations: access starts when
// it is made and stops when its last holder lets it go.
//
//   Lease lease = SecurityScopeLease::make(host.scope, {source, folder});
//   lease->urls();          // the locations whose access started, in order
//   lease.reset();          // the last holder: access stops for each of them
//
// A location whose access cannot be started is dropped silently, so a lease
// never fails and may hold fewer locations than it was given. Each lease
// stops exactly what it started; leases over the same location are
// independent. Leases carry no mutable state and may cross threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/security_scope.h"

namespace quillmere::production {

class SecurityScopeLease;
using Lease = std::shared_ptr<const SecurityScopeLease>;

class SecurityScopeLease {
public:
    static Lease make(std::shared_ptr<const platform::SecurityScope> scope, const std::vector<std::string>& urls);
    ~SecurityScopeLease();
    SecurityScopeLease(const SecurityScopeLease&) = delete;
    SecurityScopeLease& operator=(const SecurityScopeLease&) = delete;

    const std::vector<std::string>& urls() const { return urls_; }

private:
    SecurityScopeLease(std::shared_ptr<const platform::SecurityScope> scope, std::vector<std::string> urls)
        : scope_(std::move(scope)), urls_(std::move(urls)) {}
    std::shared_ptr<const platform::SecurityScope> scope_;
    std::vector<std::string> urls_;
};

}  // namespace quillmere::production
