#pragma once

#include <string>
#include <vector>

#include "host/password_source.h"
#include "outcome/outcome.h"

namespace tarvex::host {

// What a failed send is known by.
struct FailedSend {
    outcome::SendOutcome outcome;
    std::string last_reply;  // LastReply: the server's whole last reply, empty when unknown
    std::string host;        // as given
    std::string address;     // the address connected to, when it was known
    int port = 25;
    // For the first line of a refused sign-in: where the login name came from ("--user", an
    // account's user, or derived from --from), and the sender and the recipient last answered.
    std::string login_source = {};
    std::string sender = {};
    std::string recipient = {};
};

// The status to exit with; the first line, which says what happened in the command line's
// terms (empty where the component's text says it well enough); and lines that name the cause
// or the remedy, each to go below the component's text.
struct Diagnosis {
    int status;
    std::vector<std::string> causes;
    std::string headline = {};
};

// Read from the outcome's kind and values alone: the words of its text decide nothing.
Diagnosis Diagnose(const FailedSend& failed, const EnvironmentLookup& environment);

}  // namespace tarvex::host
