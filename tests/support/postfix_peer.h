#pragma once

// A private Postfix in a process of its own: tests/support/postfix_peer.py's program mode,
// smtpd on a free port of 127.0.0.1, every message it accepts saved as N.eml with its envelope
// (DSN parameters too) as N.json in Folder(); stopped, and its folders removed, when this
// object goes. It runs only as root with the postfix package installed; elsewhere
// Unavailable() says why, and TARVEX_POSTFIX_OR_SKIP skips the test (fails it in CI).

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/smtp_peer.h"

namespace tarvex::testing {

class PostfixPeer : public SmtpPeer {
  public:
    // Arguments of postfix_peer.py, e.g. {"--size-limit", "10000", "--switch-off", "DSN"}.
    explicit PostfixPeer(std::vector<std::string> arguments = {});

    // Waits until count messages have been saved; false when they do not come in time.
    bool WaitForMessages(int count) const;

    // The connections to Postfix that have ended, from its log, once count have (call it
    // after the client closed them): [{"accepted": {"ehlo": 1, "auth": 1, "mail": 2, ...},
    // "given": {...}}, ...]. Null when the log cannot be read.
    nlohmann::json Sessions(int count) const;
};

// Whether the tests run in CI, where every kind of test must run.
bool InCi();

}  // namespace tarvex::testing

#define TARVEX_POSTFIX_OR_SKIP(peer)                                                 \
    do {                                                                             \
        if (!(peer).Unavailable().empty()) {                                         \
            if (::tarvex::testing::InCi())                                           \
                FAIL() << "CI must run the Postfix tests: " << (peer).Unavailable(); \
            GTEST_SKIP() << (peer).Unavailable();                                    \
        }                                                                            \
        ASSERT_TRUE((peer).Started());                                               \
    } while (false)
