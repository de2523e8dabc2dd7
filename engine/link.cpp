#include "engine/link.h"

namespace tarvex::engine {

class Link::TcpLayer final : public Layer {
  public:
    TcpLayer(platform::SocketLayer& sockets, platform::Socket& socket)
        : m_sockets(sockets), m_socket(socket) {}

    Flow Open() override {
        int error = m_sockets.ConnectResult(m_socket.Handle());
        if (error == m_sockets.InProgressError()) return Flow::WantWrite;
        if (error == 0) return Flow::Done;
        m_failure = SendOutcome::System(Kind::ConnectFailed, error);
        return Flow::Failed;
    }

    Moved Send(std::span<const std::string_view> pieces) override {
        long accepted = m_sockets.Send(m_socket.Handle(), pieces);
        if (accepted >= 0) return {static_cast<std::size_t>(accepted), Flow::Done};
        int error = m_sockets.LastError();
        if (error == m_sockets.WouldBlockError()) return {0, Flow::WantWrite};
        m_failure = SendOutcome::System(Kind::SendFailed, error);
        return {0, Flow::Failed};
    }

    Moved Receive(std::span<char> buffer) override {
        long received = m_sockets.Receive(m_socket.Handle(), buffer);
        if (received > 0) return {static_cast<std::size_t>(received), Flow::Done};
        if (received == 0) return {0, Flow::Closed};
        int error = m_sockets.LastError();
        // Readiness can be reported for data that is gone by the time it is asked for.
        if (error == m_sockets.WouldBlockError()) return {0, Flow::WantRead};
        m_failure = SendOutcome::System(Kind::ReceiveFailed, error);
        return {0, Flow::Failed};
    }

    void Close() override { m_socket.Close(); }
    SendOutcome Failure() const override { return m_failure; }

  private:
    platform::SocketLayer& m_sockets;
    platform::Socket& m_socket;
    SendOutcome m_failure = SendOutcome::Of(Kind::ClosedByServer);
};

namespace {

Flow FlowOf(platform::TlsStatus status) {
    switch (status) {
        case platform::TlsStatus::Done:
            return Flow::Done;
        case platform::TlsStatus::WantRead:
            return Flow::WantRead;
        case platform::TlsStatus::WantWrite:
            return Flow::WantWrite;
        case platform::TlsStatus::Closed:
            return Flow::Closed;
        case platform::TlsStatus::Failed:
            return Flow::Failed;
    }
    return Flow::Failed;
}

}  // namespace

class Link::TlsLayer final : public Layer {
  public:
    explicit TlsLayer(std::unique_ptr<platform::TlsSession> session)
        : m_session(std::move(session)) {}

    Flow Open() override { return FlowOf(m_session->Handshake()); }
    Moved Send(std::span<const std::string_view> pieces) override {
        platform::TlsTransfer moved = m_session->Send(pieces);
        return {moved.bytes, FlowOf(moved.status)};
    }
    Moved Receive(std::span<char> buffer) override {
        platform::TlsTransfer moved = m_session->Receive(buffer);
        return {moved.bytes, FlowOf(moved.status)};
    }
    // One attempt at close_notify: the connection goes right after it either way.
    void Close() override { m_session->Shutdown(); }
    SendOutcome Failure() const override { return SendOutcome::Tls(m_session->Failure()); }
    bool Buffers() const override { return true; }

    const platform::TlsSession& Session() const { return *m_session; }

  private:
    std::unique_ptr<platform::TlsSession> m_session;
};

Link::Link(platform::SocketLayer& sockets, platform::Socket socket)
    : m_sockets(sockets),
      m_socket(std::move(socket)),
      m_tcp(std::make_unique<TcpLayer>(m_sockets, m_socket)) {}

Link::~Link() {
    Close();
}

std::optional<SendOutcome> Link::PushTls(platform::TlsService& service,
                                         const platform::TlsSettings& settings) {
    platform::TlsOpening opening = service.Open(m_socket.Handle(), settings);
    if (auto* failure = std::get_if<platform::TlsFailure>(&opening)) {
        return SendOutcome::Tls(*failure);
    }
    m_tls = std::make_unique<TlsLayer>(
        std::move(std::get<std::unique_ptr<platform::TlsSession>>(opening)));
    return std::nullopt;
}

const platform::TlsSession* Link::Tls() const {
    return m_tls ? &m_tls->Session() : nullptr;
}

// Fetch the layer again after PushTls, since an earlier reference still names the TCP layer and
// would bypass TLS. After Close a reference to the TLS layer dangles.
Layer& Link::Top() {
    if (m_tls) return *m_tls;
    return *m_tcp;
}

bool Link::Waiting() const {
    return m_socket.IsOpen() && m_sockets.Waiting(m_socket.Handle());
}

void Link::HoldBack(bool hold) {
    if (m_socket.IsOpen()) m_sockets.HoldBack(m_socket.Handle(), hold);
}

// TLS goes first because its shutdown still needs the open socket; with the socket gone it is
// skipped. A second call, as from the destructor, finds m_tls null and just repeats the socket's
// Close.
void Link::Close() {
    if (m_tls && m_socket.IsOpen()) m_tls->Close();
    m_tls.reset();
    m_tcp->Close();
}

// The new socket is moved into the same member object, so the TCP layer's reference stays valid
// and the layer need not be rebuilt.
void Link::Reconnect(platform::Socket socket) {
    Close();
    m_socket = std::move(socket);
}

}  // namespace tarvex::engine
