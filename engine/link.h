#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "engine/failures.h"
#include "platform/sockets.h"
#include "platform/tls.h"

namespace tarvex::engine {

// Where a step of a layer left it.
enum class Flow {
    Done,       // brought up, or bytes moved
    WantRead,   // again once the socket is readable
    WantWrite,  // again once the socket can take data
    Closed,     // the peer ended the stream
    Failed,     // the layer is unusable; its Failure() tells why
};

struct Moved {
    std::size_t bytes = 0;  // nonzero only with Done
    Flow flow = Flow::Done;
};

// One layer of a connection. Each offers the same small interface and knows only its own
// part: the TCP layer the socket, the TLS layer its session over that socket.
class Layer {
  public:
    virtual ~Layer() = default;
    // One step of bringing the layer up: Done once it carries bytes.
    virtual Flow Open() = 0;
    virtual Moved Send(std::span<const std::string_view> pieces) = 0;
    virtual Moved Receive(std::span<char> buffer) = 0;
    // Ends the layer's part of the connection, without waiting for the peer.
    virtual void Close() = 0;
    // Why the last step gave Failed.
    virtual SendOutcome Failure() const = 0;
    // Whether bytes can wait inside this layer with the socket empty, as decrypted bytes wait
    // in a TLS session, which also takes one record per call: such a layer is received from
    // until it wants more from the socket, and offered more until the socket is full.
    virtual bool Buffers() const { return false; }
};

// The connection of one send as a stack of layers: TCP at the bottom, TLS pushed onto it when
// the dialogue asks for it. The dialogue sends and receives through the top layer alone and
// never calls TLS itself.
class Link {
  public:
    Link(platform::SocketLayer& sockets, platform::Socket socket);
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    ~Link();

    // Pushes a TLS layer onto the live connection; nothing is read or written until its Open.
    // Why no session could be made, or nothing.
    std::optional<SendOutcome> PushTls(platform::TlsService& service,
                                       const platform::TlsSettings& settings);
    bool Encrypted() const { return m_tls != nullptr; }
    // The TLS session once pushed, for what its handshake found.
    const platform::TlsSession* Tls() const;

    Layer& Top();
    platform::SocketHandle Handle() const { return m_socket.Handle(); }
    bool IsOpen() const { return m_socket.IsOpen(); }
    // Whether bytes wait in the socket below every layer.
    bool Waiting() const;
    // Holds the socket's small writes back until released (see SocketLayer::HoldBack).
    void HoldBack(bool hold);
    // Closes every layer, the top one first.
    void Close();
    // Takes the socket of a connect to another address in place of the closed one; no layer
    // has been pushed onto a connection that is still being made.
    void Reconnect(platform::Socket socket);

  private:
    class TcpLayer;
    class TlsLayer;

    platform::SocketLayer& m_sockets;
    platform::Socket m_socket;
    std::unique_ptr<TcpLayer> m_tcp;
    std::unique_ptr<TlsLayer> m_tls;
};

}  // namespace tarvex::engine
