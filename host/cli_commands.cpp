#include "host/cli_commands.h"

#include <algorithm>
#include <chrono>
#include <ostream>
#include <sstream>

#include <cmath>
#include <nlohmann/json.hpp>
#include "automation/dry_run.h"
#include "automation/runtime.h"
#include "automation/sign_in_policy.h"
#include "content/codepage.h"
#include "content/message_options.h"
#include "content/prepare.h"
#include "content/text_match.h"
#include "host/account_file.h"
#include "host/exit_status.h"
#include "host/input_file.h"
#include "host/progress.h"
#include "host/recipient_forms.h"
#include "host/scripted_mailer.h"
#include "host/send_failure.h"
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
    if (!content.files) return {};
    FileCheck check;
    std::string kept;
    bool dropped = false;
    for (const std::string& entry : ListedFiles(*content.files)) {
        std::optional<std::string> problem = UnreadableFile(entry);
        if (!problem) {
            if (!kept.empty()) kept.push_back('*');
            kept += entry;
            continue;
        }
        if (skip_missing) {
            err << command << ": warning: " << Escaped(*problem) << "; it is left out\n";
            dropped = true;
            continue;
        }
        err << command << ": --files: " << Escaped(*problem) << "\n";
        if (!check.status) check = {kExitNoInput, "--files: " + *problem};
    }
    if (check.status) {
        err << command << ": --skip-missing sends without the files that cannot be read\n";
    } else if (dropped) {
        content.files = kept;
    }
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

void PutIfGiven(ScriptedMailer& mailer, std::string_view member,
                const std::optional<std::string>& value) {
    if (value) mailer.Put(member, Variant(*value));
}

// Mode first: the mode in force when the body is prepared decides how it is prepared.
void Prepare(ScriptedMailer& mailer, const ContentOptions& content, std::string body) {
    if (content.html) mailer.Put("PlainText", Variant(false));
    PutIfGiven(mailer, "Server", content.server);
    PutIfGiven(mailer, "Subject", content.subject);
    std::vector<Variant> args{Variant(std::move(body)), Variant(content.files.value_or(""))};
    Variant result;
    mailer.Call("PrepareEmail", args, result);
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
            platform.hmac,  platform.idna};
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
        for (const std::string& file : ListedFiles(content.files.value_or(""))) {
            std::string_view name = content::FileNameOf(file);
            code_page = code_page || !content::IsUtf8(name);
            names.push_back(content::IsUtf8(name) ? std::string(name)
                                                  : content::FromCodePage(name));
        }
        std::vector<std::string_view> texts(message.texts.begin(), message.texts.end());
        texts.push_back(content.subject ? std::string_view(*content.subject) : "");
        texts.push_back(*body.content);
        texts.insert(texts.end(), names.begin(), names.end());
        std::vector<std::string_view> addresses(message.addresses.begin(), message.addresses.end());
        choice = content::CharsetName(content::AutomaticCharset(texts, addresses, code_page));
    }
    std::optional<AutomationError> error = mailer.Put("Charset", Variant(choice));
    if (!error) return std::nullopt;
    return "charset = " + choice + ": " + error->description;
}

// What --json writes when a send ends.
struct SendReport {
    bool success = false;
    std::string error;
    std::vector<std::string> causes;
    std::string last_reply;
    std::optional<std::string> server;
    int port = 25;
    std::vector<std::string> recipients;
    std::uint64_t bytes_sent = 0;
    double seconds = 0;
};

void WriteReport(std::ostream& out, const SendReport& report, int status) {
    nlohmann::json object = {
        {"success", report.success},
        {"error", report.error},
        {"causes", report.causes},
        {"last_reply", report.last_reply},
        {"exit_code", status},
        {"server", report.server ? nlohmann::json(*report.server) : nlohmann::json()},
        {"port", report.port},
        {"recipients", report.recipients},
        {"bytes_sent", report.bytes_sent},
        {"seconds", report.seconds},
    };
    // A server's bytes need not be UTF-8; what is not becomes U+FFFD rather than no report.
    out << object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n"
        << std::flush;
}

// The first address of the send that is not a mailbox, before anything goes out.
struct AddressRefusal {
    std::string text;
    bool from_account = false;
};

