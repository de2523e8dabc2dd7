#include "host/cli_commands.h"

#include <algorithm>
#include <chrono>
#include <ostream>
#include <sstream>
#include <tuple>

#include <cmath>
#include <nlohmann/json.hpp>
#include "automation/dry_run.h"
#include "automation/runtime.h"
#include "automation/sign_in_policy.h"
#include "automation/whole_files.h"
#include "content/codepage.h"
#include "content/message_options.h"
#include "content/prepare.h"
#include "content/text_match.h"
#include "host/account_file.h"
#include "host/exit_status.h"
#include "host/input_file.h"
#include "host/progress.h"
#include "host/queue_send.h"
#include "host/recipient_forms.h"
#include "host/scripted_mailer.h"
#include "host/send_failure.h"
#include "host/send_hooks.h"
#include "host/send_log.h"
#include "host/shown_text.h"

namespace tarvex::host {
namespace {

using automation::AutomationError;
using automation::Variant;

// Every entry of a "*"-separated list of files, trimmed; empty entries are none.
std::vector<std::string> ListedFiles(std::string_view list) {
    std::vector<std::string> entries;
    while (true) {
        std::size_t star = list.find('*');
        std::string entry(content::TrimSpaces(list.substr(0, star)));
        if (!entry.empty()) entries.push_back(std::move(entry));
        if (star == std::string_view::npos) break;
        list.remove_prefix(star + 1);
    }
    return entries;
}

// The component leaves out, without a word, every entry that names no file and sends an
// unreadable one as an empty part; a person at a command line should hear of both before
// anything is sent. Stops with 66 (the first problem as the error), unless the user asked to
// go on without them: then they are named and taken out of the list.
struct FileCheck {
    std::optional<int> status;
    std::string error;
};

FileCheck CheckListedFiles(const std::string& command, ContentOptions& content, bool skip_missing,
                           std::ostream& err) {
    FileCheck check;
    // Keeps the entries that can be read; names the others.
    auto checked = [&](const std::vector<std::string>& entries, std::string_view option) {
        std::vector<std::string> kept;
        for (const std::string& entry : entries) {
            std::optional<std::string> problem = UnreadableFile(entry);
            if (!problem) {
                kept.push_back(entry);
                continue;
            }
            if (skip_missing) {
                err << command << ": warning: " << Escaped(*problem) << "; it is left out\n";
                continue;
            }
            err << command << ": " << option << ": " << Escaped(*problem) << "\n";
            if (!check.status) check = {kExitNoInput, std::string(option) + ": " + *problem};
        }
        return kept;
    };
    std::optional<std::string> files;
    if (content.files) {
        std::string kept;
        for (const std::string& entry : checked(ListedFiles(*content.files), "--files")) {
            if (!kept.empty()) kept.push_back('*');
            kept += entry;
        }
        files = std::move(kept);
    }
    std::vector<std::string> inline_files = checked(content.inline_files, "--inline");
    std::vector<std::string> attach = checked(content.attach, "--attach");
    if (check.status) {
        err << command << ": --skip-missing sends without the files that cannot be read\n";
        return check;
    }
    // What --skip-missing left out is out of the lists too.
    if (content.files) content.files = std::move(files);
    content.inline_files = std::move(inline_files);
    content.attach = std::move(attach);
    return check;
}

// The body text: --body, --body-file, or none (the component then says it is missing), as
// MessageText makes it; or why --body-file cannot be read or sent.
InputFile ReadBody(const ContentOptions& content) {
    if (!content.body_file) {
        return MessageText({content.body.value_or(std::string()), {}}, "--body");
    }
    InputFile file = ReadInput(*content.body_file);
    if (!file.content) file.error = "--body-file: " + file.error;
    return MessageText(std::move(file), "--body-file " + *content.body_file);
}

// The text alternative of --text-file, as the body is read; nothing without the option.
InputFile ReadTextBody(const ContentOptions& content) {
    if (!content.text_file) return {std::string(), {}};
    InputFile file = ReadInput(*content.text_file);
    if (!file.content) file.error = "--text-file: " + file.error;
    return MessageText(std::move(file), "--text-file " + *content.text_file);
}

void PutIfGiven(ScriptedMailer& mailer, std::string_view member,
                const std::optional<std::string>& value) {
    if (value) mailer.Put(member, Variant(*value));
}

// The --header lines as the Headers member takes them.
std::string HeaderLines(const std::vector<std::string>& headers) {
    std::string lines;
    for (const std::string& header : headers) {
        if (!lines.empty()) lines += "\r\n";
        lines += header;
    }
    return lines;
}

// Mode first: the mode in force when the body is prepared decides how it is prepared. The
// header lines are checked by the component; its refusal names the line. The command line
// sends or writes each message once, so its files are streamed: read and encoded as the
// transfer or the test file takes them, so that the program's memory does not grow with them
// and the first bytes go before the last are encoded.
std::optional<std::string> Prepare(automation::Runtime& runtime, ScriptedMailer& mailer,
                                   const ContentOptions& content, std::string body,
                                   std::string text_body) {
    if (!content.headers.empty()) {
        if (std::optional<AutomationError> refused =
                mailer.Put("Headers", Variant(HeaderLines(content.headers)))) {
            return "--header: " + refused->description;
        }
    }
    if (content.html) mailer.Put("PlainText", Variant(false));
    PutIfGiven(mailer, "Server", content.server);
    PutIfGiven(mailer, "Subject", content.subject);
    if (!text_body.empty()) mailer.Put("TextBody", Variant(std::move(text_body)));
    // Named whole, so that a "*" in a name is no separator.
    automation::SetWholeFiles(runtime, content.inline_files, content.attach);
    automation::SetStreamFiles(runtime, true);
    std::vector<Variant> args{Variant(std::move(body)), Variant(content.files.value_or(""))};
    Variant result;
    mailer.Call("PrepareEmail", args, result);
    return std::nullopt;
}

void Report(std::ostream& err, const std::string& command, const AutomationError& error) {
    err << command << ": " << error.description << " (error " << error.number << ")\n";
}

// The progress line on a terminal, redrawn in place and wiped before anything else is
// written there.
class ProgressLine {
  public:
    ProgressLine(std::ostream& err, bool shown) : m_err(err), m_shown(shown) {}

