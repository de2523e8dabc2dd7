/*
 * Makes a certificate authority and a set of server certificates with OpenSSL and keeps them as
 * PEM files in a temporary folder. The TestAuthority constructor does all the work: it creates the
 * folder, then the authority, then a certificate and key file for each plan, with one server key
 * shared by them all. MakeCertificate fills in and signs each certificate, and Server only
 * rebuilds the paths from the names used for writing. Checked steps that fail throw through
 * Require.
 */
#include "support/test_certificates.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace tarvex::testing {
namespace {

// These deleters let the smart pointers free OpenSSL objects also when Require throws halfway.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;

void Require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("making test certificates: ") + what);
}

Key NewKey() {
    Key key(EVP_EC_gen("P-256"));
    Require(key != nullptr, "key");
    return key;
}

void AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // Some values are worked out from this context: "hash" from the certificate's public key,
    // "keyid:always" from the issuer's key identifier. Both must therefore be in place before the
    // extension is added.
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    Require(extension != nullptr, "extension");
    // X509_add_ext stores a copy, at the end for -1, so the extension made here is still ours to
    // free.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// A certificate for subject_key named common_name, signed by issuer_key (issuer: nullptr for
// self-signed), valid from days_from to days_to relative to now.
Certificate MakeCertificate(EVP_PKEY* subject_key, const char* common_name, long serial,
                            X509* issuer, EVP_PKEY* issuer_key, long days_from, long days_to,
                            bool authority, const char* alt_names) {
    Certificate certificate(X509_new());
    X509* cert = certificate.get();
    // The version field counts from zero: 2 means X.509 version 3, the one that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // The offset is in seconds from now: -1 day gives -86400, and 30 days give 2592000.
    X509_gmtime_adj(X509_getm_notBefore(cert), days_from * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert), days_to * 86400);
    X509_set_pubkey(cert, subject_key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("tarvex tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    // A self-signed certificate is its own issuer. Its subject name must be complete by now,
    // because the next line copies it.
    X509* signer = issuer ? issuer : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(signer));
    if (authority) {
        AddExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        AddExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
        AddExtension(cert, signer, NID_ext_key_usage, "serverAuth");
    }
    AddExtension(cert, signer, NID_subject_key_identifier, "hash");
    // Repeats the issuer's subject key identifier, which the authority got from the line above
    // when it was made itself.
    if (issuer) AddExtension(cert, signer, NID_authority_key_identifier, "keyid:always");
    if (alt_names) AddExtension(cert, signer, NID_subject_alt_name, alt_names);
    // Signing comes last because the signature covers all the fields above; a later change would
    // make it invalid. X509_sign returns the signature's size, or 0 on failure.
    Require(X509_sign(cert, issuer_key, EVP_sha256()) > 0, "signature");
    return certificate;
}

void WriteCertificate(const std::string& path, X509* certificate) {
    FILE* file = std::fopen(path.c_str(), "w");
    Require(file != nullptr, "certificate file");
    PEM_write_X509(file, certificate);
    std::fclose(file);
}

void WriteKey(const std::string& path, EVP_PKEY* key) {
    FILE* file = std::fopen(path.c_str(), "w");
    Require(file != nullptr, "key file");
    // No cipher and no password callback, so a server can load the key without a passphrase.
    PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(file);
}

// Each kind needs a name of its own, or its files would overwrite another's in the shared folder.
const char* FileName(ServerCertificate which) {
    switch (which) {
        case ServerCertificate::RightName:
            return "right";
        case ServerCertificate::WrongName:
            return "wrong";
        case ServerCertificate::Expired:
            return "expired";
        case ServerCertificate::SelfSigned:
            return "self_signed";
        case ServerCertificate::Address:
            return "address";
    }
    return "unknown";
}

}  // namespace

TestAuthority::TestAuthority() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tarvex-certificates-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable string, and creates a folder that
    // only this user can enter.
    Require(::mkdtemp(pattern.data()) != nullptr, "folder");
    m_folder = pattern;
    // PathFor builds on m_folder, which must be set first.
    m_authority = PathFor("authority.pem");

    Key authority_key = NewKey();
    Certificate authority = MakeCertificate(authority_key.get(), "tarvex test authority", 1,
                                            nullptr, authority_key.get(), -1, 30, true, nullptr);
    WriteCertificate(m_authority, authority.get());

    Key server_key = NewKey();
    struct Plan {
        ServerCertificate which;
        const char* alt_names;
        long days_from;
        long days_to;
        bool self_signed;
    };
    // Compared with RightName, Expired changes only the dates, having ended 86400 seconds ago, and
    // SelfSigned only the signer, so a client's refusal points to that one cause.
    const Plan plans[] = {
        {ServerCertificate::RightName, "DNS:localhost", -1, 30, false},
        {ServerCertificate::WrongName, "DNS:wrong.example", -1, 30, false},
        {ServerCertificate::Expired, "DNS:localhost", -30, -1, false},
        {ServerCertificate::SelfSigned, "DNS:localhost", -1, 30, true},
        {ServerCertificate::Address, "IP:127.0.0.1", -1, 30, false},
    };
    // The authority itself took serial 1, and an issuer must not use a number twice, so the plans
    // get 2 to 6 in order.
    long serial = 2;
    for (const Plan& plan : plans) {
        // The common name agrees with the alternative name in the plan, so a client gets the same
        // answer from whichever it checks.
        const char* common_name = plan.which == ServerCertificate::WrongName ? "wrong.example"
                                  : plan.which == ServerCertificate::Address ? "127.0.0.1"
                                                                             : "localhost";
        Certificate certificate =
            plan.self_signed
                ? MakeCertificate(server_key.get(), common_name, serial, nullptr, server_key.get(),
                                  plan.days_from, plan.days_to, false, plan.alt_names)
                : MakeCertificate(server_key.get(), common_name, serial, authority.get(),
                                  authority_key.get(), plan.days_from, plan.days_to, false,
                                  plan.alt_names);
        ++serial;
        CertificateFiles files = Server(plan.which);
        WriteCertificate(files.certificate, certificate.get());
        // The same key is written for every plan, so that each certificate has its matching key
        // file beside it.
        WriteKey(files.key, server_key.get());
    }
}

TestAuthority::~TestAuthority() {
    std::error_code ignored;
    // The overload with an error code does not throw on failure, which a destructor must not do.
    std::filesystem::remove_all(m_folder, ignored);
}

CertificateFiles TestAuthority::Server(ServerCertificate which) const {
    std::string base = PathFor(FileName(which));
    return {base + ".pem", base + ".key"};
}

}  // namespace tarvex::testing
