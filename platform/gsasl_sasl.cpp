/*
 * Runs the client side of SASL sign-ins through GNU SASL. The service holds one library context,
 * and each successful Start opens a session on it, hands over the credentials and any channel
 * binding data, and returns a client that owns that session. The caller then feeds server
 * challenges to Answer until Complete is true. Clients have to be destroyed before the service,
 * whose destructor releases the context their sessions belong to.
 */
#include "platform/gsasl_sasl.h"

#include <gsasl.h>

#include <openssl/evp.h>

#include <string>

namespace tarvex::platform {
namespace {

// Channel binding data goes to the library in Base64.
std::string ToBase64(std::string_view bytes) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock appends: 32 bytes need 45, and the resize then trims to the 44 it reports.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int size = ::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                 reinterpret_cast<const unsigned char*>(bytes.data()),
                                 static_cast<int>(bytes.size()));
    out.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
    return out;
}

std::string Words(int result) {
    const char* text = ::gsasl_strerror(result);
    // gsasl_strerror returns null for a code it doesn't know, so the number stands in.
    return text ? text : "GNU SASL error " + std::to_string(result);
}

class GsaslClient final : public SaslClient {
  public:
    explicit GsaslClient(Gsasl_session* session) : m_session(session) {}
    ~GsaslClient() override { ::gsasl_finish(m_session); }
    GsaslClient(const GsaslClient&) = delete;
    GsaslClient& operator=(const GsaslClient&) = delete;

    Expected<std::string, std::string> Answer(std::string_view challenge) override {
        std::string input(challenge);
        char* output = nullptr;
        // Challenge and response are both Base64 here, and the library allocates the output, which
        // is copied before it is freed.
        int result = ::gsasl_step64(m_session, input.c_str(), &output);
        std::string response = output ? output : "";
        ::gsasl_free(output);
        // GSASL_OK can still come with a last response to send, so the text is returned either
        // way.
        if (result == GSASL_OK) {
            m_complete = true;
        } else if (result != GSASL_NEEDS_MORE) {
            return Unexpected(Words(result));
        }
        return response;
    }

    bool Complete() const override { return m_complete; }

  private:
    Gsasl_session* m_session;
    bool m_complete = false;
};

}  // namespace

GsaslService::GsaslService() : m_init_result(::gsasl_init(&m_context)) {
    // A null context is what the other methods test for a failed start.
    if (m_init_result != GSASL_OK) m_context = nullptr;
}

GsaslService::~GsaslService() {
    if (m_context) ::gsasl_done(m_context);
}

bool GsaslService::Supports(std::string_view mechanism) {
    std::string name(mechanism);
    return m_context != nullptr && ::gsasl_client_support_p(m_context, name.c_str()) != 0;
}

Expected<std::unique_ptr<SaslClient>, std::string> GsaslService::Start(
    std::string_view mechanism, const SaslCredentials& credentials) {
    if (!m_context) return Unexpected(Words(m_init_result));
    std::string name(mechanism);
    Gsasl_session* session = nullptr;
    int result = ::gsasl_client_start(m_context, name.c_str(), &session);
    if (result != GSASL_OK) return Unexpected(Words(result));
    // The client owns the session from here, so an exception further down still finishes it.
    auto client = std::make_unique<GsaslClient>(session);
    ::gsasl_property_set(session, GSASL_AUTHID, credentials.user.c_str());
    ::gsasl_property_set(session, GSASL_PASSWORD, credentials.password.c_str());
    // With binding data at hand but no -PLUS mechanism chosen, SCRAM tells the server so
    // ("y"), which lets a server that offered -PLUS see a downgrade (RFC 5802 6).
    const ChannelBinding& binding = credentials.binding;
    if (binding.type == ChannelBinding::Type::TlsExporter) {
        ::gsasl_property_set(session, GSASL_CB_TLS_EXPORTER, ToBase64(binding.data).c_str());
    } else if (binding.type == ChannelBinding::Type::TlsUnique) {
        ::gsasl_property_set(session, GSASL_CB_TLS_UNIQUE, ToBase64(binding.data).c_str());
    }
    return std::unique_ptr<SaslClient>(std::move(client));
}

}  // namespace tarvex::platform
