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
};

// The status to exit with, and lines that name the cause, each to go below the error.
struct Diagnosis {
    int status;
    std::vector<std::string> causes;
};

// Read from the outcome's kind and values alone: the words of its text decide nothing.
Diagnosis Diagnose(const FailedSend& failed, const EnvironmentLookup& environment);

}  // namespace tarvex::host