std::optional<AddressRefusal> RefusedAddress(const SendOptions& given, const SendOptions& options,
                                             const std::vector<std::string>& recipients) {
    // The automatic charset is UTF-8 whenever an address is not ASCII.
    bool utf8 = !options.content.charset ||
                !content::EqualsCaseless(*options.content.charset, "iso-8859-1");
    std::string_view from = content::TrimSpaces(*options.from);
    if (std::optional<std::string> problem = MailboxProblem(from, utf8)) {
        bool from_account = !given.from.has_value();
        std::string place = from_account ? "from = " : "--from ";
        return AddressRefusal{place + "`" + std::string(from) + "`: " + *problem, from_account};
    }
    for (const std::string& address : recipients) {
        if (std::optional<std::string> problem = MailboxProblem(address, utf8)) {
            return AddressRefusal{"--to `" + address + "`: " + *problem};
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
        if (std::optional<int> status = ReadInputs()) return *status;
        if (std::optional<int> status = ObtainSecrets()) return *status;
        return Send();
    }

    // A message of a batch: the same steps up to the send, on a mailer of the batch's pool,
    // which sends it and pumps the loop itself.
    std::optional<int> Load(ScriptedMailer& mailer) {
        if (std::optional<int> status = TakeAccount()) return *status;
        if (std::optional<int> status = CheckOptions()) return *status;
        if (std::optional<int> status = ReadInputs()) return *status;
        if (std::optional<int> status = ObtainSecrets()) return *status;
        return Configure(mailer);
    }
    const std::string& Error() const { return m_report.error; }
    Diagnosis Judge(const Outcome& outcome, ScriptedMailer& mailer) {
        if (outcome.success) return {kExitSuccess, {}};
        if (!outcome.typed) return {kExitUnavailable, {}};
        FailedSend failed{
            *outcome.typed, LastReply(mailer), *m_options.content.server, {}, m_report.port};
        return Diagnose(failed, m_io.environment);
    }

  private:
    int Finish(int status) {
        if (m_options.json) WriteReport(m_io.out, m_report, status);
        return status;
    }
    int Fail(int status, const std::string& error) {
        m_io.err << kCommand << ": " << Escaped(error) << "\n";
        m_report.error = error;
        return Finish(status);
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
                m_io.err << kCommand << ": note: " << Escaped(bound.note) << "\n";
            }
            ApplyAccount(m_account.account->settings, m_options);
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
        if (m_options.to.empty()) return Fail(kExitUsage, "--to is needed");
        auto recipients = SplitRecipients(m_options.to);
        if (const std::string* problem = std::get_if<std::string>(&recipients)) {
            return Fail(kExitUsage, *problem);
        }
        m_lists = std::get<RecipientLists>(std::move(recipients));
        m_report.recipients = m_lists.each;
        if (std::optional<AddressRefusal> refused =
                RefusedAddress(m_given, m_options, m_lists.each)) {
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
        FileCheck files =
            CheckListedFiles(kCommand, m_options.content, m_options.skip_missing, m_io.err);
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
    std::optional<int> Configure(ScriptedMailer& mailer) {
        if (m_options.verbose) {
            // On a terminal, what the server wrote is shown escaped, since a terminal would act
            // on its control characters; into a pipe or file it goes exactly as it is.
            bool terminal = m_io.terminal;
            CommandIo& io = m_io;
            mailer.OnTalk([&io, terminal](const std::string& text) {
                io.err << (terminal ? Escaped(text) : text) << std::flush;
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
        PutIfGiven(mailer, "UserName", m_options.user);
        PutIfGiven(mailer, "Password", m_password.password);
        if (m_options.bypass_password) mailer.Put("BypassPassword", Variant(true));
        PutIfGiven(mailer, "AccessToken", m_token.password);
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
        MessageTexts texts{{m_options.from_name.value_or(""), to_names.value_or("")},
                           {*m_options.from, m_lists.addresses}};
        if (std::optional<std::string> problem =
                ApplyCharset(mailer, m_options.content, m_body, texts)) {
            if (!m_given.content.charset && m_account.account) {
                return Fail(kExitConfig, AccountPlace(*m_account.account) + ": " + *problem);
            }
            return Fail(kExitUsage, *problem);
        }
        Prepare(mailer, m_options.content, std::move(*m_body.content));
        return std::nullopt;
    }

    int Send() {
        CountingSocketLayer sockets(m_platform.sockets);
        CountingTlsService tls(m_platform.tls, sockets);
        platform::Platform counted = Counted(m_platform, sockets, tls);
        automation::Runtime runtime(counted);
        std::optional<AutomationError> refused;
        std::unique_ptr<ScriptedMailer> mailer = ScriptedMailer::Create(runtime, refused);
        if (!mailer) {
            Report(m_io.err, kCommand, *refused);
            m_report.error = refused->description;
            return Finish(kExitUnavailable);
        }
        // A person at a command line gets no password sent in the clear unless they say so.
        if (!m_options.allow_plain_auth) automation::RequireTlsForSignIn(runtime);
        if (std::optional<int> status = Configure(*mailer)) return *status;
        if (m_options.dry_run) return WriteDryRun(runtime, m_io, kCommand);

        // The header block, the layout's own lines and the dialogue's commands come on top.
        std::uint64_t total = automation::PreparedBytes(runtime) + 2048;
        // The traffic report is the progress when it is on; the two would garble each other.
        ProgressLine progress(m_io.err, m_io.terminal && !m_options.verbose);
        std::vector<Variant> no_args;
        Variant no_result;
        auto started = std::chrono::steady_clock::now();
        mailer->Call("Send", no_args, no_result);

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

        switch (pumped) {
            case PumpResult::Finished:
                return ReportOutcome(*mailer->Finished(), sockets);
            case PumpResult::TimedOut: {
                std::ostringstream text;
                text << "no outcome within " << m_deadline_seconds.value_or(seconds)
                     << " seconds; the send was abandoned";
                return Fail(kExitTemporary, text.str());
            }
            case PumpResult::Stalled:
                return Fail(kExitTemporary, "the connection ended without an outcome");
        }
        return Finish(kExitUnavailable);
    }

    int ReportOutcome(const Outcome& outcome, const CountingSocketLayer& sockets) {
        if (outcome.success) {
            m_report.success = true;
            if (m_io.terminal) {
                m_io.err << kCommand << ": sent; the server accepted the message ("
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
            diagnosis = Diagnose(failed, m_io.environment);
        }
        m_io.err << kCommand << ": " << (error.empty() ? "the send failed" : Escaped(error))
                 << "\n";
        for (const std::string& cause : diagnosis.causes) {
            m_io.err << kCommand << ": " << Escaped(cause) << "\n";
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
    SendReport m_report;
    AccountOutcome m_account;
    RecipientLists m_lists;
    InputFile m_body;
    PasswordOutcome m_password;
    PasswordOutcome m_token;
    std::optional<double> m_deadline_seconds;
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

std::optional<int> BatchSend::Load(ScriptedMailer& mailer) {
    return m_run->send.Load(mailer);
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
    if (std::optional<std::string> problem = ApplyCharset(*mailer, options.content, body, {})) {
        io.err << command << ": " << Escaped(*problem) << "\n";
        return kExitUsage;
    }
    Prepare(*mailer, options.content, std::move(*body.content));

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
