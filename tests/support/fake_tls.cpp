/*
 * Opens fake TLS sessions that pass plain bytes to the service's socket layer and take handshake
 * results and failures from the service's script fields. Sessions of one service share those
 * fields and the counters, so a handshake step used up or a flood byte given by one session is
 * gone for the next. Each session keeps its own established, failed and shut-down flags; once
 * failed, it refuses further handshakes, transfers and shutdowns.
 */
#include "support/fake_tls.h"

#include <memory>

namespace tarvex::testing {

using platform::TlsStatus;
using platform::TlsTransfer;

class FakeTlsSession final : public platform::TlsSession {
  public:
    FakeTlsSession(FakeTlsService& service, platform::SocketHandle socket,
                   platform::TlsSettings settings)
        : m_service(service), m_socket(socket), m_settings(std::move(settings)) {
        ++m_service.live_sessions;
    }
    FakeTlsSession(const FakeTlsSession&) = delete;
    FakeTlsSession& operator=(const FakeTlsSession&) = delete;
    ~FakeTlsSession() override {
        --m_service.live_sessions;
        // A session dropped without an explicit Shutdown still counts its close notify here; if
        // the owner already called it, m_shut_down prevents a second count.
        Shutdown();
    }

    TlsStatus Shutdown() override {
        // Only a session that finished its handshake and has not failed since may send a close
        // notify. Repeated calls still give Done.
        if (m_failed || !m_established) return TlsStatus::Failed;
        if (!m_shut_down) ++m_service.close_notifies;
        m_shut_down = true;
        return TlsStatus::Done;
    }

    TlsStatus Handshake() override {
        ++m_service.handshake_calls;
        if (m_failed) return TlsStatus::Failed;
        TlsStatus step = TlsStatus::Done;
        // With the steps WantRead, Done, the first call returns WantRead and leaves the session
        // unestablished; the second establishes it.
        if (!m_service.handshake_steps.empty()) {
            step = m_service.handshake_steps.front();
            m_service.handshake_steps.pop_front();
        }
        if (step == TlsStatus::Done) m_established = true;
        // A scripted Closed also comes back as Failed, and the failure is copied now, so later
        // changes to the script do not alter what Failure() gives.
        if (step == TlsStatus::Failed || step == TlsStatus::Closed) {
            m_failed = true;
            m_failure = m_service.handshake_failure;
            return TlsStatus::Failed;
        }
        return step;
    }

    TlsTransfer Send(std::span<const std::string_view> pieces) override {
        if (TlsStatus refusal = Refusal(); refusal != TlsStatus::Done) return {0, refusal};
        long sent = m_service.m_sockets.Send(m_socket, pieces);
        return Moved(sent, TlsStatus::WantWrite);
    }

    TlsTransfer Receive(std::span<char> buffer) override {
        if (TlsStatus refusal = Refusal(); refusal != TlsStatus::Done) return {0, refusal};
        // While flood is set the socket is not read at all, even after the limit is reached.
        if (!m_service.flood.empty()) return Flood(buffer);
        long received = m_service.m_sockets.Receive(m_socket, buffer);
        // Zero must be caught before Moved, which takes it as a success that transferred nothing,
        // as suits Send.
        if (received == 0) return {0, TlsStatus::Closed};
        return Moved(received, TlsStatus::WantRead);
    }

    std::string Protocol() const override { return m_service.protocol; }
    platform::ChannelBinding Binding() const override { return m_service.binding; }
    std::string Cipher() const override { return m_service.cipher; }
    platform::TlsVerification Verification() const override {
        if (m_service.verification) return *m_service.verification;
        if (!m_settings.verify) return {false, std::string(platform::kVerificationOff)};
        return {true, m_settings.server_name};
    }
    platform::TlsFailure Failure() const override { return m_failure; }
    std::string_view FirstBytesReceived() const override { return m_service.first_bytes; }

  private:
    TlsTransfer Flood(std::span<char> buffer) {
        FakeTlsService& service = m_service;
        std::size_t given = 0;
        // The position runs on across calls through service.flooded. With flood_start "ab" and
        // flood "xyz", positions 0 and 1 give "ab", position 2 gives (2 - 2) % 3 = 0, so "x", and
        // position 5 wraps to "x" again.
        while (given < buffer.size() && service.flooded < service.flood_limit) {
            const std::string& text =
                service.flooded < service.flood_start.size() ? service.flood_start : service.flood;
            std::size_t at = service.flooded < service.flood_start.size()
                                 ? service.flooded
                                 : (service.flooded - service.flood_start.size()) % text.size();
            buffer[given++] = text[at];
            ++service.flooded;
        }
        // Reached when the limit is used up or the buffer is empty; the session then looks idle,
        // not closed.
        if (given == 0) return {0, TlsStatus::WantRead};
        return {given, TlsStatus::Done};
    }

    TlsStatus Refusal() {
        if (m_failed) return TlsStatus::Failed;
        // The reason stays set in the service, so other sessions fail on their next transfer too.
        if (m_service.transfer_failure) {
            m_failed = true;
            m_failure = {platform::TlsFailureKind::Transfer, {}, *m_service.transfer_failure};
            return TlsStatus::Failed;
        }
        return TlsStatus::Done;
    }

    TlsTransfer Moved(long count, TlsStatus would_block) {
        if (count > 0) return {static_cast<std::size_t>(count), TlsStatus::Done};
        if (count == 0) return {0, TlsStatus::Done};
        // Would-block leaves the session usable and returns the direction the caller passed in;
        // any other error fails it for good.
        if (m_service.m_sockets.LastError() == m_service.m_sockets.WouldBlockError()) {
            return {0, would_block};
        }
        m_failed = true;
        m_failure = {platform::TlsFailureKind::Transfer,
                     {},
                     "error " + std::to_string(m_service.m_sockets.LastError())};
        return {0, TlsStatus::Failed};
    }

    FakeTlsService& m_service;
    platform::SocketHandle m_socket;
    platform::TlsSettings m_settings;
    bool m_established = false;
    bool m_failed = false;
    bool m_shut_down = false;
    platform::TlsFailure m_failure;
};

platform::TlsOpening FakeTlsService::Open(platform::SocketHandle socket,
                                          const platform::TlsSettings& settings) {
    // Recorded before the failure check, so refused openings are listed too, and one index in both
    // lists belongs to one call.
    opened.push_back(settings);
    sockets.push_back(socket);
    if (open_failure) return *open_failure;
    return std::unique_ptr<platform::TlsSession>(
        std::make_unique<FakeTlsSession>(*this, socket, settings));
}

}  // namespace tarvex::testing
