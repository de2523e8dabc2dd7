#include "host/progress.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace tarvex::host {

long CountingSocketLayer::Send(platform::SocketHandle socket,
                               std::span<const std::string_view> pieces) {
    long accepted = m_real.Send(socket, pieces);
    if (accepted > 0) m_accepted += static_cast<std::uint64_t>(accepted);
    return accepted;
}

std::string FormatBytes(std::uint64_t bytes) {
    static constexpr std::array<const char*, 4> kUnits = {"B", "KiB", "MiB", "GiB"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < kUnits.size()) {
        value /= 1024;
        ++unit;
    }
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), value < 10 ? "%.1f %s" : "%.0f %s", value,
                  kUnits[unit]);
    return text.data();
}

std::string ProgressText(std::uint64_t accepted, std::uint64_t total) {
    total = std::max<std::uint64_t>(total, 1);
    std::uint64_t percent = std::min<std::uint64_t>(accepted * 100 / total, 99);
    return "sending: " + std::to_string(percent) + " % (" + FormatBytes(accepted) + " of about " +
           FormatBytes(total) + ")";
}

}  // namespace tarvex::host