    void Update(std::uint64_t accepted, std::uint64_t total) {
        if (!m_shown || accepted == m_drawn) return;
        auto now = std::chrono::steady_clock::now();
        if (m_drawn != 0 && now - m_last < std::chrono::milliseconds(100)) return;
        m_err << "\r" << ProgressText(accepted, total) << "\x1b[K" << std::flush;
        m_drawn = accepted;
        m_last = now;
    }
    void Clear() {
        if (m_drawn != 0) m_err << "\r\x1b[K" << std::flush;
        m_drawn = 0;
    }

  private:
    std::ostream& m_err;
    bool m_shown;
    std::uint64_t m_drawn = 0;
    std::chrono::steady_clock::time_point m_last;
};

// The same services with the socket layer counted.
platform::Platform Counted(platform::Platform& platform, CountingSocketLayer& sockets,
                           CountingTlsService& tls) {
    return {sockets,        platform.loop,  platform.connection, platform.os,       platform.files,
            platform.clock, platform.guids, platform.mime,       platform.identity, tls,
            platform.hmac,  platform.idna,  platform.sasl};
}

// The whole text of the server's last reply, or nothing when the component keeps none.
std::string LastReply(ScriptedMailer& mailer) {
    Variant reply;
    if (mailer.Get("LastReply", reply)) return {};
    automation::Converted<std::string> text = reply.ToText();
    return text.ok() ? *text : std::string();
}

// Where an account's setting came from, for an error that names it.
std::string AccountPlace(const ChosenAccount& account) {
    return account.file +
           (account.name.empty() ? std::string(" [defaults]") : " [account " + account.name + "]");
}

// The texts and addresses a message is made of, for --charset auto.
struct MessageTexts {
    std::vector<std::string> texts;
    std::vector<std::string> addresses;
};

// The charset asked for (auto when none), put before the body is prepared; an error when the
// component will not take it. Auto looks at every text the message shows: the file names,
// not the folders they are in. A body or file name that was not UTF-8 came in the code page
// and goes out in it, where the other texts let it.
std::optional<std::string> ApplyCharset(ScriptedMailer& mailer, const ContentOptions& content,
                                        const InputFile& body, const MessageTexts& message) {
    std::string choice = content.charset.value_or("auto");
    if (content::EqualsCaseless(choice, "auto")) {
        std::vector<std::string> names;
        bool code_page = body.code_page;
        std::vector<std::string> files = ListedFiles(content.files.value_or(""));
        files.insert(files.end(), content.inline_files.begin(), content.inline_files.end());
        files.insert(files.end(), content.attach.begin(), content.attach.end());
        for (const std::string& file : files) {
            std::string_view name = content::FileNameOf(file);
            code_page = code_page || !content::IsUtf8(name);
            names.push_back(content::IsUtf8(name) ? std::string(name)
                                                  : content::FromCodePage(name));
        }
        std::vector<std::string_view> texts(message.texts.begin(), message.texts.end());
        texts.push_back(content.subject ? std::string_view(*content.subject) : "");
        texts.push_back(*body.content);
        texts.insert(texts.end(), names.begin(), names.end());
        texts.insert(texts.end(), content.headers.begin(), content.headers.end());
        std::vector<std::string_view> addresses(message.addresses.begin(), message.addresses.end());
        choice = content::CharsetName(content::AutomaticCharset(texts, addresses, code_page));
    }
    std::optional<AutomationError> error = mailer.Put("Charset", Variant(choice));
    if (!error) return std::nullopt;
    return "charset = " + choice + ": " + error->description;
}

// The server's answer to one RCPT TO, as OnRecipient told it.
struct RecipientReply {
    std::string address;
    int code = 0;
    std::string text;
};

// What --json writes when a send ends.
struct SendReport {
    bool success = false;
    std::string error;
    std::vector<std::string> causes;
    std::string last_reply;
    std::optional<std::string> server;
    int port = 25;
    std::vector<std::string> recipients;  // To's
    std::vector<std::string> cc;
    std::vector<std::string> bcc;
    std::vector<RecipientReply> answers;  // in the order the server answered
    std::uint64_t bytes_sent = 0;
    double seconds = 0;
    std::optional<std::string> queued;  // the queue entry the message was kept in
    // From the typed outcome, once the send reached the server.
    std::optional<std::string> queued_as;
    outcome::SendFacts facts;
};

nlohmann::json TextOrNull(const std::string& text) {
    return text.empty() ? nlohmann::json() : nlohmann::json(text);
}

// Each recipient once: those the server answered as announced with its reply, then those it
// never got to.
nlohmann::json RecipientsJson(const SendReport& report) {
    nlohmann::json list = nlohmann::json::array();
    std::vector<std::string> answered;
    for (const RecipientReply& answer : report.answers) {
        list.push_back({{"address", answer.address},
                        {"code", answer.code},
                        {"text", answer.text},
                        {"accepted", answer.code >= 250 && answer.code <= 252}});
        answered.push_back(answer.address);
    }
    for (const std::vector<std::string>* each : {&report.recipients, &report.cc, &report.bcc}) {
        for (const std::string& address : *each) {
            if (std::find(answered.begin(), answered.end(), address) != answered.end()) continue;
            list.push_back(
                {{"address", address}, {"code", nullptr}, {"text", nullptr}, {"accepted", false}});
        }
    }
    return list;
}

nlohmann::json TlsJson(const outcome::SendFacts& facts) {
    if (facts.tls_protocol.empty()) return nullptr;
    nlohmann::json tls = {{"protocol", facts.tls_protocol},
                          {"cipher", facts.tls_cipher},
                          {"verified", facts.tls_verified}};
    tls[facts.tls_verified ? "name" : "reason"] = facts.tls_detail;
    return tls;
}

void WriteReport(std::ostream& out, const SendReport& report, int status) {
    const outcome::SendFacts& facts = report.facts;
    nlohmann::json object = {
        {"success", report.success},
        {"error", report.error},
        {"causes", report.causes},
        {"last_reply", report.last_reply},
        {"queued_as", report.queued_as ? nlohmann::json(*report.queued_as) : nlohmann::json()},
        {"exit_code", status},
        {"server", report.server ? nlohmann::json(*report.server) : nlohmann::json()},
        {"port", report.port},
        {"tls", TlsJson(facts)},
        {"auth", TextOrNull(facts.auth_mechanism)},
        {"message_id", TextOrNull(facts.message_id)},
        {"recipients", RecipientsJson(report)},
        {"cc", report.cc},
        {"bcc", report.bcc},
        {"size", facts.size > 0 ? nlohmann::json(facts.size) : nlohmann::json()},
        {"bytes_sent", report.bytes_sent},
        {"seconds", report.seconds},
    };
    if (report.queued) {
        object["queued"] = true;
        object["queue_id"] = *report.queued;
    }
    // A server's bytes need not be UTF-8; what is not becomes U+FFFD rather than no report.
    out << object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n"
        << std::flush;
}

// The first address of the send that is not a mailbox, before anything goes out.
struct AddressRefusal {
    std::string text;
    bool from_account = false;
};

// The addresses of one option, by the option's name.
struct OptionAddresses {
    std::string_view option;
    const std::vector<std::string>& addresses;
    bool from_account = false;
};

std::optional<AddressRefusal> RefusedAddress(const SendOptions& given, const SendOptions& options,
                                             std::initializer_list<OptionAddresses> lists) {
    // The automatic charset is UTF-8 whenever an address is not ASCII.
    bool utf8 = !options.content.charset ||
                !content::EqualsCaseless(*options.content.charset, "iso-8859-1");
    std::string_view from = content::TrimSpaces(*options.from);
    if (std::optional<std::string> problem = MailboxProblem(from, utf8)) {
        bool from_account = !given.from.has_value();
        std::string place = from_account ? "from = " : "--from ";
        return AddressRefusal{place + "`" + std::string(from) + "`: " + *problem, from_account};
    }
    for (const OptionAddresses& list : lists) {
        for (const std::string& address : list.addresses) {
            if (std::optional<std::string> problem = MailboxProblem(address, utf8)) {
                return AddressRefusal{std::string(list.option) + " `" + address + "`: " + *problem,
                                      list.from_account};
            }
        }
    }
    if (options.envelope_from) {
        std::string_view address = content::TrimSpaces(*options.envelope_from);
        if (std::optional<std::string> problem = MailboxProblem(address, utf8)) {
            bool from_account = !given.envelope_from.has_value();
            std::string place = from_account ? "envelope-from = " : "--envelope-from ";
            return AddressRefusal{place + "`" + std::string(address) + "`: " + *problem,
                                  from_account};
        }
    }
    return std::nullopt;
}

// The envelope, a blank line and the message, as the send of the runtime's settings would
// transmit them; the same refusal as a send's when the settings cannot be sent.
int WriteDryRun(automation::Runtime& runtime, CommandIo& io, const std::string& command) {
    Expected<automation::Rehearsal, outcome::SendOutcome> rehearsal = automation::DryRun(runtime);
    if (!rehearsal) {
        io.err << command << ": " << Escaped(outcome::Text(rehearsal.error())) << "\n";
        return Diagnose(FailedSend{rehearsal.error(), {}, {}, {}, 0}, io.environment).status;
    }
    for (const std::string& line : rehearsal->envelope) io.out << line;
    io.out << "\r\n" << rehearsal->message << std::flush;
    return io.out ? kExitSuccess : EX_IOERR;
}

// ReplyTo's entries: each address, with its name where one was given.
std::string ReplyToList(const RecipientLists& lists) {
    std::string list;
    for (std::size_t i = 0; i < lists.each.size(); ++i) {
        if (i > 0) list.push_back('*');
        const std::string& name = i < lists.each_name.size() ? lists.each_name[i] : "";
        // The component takes all before the last "<" as the name, and quotes it as needed.
        list += name.empty() ? lists.each[i] : name + " <" + lists.each[i] + ">";
    }
    return list;
}

// One send from the command line, in the order a reader follows it: the account, the checks
// of the options, the inputs, the secrets, the send, and its report. Each step either goes on
// or ends the run with the status it returns.
class SendRun {
  public:
    SendRun(const SendOptions& given, platform::Platform& platform, CommandIo& io)
        : m_given(given), m_options(given), m_platform(platform), m_io(io) {}

