#include "host/standard_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "host/exit_status.h"

namespace tarvex::host {

int CloseStandardOutput(int status, std::string_view command) {
    int error = 0;
    std::cout.flush();
    if (std::cout.fail()) error = errno != 0 ? errno : EIO;
    if (std::fflush(stdout) != 0 && error == 0) error = errno;
    if (std::ferror(stdout) != 0 && error == 0) error = EIO;
    // A file system may report a write it deferred only when the file is closed.
    if (::close(STDOUT_FILENO) != 0 && errno != EBADF && error == 0) error = errno;
    if (error == 0) return status;
    std::cerr << command << ": standard output could not be written: " << std::strerror(error)
              << "\n";
    return status == kExitSuccess ? kExitOutput : status;
}

}  // namespace tarvex::host
