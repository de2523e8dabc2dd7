#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/secrets.h"

namespace tarvex::platform {
namespace {

// In a child of its own, since what it sets lasts for the life of the process.
TEST(KeepSecretsOutOfCoreDumps, LeavesNoCoreAndNoDumpableProcess) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit some{1 << 20, RLIM_INFINITY};
        ::setrlimit(RLIMIT_CORE, &some);
        ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
        bool took = KeepSecretsOutOfCoreDumps();
        rlimit core{};
        ::getrlimit(RLIMIT_CORE, &core);
        int failed = (took ? 0 : 1) | (core.rlim_cur == 0 ? 0 : 2) | (core.rlim_max == 0 ? 0 : 4) |
                     (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 ? 0 : 8);
        ::_exit(failed);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: refused, 2 and 4: a core limit, 8: dumpable";
}

TEST(WipeSecret, OverwritesTheWholeBufferAndEmptiesTheText) {
    std::string secret(100, 'p');
    secret.resize(10);  // the bytes past the end are still in the buffer
    const char* buffer = secret.data();
    std::size_t room = secret.capacity();
    WipeSecret(secret);
    EXPECT_TRUE(secret.empty());
    EXPECT_EQ(secret.data(), buffer) << "wiped in place";
    EXPECT_EQ(std::string(buffer, room), std::string(room, '\0'));
}

}  // namespace
}  // namespace tarvex::platform
