#pragma once

#include "fuzz/memory_files.h"
#include "platform/platform.h"
#include "support/fake_platform.h"

namespace tarvex::fuzz {

// The fake platform with files in memory: fake sockets, a loop that delivers only what the
// target says, and two files a fuzzed file list can name.
struct FuzzPlatform {
    FuzzPlatform() {
        files.files["/fuzz/a.txt"] = "attached text\r\n";
        files.files["/fuzz/b.png"] = std::string("\x89PNG\r\n\x1a\n\0\0", 10);
    }
    testing::FakePlatform fakes;
    MemoryFiles files;
    platform::Platform set{
        fakes.fake_sockets, fakes.fake_loop, fakes.connection, fakes.os,       files,
        fakes.clock,        fakes.guids,     fakes.real_mime,  fakes.identity, fakes.fake_tls,
        fakes.real_hmac,    fakes.real_idna, fakes.fake_sasl};
};

}  // namespace tarvex::fuzz
