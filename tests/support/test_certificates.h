#pragma once

#include <string>

namespace tarvex::testing {

// The server certificates a test authority hands out; all but SelfSigned are signed by it.
enum class ServerCertificate {
    RightName,   // DNS name "localhost"
    WrongName,   // DNS name "wrong.example"
    Expired,     // "localhost", valid until yesterday
    SelfSigned,  // "localhost", signed by its own key
    Address,     // IP address 127.0.0.1 and no DNS name
};

struct CertificateFiles {
    std::string certificate;  // PEM
    std::string key;          // PEM, unencrypted
};

// A test authority and its server certificates, made afresh as PEM files in a folder of
// their own that goes with the object.
class TestAuthority {
  public:
    TestAuthority();
    TestAuthority(const TestAuthority&) = delete;
    TestAuthority& operator=(const TestAuthority&) = delete;
    ~TestAuthority();

    // The authority's certificate, for a trust file.
    const std::string& AuthorityFile() const { return m_authority; }
    CertificateFiles Server(ServerCertificate which) const;
    // A path in the folder for a test's own files.
    std::string PathFor(const std::string& name) const { return m_folder + "/" + name; }

  private:
    std::string m_folder;
    std::string m_authority;
};

}  // namespace tarvex::testing