    int Run() {
        if (std::optional<int> status = TakeAccount()) return *status;
        if (std::optional<int> status = CheckOptions()) return *status;
        if (std::optional<int> status = OpenLog()) return *status;
        if (std::optional<int> status = ReadInputs()) return *status;
        if (std::optional<int> status = ObtainSecrets()) return *status;
        return Send();
    }

    // A message of a batch: the same steps up to the send, on a mailer of the batch's pool,
    // which sends it and pumps the loop itself.
    std::optional<int> Load(automation::Runtime& runtime, ScriptedMailer& mailer) {
        if (std::optional<int> status = TakeAccount()) return *status;
        if (std::optional<int> status = CheckOptions()) return *status;
        if (std::optional<int> status = ReadInputs()) return *status;
        if (std::optional<int> status = ObtainSecrets()) return *status;
        // The batch's pool keeps each mailer's own handler of the recipients' replies.
        m_in_batch = true;
        return Configure(runtime, mailer);
    }
    const std::string& Error() const { return m_report.error; }
    Diagnosis Judge(const Outcome& outcome, ScriptedMailer& mailer) {
        if (outcome.success) return {kExitSuccess, {}};
        if (!outcome.typed) return {kExitUnavailable, {}};
        FailedSend failed{*outcome.typed,
                          outcome.last_reply.value_or(LastReply(mailer)),
                          *m_options.content.server,
                          {},
                          m_report.port};
        return Diagnose(failed, m_io.environment);
    }

