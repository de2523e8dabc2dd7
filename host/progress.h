#pragma once

#include <cstdint>
#include <string>

#include "platform/sockets.h"
#include "platform/tls.h"

namespace tarvex::host {

// Passes every call to the real layer and watches what goes through: the bytes the sockets
// accepted, which is how far a send has got, and the address connected to.
class CountingSocketLayer final : public platform::SocketLayer {
  public:
    explicit CountingSocketLayer(platform::SocketLayer& real) : m_real(real) {}

    int Startup() override { return m_real.Startup(); }
    void Cleanup() override { m_real.Cleanup(); }
    platform::SocketHandle OpenStream(platform::IpAddress::Family family) override {
        return m_real.OpenStream(family);
    }
    std::uint32_t ParseAddress(std::string_view text) override { return m_real.ParseAddress(text); }
    std::vector<platform::IpAddress> LookUp(std::string_view name) override {
        return m_real.LookUp(name);
    }
    int Connect(platform::SocketHandle socket, const platform::IpAddress& address,
                std::uint16_t port) override;
    long Send(platform::SocketHandle socket, std::span<const std::string_view> pieces) override;
    long Receive(platform::SocketHandle socket, std::span<char> buffer) override {
        return m_real.Receive(socket, buffer);
    }
    bool Waiting(platform::SocketHandle socket) override { return m_real.Waiting(socket); }
    void HoldBack(platform::SocketHandle socket, bool hold) override {
        m_real.HoldBack(socket, hold);
    }
    void Close(platform::SocketHandle socket) override { m_real.Close(socket); }
    int LastError() const override { return m_real.LastError(); }
    int WouldBlockError() const override { return m_real.WouldBlockError(); }
    int InProgressError() const override { return m_real.InProgressError(); }
    int ConnectResult(platform::SocketHandle socket) override {
        return m_real.ConnectResult(socket);
    }

    // Counts what a layer above the socket, such as TLS, took for sending.
    void Count(long accepted);

    std::uint64_t Accepted() const { return m_accepted; }
    // The dotted address of the last connect, empty before one.
    const std::string& Address() const { return m_address; }

  private:
    platform::SocketLayer& m_real;
    std::uint64_t m_accepted = 0;
    std::string m_address;
};

// TLS sessions whose sends are counted like the plain socket's: a TLS session writes to the
// socket itself, past the socket layer.
class CountingTlsService final : public platform::TlsService {
  public:
    CountingTlsService(platform::TlsService& real, CountingSocketLayer& sockets)
        : m_real(real), m_sockets(sockets) {}
    platform::TlsOpening Open(platform::SocketHandle socket,
                              const platform::TlsSettings& settings) override;

  private:
    platform::TlsService& m_real;
    CountingSocketLayer& m_sockets;
};

// "1.5 MiB", "812 KiB", "300 B".
std::string FormatBytes(std::uint64_t bytes);

// The progress line for a terminal: accepted bytes of about total. Short of the outcome it
// never claims 100 %, since the total is an estimate and the server has yet to answer.
std::string ProgressText(std::uint64_t accepted, std::uint64_t total);

}  // namespace tarvex::host
