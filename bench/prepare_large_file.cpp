// One whole preparation of a large file as an attachment, as a script would run it: reads the
// file, builds its part, writes the part out (to /dev/null unless told otherwise) and reports
// the time it took and the process's peak resident memory.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "content/prepare.h"
#include "platform/platform.h"

namespace {

long PeakKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: prepare_large_file FILE [OUT]\n";
        return 2;
    }
    std::string out_path = argc > 2 ? argv[2] : "/dev/null";
    auto start = std::chrono::steady_clock::now();
    tarvex::content::PreparedMessage prepared =
        tarvex::content::PrepareMessage("", argv[1], true, tarvex::platform::LinuxPlatform());
    auto prepared_at = std::chrono::steady_clock::now();
    if (prepared.file_parts.size() != 2) {
        std::cerr << "no part was prepared\n";
        return 1;
    }
    std::FILE* out = std::fopen(out_path.c_str(), "wb");
    if (out == nullptr) return 1;
    std::fwrite(prepared.file_parts[1].Bytes().data(), 1, prepared.file_parts[1].Bytes().size(),
                out);
    std::fclose(out);
    auto written_at = std::chrono::steady_clock::now();
    std::chrono::duration<double> prepare = prepared_at - start, total = written_at - start;
    std::printf("prepare_s=%.3f total_s=%.3f part_bytes=%zu peak_kib=%ld\n", prepare.count(),
                total.count(), prepared.file_parts[1].Bytes().size(), PeakKiB());
    return 0;
}
