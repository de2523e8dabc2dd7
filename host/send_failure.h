#pragma once

#include <string>
#include <vector>

#include "host/password_source.h"

namespace tarvex::host {

// The command the client wrote last, which tells what a failing reply answered.
enum class DialogueStage {
    Greeting,   // nothing written yet
    Hello,      // EHLO or HELO
    Logon,      // AUTH and its answers
    Sender,     // MAIL FROM
    Recipient,  // RCPT TO
    Data,       // DATA
    Message,    // the message and its end
    Quit,
};

// What a failed send is known by.
struct FailedSend {
    std::string error;  // OnFinish's text
    DialogueStage stage = DialogueStage::Greeting;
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

Diagnosis Diagnose(const FailedSend& failed, const EnvironmentLookup& environment);

}  // namespace tarvex::host