  private:
    int Finish(int status) {
        if (status != kExitSuccess) status = KeepForLater(status);
        if (m_options.hooks) {
            m_options.hooks->disposition = m_disposition;
            m_options.hooks->error = m_report.error;
        }
        if (m_options.json) WriteReport(m_io.out, m_report, status);
        if (m_attempted) WriteLog(status);
        return status;
    }
    int Fail(int status, const std::string& error) {
        m_io.err << m_command << ": " << Escaped(error) << "\n";
        m_report.error = error;
        return Finish(status);
    }

    // Before anything is read or sent: a log that cannot be written would lose the one line
    // that tells of the send.
    std::optional<int> OpenLog() {
        if (m_options.syslog) {
            std::optional<int> facility = SyslogFacility(*m_options.syslog);
            if (!facility) {
                return Fail(kExitConfig, AccountPlaceOr("--syslog") +
                                             ": syslog = " + *m_options.syslog +
                                             ": use on, off, mail, user, daemon or local0 to "
                                             "local7");
            }
            m_syslog = *facility;
        }
        if (!m_options.log_file || m_options.dry_run) return std::nullopt;
        if (std::optional<std::string> problem = m_log.Open(*m_options.log_file)) {
            std::string place = m_given.log_file ? "--log " : AccountPlaceOr("") + ": logfile = ";
            return Fail(kExitCannotCreate,
                        place + *m_options.log_file + ": cannot be appended to: " + *problem);
        }
        m_logging = true;
        return std::nullopt;
    }

    std::string AccountPlaceOr(const std::string& option) const {
        return m_account.account ? AccountPlace(*m_account.account) : option;
    }

    // The one line of the send, to the file and to syslog as asked; a log that fails now is
    // said, and the send's status stays its own.
    void WriteLog(int status) {
        if (!m_logging && m_syslog == kNoSyslog) return;
        SendRecord record;
        record.time = LogTime(std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count());
        if (m_account.account) record.account = m_account.account->name;
        record.server = m_report.server.value_or("");
        record.port = m_report.port;
        record.tls_protocol = m_report.facts.tls_protocol;
        record.tls_verified = m_report.facts.tls_verified;
        record.auth = m_report.facts.auth_mechanism;
        record.from = std::string(content::TrimSpaces(m_options.from.value_or("")));
        record.recipients = m_lists.each;
        if (m_report.facts.size > 0) record.size = m_report.facts.size;
        record.sent = m_report.success;
        record.reply = m_report.queued_as.value_or("");
        record.failure = m_failure;
        record.error = m_first_line;
        record.status = status;
        std::string line = LogLine(record);
        if (m_logging) {
            if (std::optional<std::string> problem = m_log.Append(line)) {
                m_io.err << m_command << ": warning: --log " << Escaped(*m_options.log_file)
                         << ": the line was not written: " << Escaped(*problem) << "\n";
            }
        }
        if (m_syslog != kNoSyslog) WriteSyslog(m_syslog, !record.sent, line);
    }

    // Where the login name a sign-in sent came from, in the command line's terms.
    std::string LoginSource() const {
        if (m_given.user) return "--user";
        if (m_options.user && m_account.account) {
            return "user in " + AccountPlace(*m_account.account);
        }
        if (m_given.from) return "the part of --from before the @; --user gives another";
        return "the part of the account's from before the @; --user gives another";
    }

    // The account's values go under the options given, which win.
    std::optional<int> TakeAccount() {
        m_account = LoadAccount(m_options, m_io.environment);
        if (!m_account.ok()) return Fail(kExitConfig, m_account.error);
        if (m_account.account) {
            // An account's credentials and trust are for its own server alone.
            ServerBinding bound = BindToServer(*m_account.account, m_options);
            if (!bound.error.empty()) return Fail(kExitUsage, bound.error);
            if (!bound.note.empty()) {
                m_io.err << m_command << ": note: " << Escaped(bound.note) << "\n";
            }
            ApplyAccount(m_account.account->settings, m_options);
        }
        if (m_account.account && m_account.account->settings.queue && !m_given.queue) {
            std::optional<bool> on = QueueWord(*m_account.account->settings.queue);
            if (!on) {
                return Fail(kExitConfig, AccountPlace(*m_account.account) +
                                             ": queue = " + *m_account.account->settings.queue +
                                             ": use on or off");
            }
            m_options.queue = *on;
        }
        m_report.server = m_options.content.server;
        if (m_options.port) {
            automation::Converted<std::int32_t> port = Variant(*m_options.port).ToLong();
            if (port.ok()) m_report.port = *port;
        }
        return std::nullopt;
    }

