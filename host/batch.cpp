#include "host/batch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>
#include <thread>

#include "automation/runtime.h"
#include "automation/send_line.h"
#include "automation/sign_in_policy.h"
#include "host/input_file.h"
#include "host/scripted_mailer.h"
#include "host/send_failure.h"
#include "host/shown_text.h"

namespace tarvex::host {

using automation::Variant;
using Json = nlohmann::json;

std::uint64_t LineHash(std::string_view line) {
    // FNV-1a: a line's identity in the journal, not a secret.
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : line) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

namespace {

constexpr const char* kCommand = "tarvex batch";

std::optional<std::string> TextOf(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return std::nullopt;
}

// A text, or a list of texts joined as `send` takes them.
std::optional<std::string> ListOf(const Json& value, std::string_view separator) {
    if (value.is_string()) return value.get<std::string>();
    if (!value.is_array()) return std::nullopt;
    std::string joined;
    for (const Json& item : value) {
        if (!item.is_string()) return std::nullopt;
        if (!joined.empty()) joined += separator;
        joined += item.get<std::string>();
    }
    return joined;
}

}  // namespace

BatchLine ReadBatchLine(const std::string& line, const SendOptions& base) {
    Json object = Json::parse(line, nullptr, false);
    if (object.is_discarded()) return {std::nullopt, "the line is not JSON"};
    if (!object.is_object()) return {std::nullopt, "the line is no JSON object"};
    SendOptions options = base;
    for (const auto& item : object.items()) {
        // Named, not bound: a lambda below refers to the key.
        const std::string& key = item.key();
        const Json& value = item.value();
        std::optional<std::string> text = TextOf(value);
        auto need_text = [&]() -> BatchLine { return {std::nullopt, key + ": a text is needed"}; };
        if (key == "from" || key == "from_name" || key == "to_name" || key == "subject" ||
            key == "body" || key == "body_file" || key == "body-file" || key == "charset" ||
            key == "account") {
            if (!text) return need_text();
            if (key == "from") options.from = *text;
            if (key == "from_name") options.from_name = *text;
            if (key == "to_name") options.to_name = *text;
            if (key == "subject") options.content.subject = *text;
            if (key == "body") options.content.body = *text;
            if (key == "charset") options.content.charset = *text;
            if (key == "account") options.account = *text;
            if (key == "body_file" || key == "body-file") {
                // Standard input holds the batch itself.
                if (*text == "-") return {std::nullopt, key + ": standard input holds the batch"};
                options.content.body_file = *text;
            }
        } else if (key == "to") {
            std::optional<std::string> to = ListOf(value, ", ");
            if (!to) return {std::nullopt, "to: a text or a list of texts is needed"};
            options.to = {*to};
        } else if (key == "files") {
            std::optional<std::string> files = ListOf(value, "*");
            if (!files) return {std::nullopt, "files: a text or a list of texts is needed"};
            options.content.files = *files;
        } else if (key == "html") {
            if (!value.is_boolean()) return {std::nullopt, "html: true or false is needed"};
            options.content.html = value.get<bool>();
        } else if (key == "cc" || key == "bcc" || key == "attachments" || key == "headers") {
            // Leaving them out would send a different message than the line asks for.
            return {std::nullopt, key + ": not taken by this version of tarvex"};
        } else {
            return {std::nullopt, "unknown field " + key};
        }
    }
    if (options.content.body && options.content.body_file) {
        return {std::nullopt, "body and body_file: only one of them"};
    }
    return {std::move(options), {}};
}

namespace {

// The lines the server took, each with the hash of its text, appended and flushed to the disk
// one by one, so that a run cut short anywhere leaves a record of all it knows was sent.
class Journal {
  public:
    Journal() = default;
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;
    ~Journal() {
        if (m_fd >= 0) ::close(m_fd);
    }

