#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::platform {

// A socket handle; only a positive value names a socket.
using SocketHandle = int;
inline constexpr SocketHandle kNoSocket = 0;

// inet_addr's "not a dotted address" value; 255.255.255.255 reads as the same.
inline constexpr std::uint32_t kNoAddress = 0xFFFFFFFFu;

// An IPv4 or IPv6 address, its bytes in network order (an IPv4 address uses the first four).
struct IpAddress {
    enum class Family : std::uint8_t { V4, V6 };
    Family family = Family::V4;
    std::array<std::uint8_t, 16> bytes{};

    static IpAddress FromV4(std::uint32_t network_order) {
        IpAddress address;
        std::memcpy(address.bytes.data(), &network_order, 4);
        return address;
    }
    bool operator==(const IpAddress&) const = default;
};

// The address as text: dotted for IPv4, RFC 5952 form for IPv6.
std::string AddressText(const IpAddress& address);

// The TCP operations the engine calls. Every failing call leaves its error number for
// last_error(), read right after the call.
class SocketLayer {
  public:
    virtual ~SocketLayer() = default;

    // 0 when the layer is ready, otherwise the refusal's error number.
    virtual int Startup() = 0;
    virtual void Cleanup() = 0;

    // A new non-blocking stream socket of the family, or -1.
    virtual SocketHandle OpenStream(IpAddress::Family family) = 0;
    // Dotted address in network byte order, or kNoAddress.
    virtual std::uint32_t ParseAddress(std::string_view text) = 0;
    // Every address of the name, IPv4 and IPv6, in the order the resolver gives them (RFC
    // 6724); an IPv6 literal gives itself. Empty when the name has none.
    virtual std::vector<IpAddress> LookUp(std::string_view name) = 0;
    // Begins connecting to the address's port: 0 once connected, -1 on failure, and -1 with
    // InProgressError() while the connect goes on; the socket then becomes writable when it
    // is over, and ConnectResult tells how it went.
    virtual int Connect(SocketHandle socket, const IpAddress& address, std::uint16_t port) = 0;
    // How the connect begun on the socket has ended, without waiting: 0 connected, its error
    // number, or InProgressError() while it goes on.
    virtual int ConnectResult(SocketHandle socket) = 0;
    // Offers all pieces, in order, in one call. Bytes accepted, or -1.
    virtual long Send(SocketHandle socket, std::span<const std::string_view> pieces) = 0;
    // Bytes received; 0 when the peer has closed; -1 on failure.
    virtual long Receive(SocketHandle socket, std::span<char> buffer) = 0;
    // Whether bytes wait to be received, found without taking them and without waiting.
    virtual bool Waiting(SocketHandle socket) = 0;
    // While held, what is sent collects in the socket and leaves together on release: the many
    // small pieces of one message would otherwise each become a packet of their own.
    virtual void HoldBack(SocketHandle socket, bool hold) = 0;
    virtual void Close(SocketHandle socket) = 0;

    virtual int LastError() const = 0;
    // The error number of a send that would have blocked.
    virtual int WouldBlockError() const = 0;
    // The error number of a connect still under way.
    virtual int InProgressError() const = 0;
};

// Owns one socket of a layer and closes it when it goes.
class Socket {
  public:
    Socket() = default;
    Socket(SocketLayer& layer, SocketHandle handle) : m_layer(&layer), m_handle(handle) {}
    Socket(Socket&& other) noexcept : m_layer(other.m_layer), m_handle(other.Release()) {}
    Socket& operator=(Socket&& other) noexcept {
        if (this != &other) {
            Close();
            m_layer = other.m_layer;
            m_handle = other.Release();
        }
        return *this;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { Close(); }

    bool IsOpen() const { return m_handle > 0; }
    SocketHandle Handle() const { return m_handle; }

    void Close() {
        if (m_handle > 0 && m_layer) m_layer->Close(m_handle);
        m_handle = kNoSocket;
    }

  private:
    SocketHandle Release() {
        SocketHandle handle = m_handle;
        m_handle = kNoSocket;
        return handle;
    }

    SocketLayer* m_layer = nullptr;
    SocketHandle m_handle = kNoSocket;
};

}  // namespace tarvex::platform