    std::optional<int> CheckOptions() {
        if (!m_options.content.server || content::TrimSpaces(*m_options.content.server).empty()) {
            return Fail(kExitUsage, "--server is needed (or server in an account)");
        }
        if (!m_options.from || content::TrimSpaces(*m_options.from).empty()) {
            return Fail(kExitUsage, "--from is needed (or from in an account)");
        }
        // A copy, blind or not, is a recipient as To's are.
        if (m_options.to.empty() && m_options.cc.empty() && m_options.bcc.empty()) {
            return Fail(kExitUsage, "--to is needed (or --cc or --bcc)");
        }
        // Reply-To may come from the account, and its faults are then the account's.
        const bool reply_to_of_account = m_given.reply_to.empty() && m_account.account;
        const char* reply_to_place = reply_to_of_account ? "reply-to =" : "--reply-to";
        for (auto [option, values, lists] :
             {std::tuple{"--to", &m_options.to, &m_lists}, std::tuple{"--cc", &m_options.cc, &m_cc},
              std::tuple{"--bcc", &m_options.bcc, &m_bcc},
              std::tuple{reply_to_place, &m_options.reply_to, &m_reply_to}}) {
            if (values->empty()) continue;
            auto split = SplitRecipients(*values, option);
            if (const std::string* problem = std::get_if<std::string>(&split)) {
                if (lists == &m_reply_to && reply_to_of_account) {
                    return Fail(kExitConfig, AccountPlace(*m_account.account) + ": " + *problem);
                }
                return Fail(kExitUsage, *problem);
            }
            *lists = std::get<RecipientLists>(std::move(split));
        }
        m_report.recipients = m_lists.each;
        m_report.cc = m_cc.each;
        m_report.bcc = m_bcc.each;
        if (std::optional<AddressRefusal> refused =
                RefusedAddress(m_given, m_options,
                               {{"--to", m_lists.each},
                                {"--cc", m_cc.each},
                                {"--bcc", m_bcc.each},
                                {reply_to_place, m_reply_to.each, reply_to_of_account}})) {
            if (refused->from_account && m_account.account) {
                return Fail(kExitConfig, AccountPlace(*m_account.account) + ": " + refused->text);
            }
            return Fail(kExitUsage, refused->text);
        }
        return std::nullopt;
    }

    std::optional<int> ReadInputs() {
        m_body = ReadBody(m_options.content);
        if (!m_body.content) return Fail(m_body.status, m_body.error);
        m_text_body = ReadTextBody(m_options.content);
        if (!m_text_body.content) return Fail(m_text_body.status, m_text_body.error);
        FileCheck files =
            CheckListedFiles(m_command, m_options.content, m_options.skip_missing, m_io.err);
        if (files.status) {
            m_report.error = files.error;
            return Finish(*files.status);
        }
        return std::nullopt;
    }

    // Asked last, so that nobody types a password for a send that cannot go out. A dry run
    // logs on nowhere and needs none. A token is a secret like the password, and comes the
    // same ways.
    std::optional<int> ObtainSecrets() {
        if (!m_options.dry_run) {
            m_password = ObtainPassword(m_options, m_io.environment, m_io.prompt);
        }
        if (!m_password.ok()) return Fail(m_password.status, m_password.error);
        m_token = ObtainToken(m_options, m_io.environment);
        if (!m_token.ok()) return Fail(m_token.status, m_token.error);
        return std::nullopt;
    }