    std::optional<std::string> Open(const std::string& path) {
        bool existed = ::access(path.c_str(), F_OK) == 0;
        bool torn = false;
        if (existed) {
            std::ifstream in(path, std::ios::binary);
            if (!in) return "cannot read " + path;
            std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
            std::istringstream lines(text);
            // A record is written only once the server has taken the message. One cut off
            // by a crash has lost part of its hash, which then matches no line, so that line
            // goes again; the next record starts on a line of its own.
            torn = !text.empty() && text.back() != '\n';
            for (std::string record; std::getline(lines, record);) {
                std::istringstream fields(record);
                std::size_t number = 0;
                std::uint64_t hash = 0;
                if (fields >> number >> std::hex >> hash) m_done[number] = hash;
            }
        }
        m_fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd < 0) return "cannot open " + path + ": " + std::strerror(errno);
        if (torn && !Write("\n")) return "cannot write " + path + ": " + std::strerror(errno);
        if (!existed) {
            // The new file's name must survive a crash as well as its records.
            std::string folder = path.find('/') == std::string::npos
                                     ? std::string(".")
                                     : path.substr(0, std::max<std::size_t>(1, path.rfind('/')));
            int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dir >= 0) {
                ::fsync(dir);
                ::close(dir);
            }
        }
        return std::nullopt;
    }

    bool IsOpen() const { return m_fd >= 0; }
    bool Confirmed(std::size_t number, std::uint64_t hash) const {
        auto found = m_done.find(number);
        return found != m_done.end() && found->second == hash;
    }
    bool Record(std::size_t number, std::uint64_t hash) {
        std::ostringstream record;
        record << number << ' ' << std::hex << hash << '\n';
        return Write(record.str());
    }

  private:
    bool Write(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t wrote = ::write(m_fd, bytes.data() + done, bytes.size() - done);
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) return false;
            done += static_cast<std::size_t>(wrote);
        }
        return ::fdatasync(m_fd) == 0;
    }

    int m_fd = -1;
    std::map<std::size_t, std::uint64_t> m_done;
};

// A person asked for the password once answers for the whole batch, not once per line.
class AskedOnce final : public PasswordPrompt {
  public:
    explicit AskedOnce(PasswordPrompt& prompt) : m_prompt(prompt) {}
    bool Available() override { return m_answer.has_value() || m_prompt.Available(); }
    std::optional<std::string> Ask(std::string_view prompt) override {
        if (!m_answer) m_answer = m_prompt.Ask(prompt);
        return m_answer;
    }

  private:
    PasswordPrompt& m_prompt;
    std::optional<std::string> m_answer;
};

// One message under way on a connection of the pool: its own output for the send's steps,
// which the batch reports as the message's error.
struct Job {
    Job(std::size_t line_number, std::uint64_t line_hash, const SendOptions& options,
        platform::Platform& platform, CommandIo& io)
        : number(line_number),
          hash(line_hash),
          own_io{out, err, false, io.prompt, io.environment},
          send(options, platform, own_io) {}
    std::size_t number;
    std::uint64_t hash;
    std::ostringstream out;
    std::ostringstream err;
    CommandIo own_io;
    BatchSend send;
    int attempts = 1;
    Json recipients = Json::array();
};

// One connection of the pool: a run time of its own, so an engine and a kept connection of
// its own, on the one message loop. Its messages go in line, each behind the one before
// before that one's replies are in, where the server allows it; their outcomes come in order.
struct Slot {
    std::unique_ptr<automation::Runtime> runtime;
    std::unique_ptr<ScriptedMailer> mailer;
    std::deque<std::unique_ptr<Job>> jobs;     // under way, oldest first
    std::deque<std::unique_ptr<Job>> retries;  // to go again, before the next line
    std::unique_ptr<Job> ready;                // loaded, waiting to go behind the others
    // The outcome of the job that is sent now, while it is; on the next Send.
    Job* sending = nullptr;
};

// The settings a line may have changed, back to what the object starts with, so that each
// line is sent with its own options alone.
void ResetSettings(ScriptedMailer& mailer) {
    const std::pair<const char*, Variant> defaults[] = {
        {"Server", Variant("")},
        {"Port", Variant(std::int32_t{25})},
        {"FromName", Variant("")},
        {"ToName", Variant("")},
        {"Subject", Variant("")},
        {"UserName", Variant("")},
        {"Password", Variant("")},
        {"AccessToken", Variant("")},
        {"PlainText", Variant(true)},
        {"BypassPassword", Variant(false)},
        {"Security", Variant(std::int32_t{1})},
        {"VerifyServer", Variant(true)},
        {"TrustFile", Variant("")},
        {"Timeout", Variant(std::int32_t{0})},
    };
    for (const auto& [member, value] : defaults) mailer.Put(member, value);
}

