/*
 * Counts how many bytes a send has handed over and turns that count into a progress line. Plain
 * sends go through CountingSocketLayer::Send, which adds what the real socket accepted; TLS sends
 * go through a wrapper that CountingTlsService::Open puts around the real session and that reports
 * to the same counter. ProgressText then sets the count against an estimated total, with both
 * sizes written by FormatBytes.
 */
#include "host/progress.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <memory>
#include <variant>

namespace tarvex::host {

int CountingSocketLayer::Connect(platform::SocketHandle socket, const platform::IpAddress& address,
                                 std::uint16_t port) {
    // Noted before the attempt, so the address is known even when the connect fails.
    m_address = platform::AddressText(address);
    return m_real.Connect(socket, address, port);
}

long CountingSocketLayer::Send(platform::SocketHandle socket,
                               std::span<const std::string_view> pieces) {
    long accepted = m_real.Send(socket, pieces);
    Count(accepted);
    return accepted;
}

void CountingSocketLayer::Count(long accepted) {
    // Zero and error results add nothing; without the test, a -1 cast to unsigned would wreck the
    // total.
    if (accepted > 0) m_accepted += static_cast<std::uint64_t>(accepted);
}

namespace {

class CountingTlsSession final : public platform::TlsSession {
  public:
    CountingTlsSession(std::unique_ptr<platform::TlsSession> real, CountingSocketLayer& sockets)
        : m_real(std::move(real)), m_sockets(sockets) {}

    platform::TlsStatus Handshake() override { return m_real->Handshake(); }
    platform::TlsTransfer Send(std::span<const std::string_view> pieces) override {
        platform::TlsTransfer moved = m_real->Send(pieces);
        // Bytes count only when the status is Done; in the other cases Count gets -1 and ignores
        // it.
        m_sockets.Count(moved.status == platform::TlsStatus::Done ? static_cast<long>(moved.bytes)
                                                                  : -1);
        return moved;
    }
    platform::TlsTransfer Receive(std::span<char> buffer) override {
        return m_real->Receive(buffer);
    }
    platform::TlsStatus Shutdown() override { return m_real->Shutdown(); }
    std::string Protocol() const override { return m_real->Protocol(); }
    std::string Cipher() const override { return m_real->Cipher(); }
    platform::TlsVerification Verification() const override { return m_real->Verification(); }
    platform::ChannelBinding Binding() const override { return m_real->Binding(); }
    platform::TlsFailure Failure() const override { return m_real->Failure(); }
    std::string_view FirstBytesReceived() const override { return m_real->FirstBytesReceived(); }

  private:
    std::unique_ptr<platform::TlsSession> m_real;
    CountingSocketLayer& m_sockets;
};

}  // namespace

platform::TlsOpening CountingTlsService::Open(platform::SocketHandle socket,
                                              const platform::TlsSettings& settings) {
    platform::TlsOpening opening = m_real.Open(socket, settings);
    if (auto* session = std::get_if<std::unique_ptr<platform::TlsSession>>(&opening)) {
        // The wrapper owns the real session but only refers to the counter, which must outlive it.
        // An opening without a session is returned as it came.
        return std::unique_ptr<platform::TlsSession>(
            std::make_unique<CountingTlsSession>(std::move(*session), m_sockets));
    }
    return opening;
}

std::string FormatBytes(std::uint64_t bytes) {
    static constexpr std::array<const char*, 4> kUnits = {"B", "KiB", "MiB", "GiB"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    // Stops at the last unit, so huge sizes stay in GiB. 1572864 bytes become 1536 KiB, then 1.5
    // MiB.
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
    // Keeps the division below from dividing by zero when the total is 0.
    total = std::max<std::uint64_t>(total, 1);
    // 512 of 2048 bytes give 25 %; 1500 of 1000, where the estimate was too low, would give 150
    // and show 99.
    std::uint64_t percent = std::min<std::uint64_t>(accepted * 100 / total, 99);
    return "sending: " + std::to_string(percent) + " % (" + FormatBytes(accepted) + " of about " +
           FormatBytes(total) + ")";
}

}  // namespace tarvex::host