    // Puts every setting the options make; a status when one of them cannot be taken.
    std::optional<int> Configure(automation::Runtime& runtime, ScriptedMailer& mailer) {
        // Each reply to a RCPT TO goes to the report and to a front that asked for them.
        std::vector<RecipientReply>& answers = m_report.answers;
        std::shared_ptr<SendHooks> hooks = m_options.hooks;
        if (!m_in_batch) {
            mailer.OnRecipient(
                [&answers, hooks](const std::string& address, int code, const std::string& text) {
                    answers.push_back({address, code, text});
                    if (hooks) hooks->replies.emplace_back(address, code);
                });
        }
        if (m_options.verbose) {
            // On a terminal, what the server wrote is shown escaped, since a terminal would act
            // on its control characters; into a pipe or file it goes exactly as it is.
            bool terminal = m_io.terminal;
            bool timed = m_options.verbose_time;
            CommandIo& io = m_io;
            auto started = m_started;
            // Each item once, on a line of its own: the traffic carries its own line ends,
            // which would otherwise leave a blank line after every item.
            mailer.OnTalk([&io, terminal, timed, started](const std::string& text) {
                std::string_view item = text;
                while (item.ends_with('\n') || item.ends_with('\r')) item.remove_suffix(1);
                if (timed) {
                    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - *started);
                    io.err << "[" << elapsed.count() << " ms] ";
                }
                // A reply of several lines keeps them, each ending as the others do.
                std::string shown;
                for (std::size_t at = 0; at < item.size(); ++at) {
                    if (item[at] == '\r' && at + 1 < item.size() && item[at + 1] == '\n') continue;
                    shown.push_back(item[at]);
                }
                io.err << (terminal ? Escaped(shown) : shown) << "\n" << std::flush;
            });
            mailer.Put("Verbose", Variant(true));
        }
        PutIfGiven(mailer, "Port", m_options.port);
        PutIfGiven(mailer, "FromEmail", m_options.from);
        PutIfGiven(mailer, "FromName", m_options.from_name);
        mailer.Put("ToEmail", Variant(m_lists.addresses));
        const std::optional<std::string>& to_names =
            m_options.to_name ? m_options.to_name : m_lists.names;
        PutIfGiven(mailer, "ToName", to_names);
        if (!m_cc.each.empty()) {
            mailer.Put("CcEmail", Variant(m_cc.addresses));
            PutIfGiven(mailer, "CcName", m_cc.names);
        }
        if (!m_bcc.each.empty()) mailer.Put("BccEmail", Variant(m_bcc.addresses));
        if (!m_reply_to.each.empty()) mailer.Put("ReplyTo", Variant(ReplyToList(m_reply_to)));
        PutIfGiven(mailer, "EnvelopeFrom", m_options.envelope_from);
        PutIfGiven(mailer, "UserName", m_options.user);
        PutIfGiven(mailer, "Password", m_password.password);
        if (m_options.bypass_password) mailer.Put("BypassPassword", Variant(true));
        PutIfGiven(mailer, "AccessToken", m_token.password);
        // --auth is checked as it is parsed, an account's auth as the file is read.
        if (m_options.auth) {
            PutIfGiven(mailer, "AuthMethods", AuthMethodsOfWord(*m_options.auth));
        }
        if (m_options.tls) {
            // --tls is checked as it is parsed; only an account's word can be another.
            std::optional<int> security = SecurityOfTlsWord(*m_options.tls);
            if (!security) {
                std::string place = m_account.account ? AccountPlace(*m_account.account) : "--tls";
                return Fail(kExitConfig, place + ": tls = " + *m_options.tls +
                                             ": use auto, starttls, implicit or off");
            }
            mailer.Put("Security", Variant(std::int32_t{*security}));
        }
        if (m_options.no_verify) mailer.Put("VerifyServer", Variant(false));
        PutIfGiven(mailer, "TrustFile", m_options.trust_file);
        if (m_options.notify && mailer.Put("Notify", Variant(*m_options.notify))) {
            return Fail(kExitUsage, "--notify " + Escaped(*m_options.notify) +
                                        ": use never, or a comma list of success, failure and "
                                        "delay");
        }
        PutIfGiven(mailer, "ReturnContent", m_options.return_content);
        if (m_options.envelope_id && mailer.Put("EnvelopeId", Variant(*m_options.envelope_id))) {
            return Fail(kExitUsage, "--envelope-id " + Escaped(*m_options.envelope_id) +
                                        ": printable ASCII is needed, at most 100 characters "
                                        "once encoded as xtext");
        }
        // With the component's own time-outs, each wait is bounded there and the host needs no
        // deadline of its own; without them, the host's deadline is the only bound.
        if (m_options.timeout_seconds) {
            double whole = std::ceil(std::min(*m_options.timeout_seconds, 2147483647.0));
            if (mailer.Put("Timeout", Variant(static_cast<std::int32_t>(whole)))) {
                m_deadline_seconds = m_options.timeout_seconds;
            }
        } else {
            Variant timeout;
            if (mailer.Get("Timeout", timeout)) m_deadline_seconds = 300;
        }
        MessageTexts texts{
            {m_options.from_name.value_or(""), to_names.value_or(""), m_cc.names.value_or(""),
             m_reply_to.names.value_or(""), m_text_body.content.value_or("")},
            {*m_options.from, m_lists.addresses, m_cc.addresses, m_bcc.addresses,
             m_reply_to.addresses, m_options.envelope_from.value_or("")}};
        if (std::optional<std::string> problem =
                ApplyCharset(mailer, m_options.content, m_body, texts)) {
            if (!m_given.content.charset && m_account.account) {
                return Fail(kExitConfig, AccountPlace(*m_account.account) + ": " + *problem);
            }
            return Fail(kExitUsage, *problem);
        }
        if (m_options.hooks && m_options.hooks->skip_rejected) {
            mailer.Put("SkipRejected", Variant(true));
        }
        // A message sent as it stands is prepared by nobody.
        if (Ready()) {
            PutIfGiven(mailer, "Server", m_options.content.server);
        } else if (std::optional<std::string> problem =
                       Prepare(runtime, mailer, m_options.content, std::move(*m_body.content),
                               std::move(*m_text_body.content))) {
            return Fail(kExitUsage, *problem);
        }
        return std::nullopt;
    }

    bool Ready() const { return m_options.hooks && m_options.hooks->message; }

    // A send that failed for now, kept in the queue when that was asked for: 0 and "queued",
    // or why it could not be kept (73). Any other failure keeps its status.
    int KeepForLater(int status) {
        bool from_queue = m_options.hooks && m_options.hooks->from_queue;
        if (!m_options.queue || from_queue || !m_message_for_queue ||
            m_disposition != outcome::Disposition::Temporary) {
            return status;
        }
        QueueRequest request{
            m_given,        m_options.account.value_or(""), *m_options.from, m_lists.each,
            m_report.error, m_options.queue_lifetime,       m_command};
        QueueKept kept = KeepInQueue(request, *m_message_for_queue, m_io);
        if (!kept.id) return kept.status;
        m_report.queued = kept.id;
        return kExitSuccess;
    }