// Where the queue takes a temporary failure instead of the batch's own retry, once there is
// one to take it; until then every such failure is tried once more.
bool HandedToQueue(const Job&, const outcome::SendOutcome&) {
    return false;
}

// Ctrl-C or a termination request: no further line is begun, the messages under way finish
// and are journaled. A second one ends the process at once.
volatile std::sig_atomic_t g_stop = 0;

extern "C" void OnStopSignal(int signal_number) {
    g_stop = 1;
    std::signal(signal_number, SIG_DFL);
}

// The handlers for the length of a run, and the ones before it again afterwards.
class StopSignals {
  public:
    StopSignals() {
        g_stop = 0;
        m_interrupt = std::signal(SIGINT, OnStopSignal);
        m_terminate = std::signal(SIGTERM, OnStopSignal);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
    ~StopSignals() {
        std::signal(SIGINT, m_interrupt);
        std::signal(SIGTERM, m_terminate);
    }
    bool Stopped() const { return g_stop != 0; }

  private:
    void (*m_interrupt)(int);
    void (*m_terminate)(int);
};

// A line of the batch to send, by its number in the file.
struct PendingLine {
    std::size_t number;
    std::string line;
};

// Reads the lines' JSON on a thread of its own, in order, a bounded run ahead of the sends,
// so that the sends do not wait for it.
class LineParser {
  public:
    LineParser(const std::vector<PendingLine>& lines, const SendOptions& base)
        : m_lines(lines), m_base(base), m_thread([this] { Run(); }) {}
    LineParser(const LineParser&) = delete;
    LineParser& operator=(const LineParser&) = delete;
    ~LineParser() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_space.notify_all();
        m_thread.join();
    }

    // The next line's, in the lines' order; waits for it.
    BatchLine Next() {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_read.empty()) {
            m_taker_waits = true;
            m_filled.wait(lock, [this] { return !m_read.empty(); });
            m_taker_waits = false;
        }
        BatchLine read = std::move(m_read.front());
        m_read.pop_front();
        // The reader is woken once half its run is taken, not for every line.
        bool wake = m_reader_waits && m_read.size() <= kAhead / 2;
        lock.unlock();
        if (wake) m_space.notify_one();
        return read;
    }

  private:
    static constexpr std::size_t kAhead = 256;

    void Run() {
        for (const PendingLine& pending : m_lines) {
            BatchLine read;
            try {
                read = ReadBatchLine(pending.line, m_base);
            } catch (const std::bad_alloc&) {
                read = {std::nullopt, "not enough memory to read the line"};
            }
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!m_stop && m_read.size() >= kAhead) {
                m_reader_waits = true;
                m_space.wait(lock, [this] { return m_stop || m_read.size() <= kAhead / 2; });
                m_reader_waits = false;
            }
            if (m_stop) return;
            m_read.push_back(std::move(read));
            bool wake = m_taker_waits;
            lock.unlock();
            if (wake) m_filled.notify_one();
        }
    }

    const std::vector<PendingLine>& m_lines;
    const SendOptions& m_base;
    std::mutex m_mutex;
    std::condition_variable m_space;
    std::condition_variable m_filled;
    std::deque<BatchLine> m_read;
    bool m_stop = false;
    bool m_taker_waits = false;
    bool m_reader_waits = false;
    std::thread m_thread;  // last, once the rest is there
};

