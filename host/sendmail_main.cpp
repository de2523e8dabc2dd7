/*
 * Behaves as a sendmail command: by its mode it lists the queue, runs it, or delivers a message
 * read from standard input. Delivery gathers recipients from the arguments and, when asked, from
 * the header, adds From, Date and Message-ID where they are missing, and hands the whole message
 * to RunSend through SendHooks. The account is loaded early because the sender and name it may
 * supply go into those header lines. Addresses have to be collected before the Bcc lines are
 * removed.
 */
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "content/header_text.h"
#include "content/header_values.h"
#include "content/message_options.h"
#include "host/account_file.h"
#include "host/cli_commands.h"
#include "host/commands.h"
#include "host/exit_status.h"
#include "host/queue_commands.h"
#include "host/send_hooks.h"
#include "host/sendmail_message.h"
#include "host/sendmail_options.h"
#include "host/shown_text.h"
#include "platform/platform.h"

namespace tarvex::host {
namespace {

constexpr const char* kCommand = "sendmail";

// The message on standard input. Where a lone "." ends it, reading stops there, so that
// someone typing a message ends it so, as with any sendmail.
std::optional<std::string> ReadStandardInput(bool dots_end_input) {
    std::string input;
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        // What was read so far is dropped, so Deliver stops and a message cut off by a read error
        // is not sent.
        if (got < 0) return std::nullopt;
        // TakeMessage still has to look for a last "." without a line end, which LoneDotLine does
        // not count.
        if (got == 0) return TakeMessage(std::move(input), dots_end_input);
        // Only lines that begin in what came now, or the line it finishes, can be the dot.
        std::size_t line_start = input.rfind('\n');
        // With "Hi\n." held and "\n" just read, the last line starts at 3, so the dot is found
        // there though it came in an earlier read.
        line_start = line_start == std::string::npos ? 0 : line_start + 1;
        input.append(buffer, static_cast<std::size_t>(got));
        if (!dots_end_input) continue;
        if (std::optional<std::size_t> dot = LoneDotLine(input, line_start)) {
            input.resize(*dot);
            return input;
        }
    }
}

// Puts "*" between the addresses: a@x and b@y give a@x*b@y, which Deliver passes as the single
// entry of options.to.
std::string Joined(const std::vector<std::string>& items) {
    std::string joined;
    for (const std::string& item : items) {
        if (!joined.empty()) joined.push_back('*');
        joined.append(item);
    }
    return joined;
}

// Keeps the order of first appearance and compares exactly, so a@x and A@x both stay.
void AddOnce(std::vector<std::string>& into, const std::vector<std::string>& more) {
    for (const std::string& address : more) {
        if (std::find(into.begin(), into.end(), address) == into.end()) into.push_back(address);
    }
}

int Deliver(const SendmailOptions& given, platform::Platform& platform, CommandIo& io) {
    auto fail = [&io](int status, const std::string& why) {
        io.err << kCommand << ": " << Escaped(why) << "\n";
        return status;
    };
    std::optional<std::string> input = ReadStandardInput(given.dots_end_input);
    if (!input) return fail(kExitNoInput, "standard input cannot be read");

    SendOptions options;
    options.config = given.config;
    options.account = given.account;
    options.from = given.sender;
    options.verbose = given.verbose;
    options.queue = given.queue;
    options.notify = given.notify;
    options.return_content = given.return_content;
    options.envelope_id = given.envelope_id;
    // The account's sender and name are needed before the send, for the From line it may
    // add; the send takes the rest of the account itself, as `send` does.
    AccountOutcome account = LoadAccount(options, io.environment);
    if (!account.ok()) return fail(kExitConfig, account.error);
    // Only this copy takes the settings; RunSend gets options without them.
    SendOptions with_account = options;
    if (account.account) ApplyAccount(account.account->settings, with_account);

    HeaderBlock header(std::move(*input));
    std::vector<std::string> recipients;
    for (const std::string& argument : given.recipients) {
        // One argument may name several recipients: "a@x, b@y" adds two.
        AddOnce(recipients, HeaderAddresses(argument));
    }
    if (given.from_headers) {
        // Header addresses join those given as arguments and do not replace them.
        for (const char* field : {"To", "Cc", "Bcc"}) {
            for (const std::string& value : header.Values(field)) {
                AddOnce(recipients, HeaderAddresses(value));
            }
        }
    }
    // A blind copy's recipients are named to no one.
    header.Remove("Bcc");
    if (recipients.empty()) {
        return fail(kExitUsage,
                    "no recipients: name them as arguments, or give -t to take them from the "
                    "message's To, Cc and Bcc lines");
    }
    if (!with_account.from || with_account.from->empty()) {
        return fail(kExitUsage, "no sender: give -f ADDRESS, or from in the account");
    }
    const std::string& sender = *with_account.from;
    if (!header.Has("From")) {
        // A full name given among the options wins over the account's; with neither, the name is
        // empty.
        std::string name = given.full_name.value_or(with_account.from_name.value_or(""));
        header.Add("From", content::MailboxValue(
                               name, sender, content::MessageOptions{content::Charset::Utf8}, 6));
    }
    if (!header.Has("Date")) {
        std::string date = content::DateHeader(platform.clock);
        // Add writes the field name itself, so the text up to the first colon and the character
        // after it are cut: "Date: Mon" leaves "Mon".
        header.Add("Date", std::string_view(date).substr(date.find(':') + 2));
    }
    if (!header.Has("Message-ID")) {
        // The last "@" is the one that counts, as a quoted local part may hold another: "a@b"@host
        // gives host.
        std::size_t at = sender.rfind('@');
        std::string domain = at == std::string::npos ? "localhost" : sender.substr(at + 1);
        header.Add("Message-ID", "<" + content::NewUniqueId(platform.guids) + "@" + domain + ">");
    }
    options.to = {Joined(recipients)};

    auto hooks = std::make_shared<SendHooks>();
    hooks->command = kCommand;
    // Message() can be called only on an rvalue; header is not to be used after this.
    hooks->message = std::move(header).Message();
    options.hooks = hooks;
    return RunSend(options, platform, io);
}

}  // namespace

int SendmailMain(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    Parsed<SendmailOptions> parsed = ParseSendmailOptions(args, std::cout, std::cerr);
    if (const int* status = std::get_if<int>(&parsed)) return *status;
    const SendmailOptions& options = std::get<SendmailOptions>(parsed);
    for (const std::string& note : options.notes) std::cerr << kCommand << ": " << note << "\n";

    // With SIGPIPE ignored, writing to a closed pipe gives an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    TerminalPrompt prompt(STDIN_FILENO, STDERR_FILENO);
    CommandIo io{std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1, prompt,
                 [](const char* name) { return std::getenv(name); }};
    int status = kExitSuccess;
    switch (options.mode) {
        case SendmailMode::ListQueue:
            status = RunQueueList(false, io);
            break;
        case SendmailMode::RunQueue:
            status = RunQueueRun({options.account, false}, platform::LinuxPlatform(), io);
            break;
        case SendmailMode::Deliver:
            status = Deliver(options, platform::LinuxPlatform(), io);
            break;
    }
    std::cout.flush();
    return status;
}

}  // namespace tarvex::host