    int Send() {
        CountingSocketLayer sockets(m_platform.sockets);
        CountingTlsService tls(m_platform.tls, sockets);
        platform::Platform counted = Counted(m_platform, sockets, tls);
        automation::Runtime runtime(counted);
        std::optional<AutomationError> refused;
        std::unique_ptr<ScriptedMailer> mailer = ScriptedMailer::Create(runtime, refused);
        if (!mailer) {
            Report(m_io.err, m_command, *refused);
            m_report.error = refused->description;
            return Finish(kExitUnavailable);
        }
        // A person at a command line gets no password sent in the clear unless they say so.
        if (!m_options.allow_plain_auth) automation::RequireTlsForSignIn(runtime);
        if (std::optional<int> status = Configure(runtime, *mailer)) return *status;
        if (m_options.dry_run) return WriteDryRun(runtime, m_io, m_command);

        // The header block, the layout's own lines and the dialogue's commands come on top.
        std::uint64_t total = Ready() ? m_options.hooks->message->size() + 2048
                                      : automation::PreparedBytes(runtime) + 2048;
        // What the queue would keep: the message as it stands, or as this send builds it.
        if (m_options.queue) {
            if (Ready()) {
                m_message_for_queue = *m_options.hooks->message;
            } else if (auto rehearsal = automation::DryRun(runtime)) {
                m_message_for_queue = std::move(rehearsal->message);
            }
        }
        // The traffic report is the progress when it is on; the two would garble each other.
        ProgressLine progress(m_io.err, m_io.terminal && !m_options.verbose);
        std::vector<Variant> no_args;
        Variant no_result;
        m_attempted = true;
        auto started = std::chrono::steady_clock::now();
        *m_started = started;
        if (Ready()) {
            std::vector<Variant> message{Variant(*m_options.hooks->message)};
            mailer->Call("SendMessage", message, no_result);
        } else {
            mailer->Call("Send", no_args, no_result);
        }

        // Beyond a year a limit is no limit; the clock's range ends not far after.
        double seconds =
            std::min(m_deadline_seconds.value_or(366.0 * 24 * 3600), 366.0 * 24 * 3600);
        auto deadline = started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(seconds));
        PumpResult pumped = PumpUntil(
            counted.loop, [&mailer] { return mailer->Finished().has_value(); }, deadline,
            [&] { progress.Update(sockets.Accepted(), total); });
        progress.Clear();
        m_report.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        m_report.bytes_sent = sockets.Accepted();
        m_report.last_reply = LastReply(*mailer);
        // Ended without an outcome: the server or the network may do better later.
        if (pumped != PumpResult::Finished) m_disposition = outcome::Disposition::Temporary;

        switch (pumped) {
            case PumpResult::Finished:
                return ReportOutcome(*mailer->Finished(), sockets);
            case PumpResult::TimedOut: {
                std::ostringstream text;
                text << "no outcome within " << m_deadline_seconds.value_or(seconds)
                     << " seconds; the send was abandoned";
                m_failure = "timed_out";
                m_first_line = text.str();
                return Fail(kExitTemporary, text.str());
            }
            case PumpResult::Stalled:
                m_failure = "stalled";
                m_first_line = "the connection ended without an outcome";
                return Fail(kExitTemporary, m_first_line);
        }
        return Finish(kExitUnavailable);
    }

    int ReportOutcome(const Outcome& outcome, const CountingSocketLayer& sockets) {
        if (m_options.hooks) m_options.hooks->outcome = outcome.typed;
        m_disposition = DispositionOfSend(outcome.typed);
        if (outcome.typed) m_report.facts = outcome.typed->facts;
        if (outcome.success) {
            m_report.success = true;
            if (outcome.typed) m_report.queued_as = outcome.typed->reply;
            if (m_options.hooks) m_options.hooks->sent = true;
            if (m_io.terminal) {
                m_io.err << m_command << ": sent; the server accepted the message ("
                         << FormatBytes(sockets.Accepted()) << " transmitted)\n";
            }
            return Finish(kExitSuccess);
        }
        // A server's reply brings its own line end.
        std::string_view error = outcome.error;
        while (error.ends_with('\n') || error.ends_with('\r')) error.remove_suffix(1);
        // Without a typed outcome (an object with no send left to report) nothing is known
        // of the cause.
        Diagnosis diagnosis{kExitUnavailable, {}};
        if (outcome.typed) {
            FailedSend failed{*outcome.typed, m_report.last_reply, *m_options.content.server,
                              sockets.Address(), m_report.port};
            failed.login_source = LoginSource();
            failed.sender = std::string(content::TrimSpaces(*m_options.from));
            if (!m_report.answers.empty()) failed.recipient = m_report.answers.back().address;
            diagnosis = Diagnose(failed, m_io.environment);
            m_failure = std::string(outcome::KindName(outcome.typed->kind));
        }
        // The first line in the command line's terms; the component's own words follow.
        if (!diagnosis.headline.empty()) {
            m_io.err << m_command << ": " << Escaped(diagnosis.headline) << "\n";
        }
        m_first_line = !diagnosis.headline.empty() ? diagnosis.headline : std::string(error);
        m_io.err << m_command << ": " << (error.empty() ? "the send failed" : Escaped(error))
                 << "\n";
        for (const std::string& cause : diagnosis.causes) {
            m_io.err << m_command << ": " << Escaped(cause) << "\n";
        }
        m_report.error = std::string(error);
        m_report.causes = diagnosis.causes;
        return Finish(diagnosis.status);
    }

    static constexpr const char* kCommand = "tarvex send";