std::string WithoutLineEnd(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

class BatchRun {
  public:
    BatchRun(const BatchOptions& options, platform::Platform& platform, CommandIo& io)
        : m_options(options),
          m_platform(platform),
          m_io(io),
          m_prompt(io.prompt),
          m_line_io{io.out, io.err, io.terminal, m_prompt, io.environment} {}

    int Run() {
        InputFile input = ReadInput(m_options.input);
        if (!input.content) {
            m_io.err << kCommand << ": " << Escaped(input.error) << "\n";
            return input.status;
        }
        if (m_options.journal) {
            if (std::optional<std::string> problem = m_journal.Open(*m_options.journal)) {
                m_io.err << kCommand << ": --journal: " << Escaped(*problem) << "\n";
                return kExitCannotCreate;
            }
        }
        const std::string& text = *input.content;
        std::size_t number = 0;
        for (std::size_t at = 0; at < text.size();) {
            std::size_t end = std::min(text.find('\n', at), text.size());
            std::string line = text.substr(at, end - at);
            at = end + 1;
            ++number;
            if (line.ends_with('\r')) line.pop_back();
            if (line.find_first_not_of(" \t") == std::string::npos) continue;
            if (m_journal.IsOpen() && m_journal.Confirmed(number, LineHash(line))) continue;
            m_lines.push_back({number, std::move(line)});
        }
        m_total = m_lines.size();
        if (m_total == 0) return kExitSuccess;
        if (std::optional<int> status = MakePool()) return *status;
        m_parser = std::make_unique<LineParser>(m_lines, m_options.base);

        m_started = std::chrono::steady_clock::now();
        StopSignals signals;
        for (;;) {
            if (signals.Stopped()) {
                m_left += m_lines.size() - m_next;
                m_next = m_lines.size();
                for (Slot& slot : m_slots) {
                    // Loaded but not sent: not begun. A retry goes, as it would have at once.
                    if (slot.ready && slot.ready->attempts == 1) {
                        ++m_left;
                        slot.ready.reset();
                    }
                }
            }
            bool busy = false;
            for (Slot& slot : m_slots) {
                Collect(slot);
                Fill(slot);
                busy = busy || !slot.jobs.empty() || !slot.retries.empty() || slot.ready;
            }
            // A finished message's result line is written once the next messages have gone.
            WriteResults();
            m_io.out << std::flush;
            DrawProgress();
            if (!busy) break;
            m_platform.loop.RunOnce(200);
        }
        ClearProgress();
        m_io.out << std::flush;
        QuitAll();
        if (m_left > 0) {
            m_io.err << kCommand << ": stopped; " << m_left << " of " << m_total
                     << " messages not begun"
                     << (m_options.journal ? ": run it again with the same --journal to send them"
                                           : "")
                     << "\n";
            if (m_status == kExitSuccess) m_status = kExitTemporary;
        }
        return m_status;
    }

  private:
    std::optional<int> MakePool() {
        std::size_t count =
            std::min<std::size_t>(static_cast<std::size_t>(m_options.connections), m_total);
        for (std::size_t n = 0; n < count; ++n) {
            Slot slot;
            slot.runtime = std::make_unique<automation::Runtime>(m_platform);
            std::optional<automation::AutomationError> refused;
            slot.mailer = ScriptedMailer::Create(*slot.runtime, refused);
            if (!slot.mailer) {
                m_io.err << kCommand << ": " << refused->description << " (error "
                         << refused->number << ")\n";
                return kExitUnavailable;
            }
            if (!m_options.base.allow_plain_auth) automation::RequireTlsForSignIn(*slot.runtime);
            slot.mailer->Put("KeepOpen", Variant(std::int32_t{kKeepOpenSeconds}));
            automation::SetSendsInLine(*slot.runtime, true);
            slot.mailer->KeepEveryFinish();
            m_slots.push_back(std::move(slot));
        }
        for (Slot& slot : m_slots) {
            Slot* owner = &slot;
            // A recipient's reply is for the oldest message whose outcome has not come yet, or
            // for the one being sent, should it end at once.
            slot.mailer->OnRecipient([owner](const std::string& address, int code,
                                             const std::string&) {
                std::size_t ended = owner->mailer->FinishesWaiting();
                Job* job = ended < owner->jobs.size() ? owner->jobs[ended].get() : owner->sending;
                if (job) job->recipients.push_back({{"address", address}, {"code", code}});
            });
        }
        return std::nullopt;
    }

    // Starts messages on the slot while it takes more: one when it has none under way, and
    // more behind it while its connection takes them in line. A message is loaded into the
    // slot's settings first, since they decide whether it can go behind; one that cannot
    // waits, loaded, until the messages ahead have their outcomes. A Send then would end them.
    void Fill(Slot& slot) {
        while (slot.jobs.size() < kInLine) {
            if (!slot.ready) slot.ready = LoadNext(slot);
            if (!slot.ready) return;
            if (!slot.jobs.empty() && !automation::TakesNextInLine(*slot.runtime)) return;
            Send(slot, std::move(slot.ready));
        }
    }

    // A message to retry, or the next line that makes one, with its settings loaded; lines
    // that do not are reported on the way. Nothing when there is none.
    std::unique_ptr<Job> LoadNext(Slot& slot) {
        while (!slot.retries.empty()) {
            std::unique_ptr<Job> job = std::move(slot.retries.front());
            slot.retries.pop_front();
            // The settings hold another line's by now.
            ResetSettings(*slot.mailer);
            if (std::optional<int> status = job->send.Load(*slot.runtime, *slot.mailer)) {
                Done(*job, false, *status, job->send.Error(), {}, {});
                continue;
            }
            return job;
        }
        while (m_next < m_lines.size()) {
            const auto& [number, line] = m_lines[m_next++];
            BatchLine read = m_parser->Next();
            if (!read.options) {
                Report(number, false, kExitDataError, read.error, {}, {}, Json::array(), 0);
                continue;
            }
            // The hash is the line's name in the journal alone.
            std::uint64_t hash = m_journal.IsOpen() ? LineHash(line) : 0;
            auto job = std::make_unique<Job>(number, hash, *read.options, m_platform, m_line_io);
            ResetSettings(*slot.mailer);
            if (std::optional<int> status = job->send.Load(*slot.runtime, *slot.mailer)) {
                Report(number, false, *status, job->send.Error(), {}, {}, Json::array(), 0);
                continue;
            }
            return job;
        }
        return nullptr;
    }

    void Send(Slot& slot, std::unique_ptr<Job> job) {
        std::vector<Variant> no_args;
        Variant no_result;
        std::size_t waiting = slot.mailer->FinishesWaiting();
        slot.sending = job.get();
        slot.mailer->Call("Send", no_args, no_result);
        slot.sending = nullptr;
        // Refused before it went anywhere: its outcome came at once, behind the others'.
        if (slot.mailer->FinishesWaiting() > waiting) {
            std::optional<Outcome> outcome = slot.mailer->TakeFinish(true);
            Complete(slot, std::move(job), *outcome);
            return;
        }
        slot.jobs.push_back(std::move(job));
    }

    // The outcomes that have come, each for the oldest message under way.
    void Collect(Slot& slot) {
        while (!slot.jobs.empty() && slot.mailer->FinishesWaiting() > 0) {
            std::unique_ptr<Job> job = std::move(slot.jobs.front());
            slot.jobs.pop_front();
            Complete(slot, std::move(job), *slot.mailer->TakeFinish());
        }
    }

    void Complete(Slot& slot, std::unique_ptr<Job> job, const Outcome& outcome) {
        if (!outcome.success && outcome.typed && job->attempts == 1 &&
            outcome::DispositionOf(*outcome.typed) == outcome::Disposition::Temporary &&
            !HandedToQueue(*job, *outcome.typed)) {
            ++job->attempts;
            job->recipients = Json::array();
            slot.retries.push_back(std::move(job));
            return;
        }
        Diagnosis diagnosis = job->send.Judge(outcome, *slot.mailer);
        std::optional<std::string> reply;
        std::optional<std::string> message_id;
        if (outcome.success && outcome.typed) {
            reply = WithoutLineEnd(outcome.typed->reply);
            const std::string& id = outcome.typed->facts.message_id;
            if (!id.empty()) message_id = id;
        }
        Done(*job, outcome.success, diagnosis.status, WithoutLineEnd(outcome.error),
             std::move(reply), std::move(message_id));
    }

    // A message's end: its journal record at once, its result line with the others after the
    // next messages have gone.
    void Done(Job& job, bool success, int status, std::string error,
              std::optional<std::string> reply, std::optional<std::string> message_id) {
        if (success && m_journal.IsOpen() && !m_journal.Record(job.number, job.hash)) {
            m_io.err << kCommand << ": --journal: cannot write: " << std::strerror(errno) << "\n";
            m_status = m_status == kExitSuccess ? kExitCannotCreate : m_status;
        }
        m_finished.push_back(Finished{job.number, success, status, std::move(error),
                                      std::move(reply), std::move(message_id),
                                      std::move(job.recipients), job.attempts});
    }

    void WriteResults() {
        for (Finished& finished : m_finished) {
            Report(finished.number, finished.success, finished.status, finished.error,
                   finished.reply, finished.message_id, finished.recipients, finished.attempts);
        }
        m_finished.clear();
    }

    // A message's result, kept for its line until the next message has gone.
    struct Finished {
        std::size_t number;
        bool success;
        int status;
        std::string error;
        std::optional<std::string> reply;
        std::optional<std::string> message_id;
        Json recipients;
        int attempts;
    };

    void Report(std::size_t number, bool success, int status, const std::string& error,
                const std::optional<std::string>& reply,
                const std::optional<std::string>& message_id, const Json& recipients,
                int attempts) {
        ++m_done;
        if (!success) {
            ++m_failed;
            // The status is the first failed line's, whatever order the lines end in.
            bool first =
                m_status == kExitSuccess || (m_first_failed > 0 && number < m_first_failed);
            if (first) {
                m_status = status;
                m_first_failed = number;
            }
        }
        Json object = {
            {"line", number},
            {"success", success},
            {"exit_code", status},
            {"reply", reply ? Json(*reply) : Json()},
            {"message_id", message_id ? Json(*message_id) : Json()},
            {"recipients", recipients},
            {"attempts", attempts},
            {"error", error},
        };
        ClearProgress();
        // Flushed once a round of the loop, with the other lines of the round.
        m_io.out << object.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
    }

    void DrawProgress() {
        if (!m_io.terminal) return;
        auto now = std::chrono::steady_clock::now();
        if (m_drawn && now - m_last_draw < std::chrono::milliseconds(100)) return;
        double seconds = std::chrono::duration<double>(now - m_started).count();
        std::ostringstream line;
        line.precision(1);
        line << std::fixed << m_done << "/" << m_total << " done, "
             << (seconds > 0 ? static_cast<double>(m_done) / seconds : 0.0) << "/s, " << m_failed
             << " failed";
        m_io.err << "\r" << line.str() << "\x1b[K" << std::flush;
        m_drawn = true;
        m_last_draw = now;
    }
    void ClearProgress() {
        if (m_drawn) m_io.err << "\r\x1b[K" << std::flush;
        m_drawn = false;
    }

    // Every kept connection says QUIT and has its reply, each within QUIT's limit.
    void QuitAll() {
        for (Slot& slot : m_slots) slot.runtime->QuitKept();
        auto quitting = [this] {
            for (const Slot& slot : m_slots) {
                if (slot.runtime->Quitting()) return true;
            }
            return false;
        };
        while (quitting() && m_platform.loop.HasWatches()) m_platform.loop.RunOnce(200);
        m_slots.clear();
    }

    // How many messages a connection has under way at most, one behind the other.
    static constexpr std::size_t kInLine = 32;

    // Long enough for the next message of the batch, short enough not to hold a server's
    // connection once the batch stops between two.
    static constexpr int kKeepOpenSeconds = 30;

    const BatchOptions& m_options;
    platform::Platform& m_platform;
    CommandIo& m_io;
    AskedOnce m_prompt;
    CommandIo m_line_io;  // what each line's steps see: the prompt asked once
    Journal m_journal;
    // The lines that make messages, in order, and the first not yet begun.
    std::vector<PendingLine> m_lines;
    std::size_t m_next = 0;
    std::unique_ptr<LineParser> m_parser;  // after the lines it reads
    std::vector<Slot> m_slots;
    std::vector<Finished> m_finished;  // result lines still to write
    std::size_t m_total = 0;
    std::size_t m_done = 0;
    std::size_t m_failed = 0;
    std::size_t m_left = 0;  // not begun, once stopped
    int m_status = kExitSuccess;
    std::size_t m_first_failed = 0;  // the line whose status m_status is; 0 for none
    std::chrono::steady_clock::time_point m_started;
    std::chrono::steady_clock::time_point m_last_draw;
    bool m_drawn = false;
};

}  // namespace

int RunBatch(const BatchOptions& options, platform::Platform& platform, CommandIo& io) {
    return BatchRun(options, platform, io).Run();
}

}  // namespace tarvex::host
