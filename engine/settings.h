#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "content/credentials.h"
#include "content/header_values.h"
#include "content/message_options.h"
#include "content/prepared_message.h"
#include "content/user_headers.h"
#include "engine/recipients.h"

namespace tarvex::engine {

struct ReadyMessage;

// Everything a script has set for its next send. A send takes a copy when it begins, so what
// is set or prepared meanwhile is for the send after it.
struct Settings {
    int port = 25;
    int security = 1;  // the Security setting, 0 to 3 (see engine/security.h)
    bool verify_server = true;
    std::string trust_file;
    std::string access_token;
    // AuthMethods as set: the sign-in mechanisms in the order of preference (engine/sign_in.h);
    // empty leaves the choice to the component's rule.
    std::string auth_methods;
    int timeout = 0;  // seconds for every wait; 0 leaves each wait its own default
    bool plain_text = true;
    bool verbose = false;
    bool bypass_password = false;
    bool pipelining = true;      // used where the server offers it
    bool skip_rejected = false;  // a refused recipient is left out instead of ending the send
    // Seconds a connection stays open, signed in, after a send that succeeded, for the next
    // send to the same server with the same sign-in; 0 quits at once.
    int keep_open = 0;
    // No password or token over a connection without TLS, except to a loopback address. No
    // member sets it: the component signs in as it always has, and a front that wants the
    // stricter rule asks for it (automation/sign_in_policy.h).
    bool sign_in_needs_tls = false;
    std::string sender;  // FromEmail
    std::string sender_name;
    std::string server;
    std::string user;
    std::string password;
    content::CredentialForms credentials;  // follow user and password
    std::string subject;
    std::string test_folder;  // ends with "/" once set
    // The charset the next PrepareEmail writes in; a send and the test file take the one
    // their message was prepared with.
    content::Charset charset = content::Charset::Latin1;
    RecipientList recipients;
    RecipientList cc;           // CcEmail and CcName
    RecipientList bcc;          // BccEmail: only ever in RCPT TO, so its names go unused
    std::string reply_to;       // "*"-separated, each an address or "Name <address>"
    std::string envelope_from;  // MAIL FROM's address; empty: the sender's
    std::string headers;        // Headers as it was set
    std::vector<content::UserHeader> user_headers;  // parsed from it
    // PrepareEmail's additions: the text alternative and the attached files.
    std::string text_body;
    std::string attachments;
    // Files named whole, "*" and all, after PrepareEmail's and Attachments' lists. No member
    // sets them: the command line takes names that a "*"-list cannot hold
    // (automation/whole_files.h).
    std::vector<std::string> whole_listed_files;
    std::vector<std::string> whole_attachments;
    std::string fixed_date;         // FixedDate as it was set; its instant is in stamps
    content::MessageStamps stamps;  // FixedDate and IdSeed
    bool test_envelope = false;     // SendTest also writes the envelope file
    // Delivery status notifications where the server offers them: Notify ("never" or a comma
    // list of success, failure and delay, lower case), ReturnContent ("full" or "headers")
    // and EnvelopeId, each empty for none.
    std::string notify;
    std::string return_content;
    std::string envelope_id;
    bool chunking = true;  // BDAT where the server offers CHUNKING
    // How the next Prepare holds the file parts: kept encoded, or read and encoded anew by
    // each send's transfer (content::FileParts). No member sets it: a C++ caller that sends
    // once (Mailer::StreamFiles) and the command line do.
    bool stream_files = false;
    // The body octets in each BDAT chunk but the last, which carries what remains (the header
    // rides in the first). No member sets it; tests make it small.
    std::size_t chunk_bytes = 1024 * 1024;
    // Shared, never copied: a send keeps the preparation it began with.
    std::shared_ptr<const content::PreparedMessage> prepared =
        std::make_shared<const content::PreparedMessage>();
    // The message of a SendMessage, sent as it stands in place of the prepared one; none for
    // a Send.
    std::shared_ptr<const ReadyMessage> ready;
};

// The sign-in forms follow the user and the password: whatever changes either remakes them.
inline void RefreshCredentials(Settings& settings) {
    settings.credentials = content::MakeCredentialForms(settings.user, settings.password);
}

}  // namespace tarvex::engine
