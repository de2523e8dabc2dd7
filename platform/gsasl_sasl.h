#pragma once

#include "platform/sasl.h"

typedef struct Gsasl Gsasl;

namespace tarvex::platform {

// SASL clients from GNU SASL. Nothing is asked of a callback: each client is given its
// identity, password and channel binding before the first step.
class GsaslService final : public SaslService {
  public:
    GsaslService();
    ~GsaslService() override;
    GsaslService(const GsaslService&) = delete;
    GsaslService& operator=(const GsaslService&) = delete;

    bool Supports(std::string_view mechanism) override;
    Expected<std::unique_ptr<SaslClient>, std::string> Start(
        std::string_view mechanism, const SaslCredentials& credentials) override;

  private:
    Gsasl* m_context = nullptr;
    int m_init_result = 0;
};

}  // namespace tarvex::platform