    const SendOptions& m_given;
    SendOptions m_options;  // the options given, with the account's values beneath them
    platform::Platform& m_platform;
    CommandIo& m_io;
    const std::string m_command = m_given.hooks && !m_given.hooks->command.empty()
                                      ? m_given.hooks->command
                                      : std::string(kCommand);
    SendReport m_report;
    AccountOutcome m_account;
    RecipientLists m_lists;  // To's
    RecipientLists m_cc;
    RecipientLists m_bcc;
    RecipientLists m_reply_to;
    InputFile m_body;
    InputFile m_text_body;
    PasswordOutcome m_password;
    PasswordOutcome m_token;
    std::optional<double> m_deadline_seconds;
    bool m_in_batch = false;  // loaded for a batch, whose pool sends and reports
    // Until the send has an outcome, a failure is one the settings must mend.
    outcome::Disposition m_disposition = outcome::Disposition::Configuration;
    std::optional<std::string> m_message_for_queue;
    // The log: the file, the syslog facility, and what its line says of a failure. A send
    // that never began (bad usage, an unreadable input) is no message and gets no line.
    SendLog m_log;
    bool m_logging = false;
    int m_syslog = kNoSyslog;
    bool m_attempted = false;
    std::string m_failure;
    std::string m_first_line;
    // When the send began, for --verbose=time; shared with the traffic handler.
    std::shared_ptr<std::chrono::steady_clock::time_point> m_started =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
};

}  // namespace

struct BatchSend::Run {
    Run(const SendOptions& given, platform::Platform& platform, CommandIo& io)
        : options(given), send(options, platform, io) {}
    SendOptions options;
    SendRun send;
};

BatchSend::BatchSend(const SendOptions& options, platform::Platform& platform, CommandIo& io)
    : m_run(std::make_unique<Run>(options, platform, io)) {}
BatchSend::~BatchSend() = default;

std::optional<int> BatchSend::Load(automation::Runtime& runtime, ScriptedMailer& mailer) {
    return m_run->send.Load(runtime, mailer);
}
const std::string& BatchSend::Error() const {
    return m_run->send.Error();
}
Diagnosis BatchSend::Judge(const Outcome& outcome, ScriptedMailer& mailer) {
    return m_run->send.Judge(outcome, mailer);
}

int RunSend(const SendOptions& given, platform::Platform& platform, CommandIo& io) {
    return SendRun(given, platform, io).Run();
}

int RunTest(const TestOptions& given, platform::Platform& platform, CommandIo& io) {
    const std::string command = "tarvex test";
    TestOptions options = given;
    InputFile body = ReadBody(options.content);
    if (!body.content) {
        io.err << command << ": " << Escaped(body.error) << "\n";
        return body.status;
    }
    InputFile text_body = ReadTextBody(options.content);
    if (!text_body.content) {
        io.err << command << ": " << Escaped(text_body.error) << "\n";
        return text_body.status;
    }
    if (FileCheck files = CheckListedFiles(command, options.content, options.skip_missing, io.err);
        files.status) {
        return *files.status;
    }

    automation::Runtime runtime(platform);
    std::optional<AutomationError> refused;
    std::unique_ptr<ScriptedMailer> mailer = ScriptedMailer::Create(runtime, refused);
    if (!mailer) {
        Report(io.err, command, *refused);
        return kExitUnavailable;
    }
    mailer->Put("TestPathFolder", Variant(options.folder));
    if (options.fixed_date) {
        if (std::optional<AutomationError> refused =
                mailer->Put("FixedDate", Variant(*options.fixed_date))) {
            io.err << command << ": --fixed-date " << Escaped(*options.fixed_date)
                   << ": not an RFC 5322 or ISO 8601 date-time\n";
            return kExitUsage;
        }
    }
    // The content identifiers are made when the message is prepared, so the seed comes first.
    if (options.id_seed) mailer->Put("IdSeed", Variant(*options.id_seed));
    if (std::optional<std::string> problem =
            ApplyCharset(*mailer, options.content, body, {{*text_body.content}, {}})) {
        io.err << command << ": " << Escaped(*problem) << "\n";
        return kExitUsage;
    }
    if (std::optional<std::string> problem =
            Prepare(runtime, *mailer, options.content, std::move(*body.content),
                    std::move(*text_body.content))) {
        io.err << command << ": " << Escaped(*problem) << "\n";
        return kExitUsage;
    }

    std::vector<Variant> args{Variant(std::string())};
    Variant code;
    mailer->Call("SendTest", args, code);
    const std::int32_t* written = code.Get<std::int32_t>();
    if (written != nullptr && *written == 0) {
        std::string path = options.folder;
        if (!path.ends_with('/')) path.push_back('/');
        io.out << path << "TestEmail.eml\n";
        return kExitSuccess;
    }
    automation::Converted<std::string> error = args[0].ToText();
    std::string text = error ? *error : std::string();
    io.err << command << ": " << (text.empty() ? "the file was not written" : Escaped(text))
           << "\n";
    return kExitCannotCreate;
}

int RunProbe(platform::Platform& platform, CommandIo& io) {
    automation::Runtime runtime(platform);
    std::optional<AutomationError> refused;
    std::unique_ptr<ScriptedMailer> mailer = ScriptedMailer::Create(runtime, refused);
    if (!mailer) {
        Report(io.err, "tarvex probe", *refused);
        return kExitUnavailable;
    }
    auto line = [&](const char* key, std::string_view member) {
        Variant value;
        std::optional<AutomationError> error = mailer->Get(member, value);
        automation::Converted<bool> flag = value.ToBool();
        if (error || !flag) return false;
        io.out << key << "=" << (*flag ? "true" : "false") << "\n";
        return true;
    };
    if (!line("online", "IsOnline") || !line("proxy", "IsConnectionProxy")) {
        io.err << "tarvex probe: a probe gave no answer\n";
        return kExitUnavailable;
    }
    return io.out.flush() ? kExitSuccess : EX_IOERR;
}

}  // namespace tarvex::host
