#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/ready_send.h"
#include "support/scripted_peer.h"

namespace tarvex::testing {
namespace {

const std::filesystem::path kFolder =
    std::filesystem::path(TARVEX_SOURCE_DIR) / "tests/transcripts";

// What the client does in turn: a send with its outcome, after the properties put and the
// preparation before it; the loop's clock moved on; the object released.
struct Turn {
    enum class What { Send, Elapse, Release };
    What what = What::Send;
    std::vector<std::pair<std::string, std::string>> settings;
    std::optional<std::string> body;         // prepared again, after the settings
    std::optional<std::string> message;      // sent with SendMessage instead of Send
    std::optional<std::size_t> chunk_bytes;  // the body octets of each BDAT chunk but the last
    std::vector<std::string> talk;           // OnTalk items that must be among those raised
    bool success = false;
    std::string error;
    int seconds = 0;  // with Elapse
    // Begun behind the send before it on its connection, before that one's replies are in.
    bool behind = false;
};

// One transcript file, read into the peer's script and what the client must do with it.
struct Transcript {
    std::string name;
    std::vector<Turn> turns;
    // What the fake TLS session finds: a certificate that fails with this reason, or a
    // handshake that fails with this reason.
    std::optional<std::string> unverified;
    std::optional<std::string> handshake_failure;
    PeerScript script;
    std::string client;  // every byte the client must send
    std::string server;  // every byte the client must receive
};

std::string Unescaped(std::string text) {
    for (auto [from, to] : {std::pair{"\\r", "\r"}, std::pair{"\\n", "\n"}}) {
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at))
            text.replace(at, 2, to);
    }
    return text;
}

// The lines of a file with its includes spliced in.
std::vector<std::string> Lines(const std::filesystem::path& path) {
    std::ifstream file(path);
    EXPECT_TRUE(file) << path;
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        if (line.starts_with("include ")) {
            for (std::string& included : Lines(kFolder / line.substr(8)))
                lines.push_back(std::move(included));
        } else {
            lines.push_back(std::move(line));
        }
    }
    return lines;
}

// The greeting is what the server sends before the client's first line; every later server
// block answers the command the client has just completed. The client's lines between a
// go-ahead for DATA and the closing "." are one command.
Transcript Read(const std::filesystem::path& path) {
    Transcript transcript;
    transcript.name = path.filename().string();
    PeerScript& script = transcript.script;
    script.greeting.clear();
    std::size_t commands = 0;
    bool in_data = false;
    bool data_asked = false;
    bool server_turn = true;
    bool greeting_next = false;  // after the client connects anew
    bool released = false;       // nobody reads the server any more
    std::size_t chunk_left = 0;  // octets of a BDAT chunk still to come
    Turn next;
    for (const std::string& line : Lines(path)) {
        if (line.empty() || line.starts_with("#")) continue;
        if (line.starts_with("set ")) {
            std::size_t gap = line.find(' ', 4);
            next.settings.emplace_back(line.substr(4, gap - 4), line.substr(gap + 1));
        } else if (line.starts_with("chunk ")) {
            next.chunk_bytes = std::stoul(line.substr(6));
        } else if (line.starts_with("talk: ")) {
            next.talk.push_back(Unescaped(line.substr(6)));
        } else if (line.starts_with("prepare ")) {
            next.body = Unescaped(line.substr(8));
        } else if (line.starts_with("message ")) {
            next.message = Unescaped(line.substr(8));
        } else if (line.starts_with("elapse ")) {
            next.what = Turn::What::Elapse;
            next.seconds = std::stoi(line.substr(7));
            transcript.turns.push_back(std::exchange(next, Turn{}));
        } else if (line == "behind") {
            next.behind = true;
        } else if (line == "release") {
            next.what = Turn::What::Release;
            transcript.turns.push_back(std::exchange(next, Turn{}));
            released = true;
        } else if (line == "C: <connect>") {
            greeting_next = true;
        } else if (line.starts_with("tls unverified ")) {
            transcript.unverified = line.substr(15);
        } else if (line.starts_with("tls fails ")) {
            transcript.handshake_failure = line.substr(10);
        } else if (line.starts_with("finish: ")) {
            std::string outcome = line.substr(8);
            next.success = outcome == "success";
            if (outcome.starts_with("failure ")) next.error = Unescaped(outcome.substr(8));
            transcript.turns.push_back(std::exchange(next, Turn{}));
        } else if (line == "S: <close>") {
            // The command before the close gets no reply; a later connection goes on.
            script.closes_after.push_back(transcript.server.size());
            script.replies.resize(commands);
        } else if (line == "S: <reset>") {
            script.hang_up_after = transcript.server.size();
            script.reset = true;
            script.replies.resize(commands);
        } else if (line.starts_with("S: ")) {
            std::string bytes = line.substr(3) + "\r\n";
            // A reply the client no longer reads is the script's alone.
            if (!released) transcript.server += bytes;
            if (greeting_next) {
                // The peer greets each connection the same way.
            } else if (commands == 0) {
                script.greeting += bytes;
            } else {
                if (!server_turn) {
                    if (data_asked && bytes[0] < '4') in_data = true;
                    data_asked = false;
                }
                script.replies.resize(commands);
                script.replies.back() += bytes;
            }
            server_turn = true;
        } else if (line.starts_with("C: ") || line.starts_with("C- ")) {
            greeting_next = false;
            std::string text = line.substr(3);
            std::string bytes = line.starts_with("C: ") ? text + "\r\n" : text;
            transcript.client += bytes;
            if (chunk_left > 0) {
                // A BDAT command ends with the last octet of its chunk.
                EXPECT_LE(bytes.size(), chunk_left) << transcript.name << ": " << line;
                chunk_left -= std::min(bytes.size(), chunk_left);
                if (chunk_left == 0) ++commands;
            } else if (!in_data && text.starts_with("BDAT ")) {
                chunk_left = std::stoul(text.substr(5));
                if (chunk_left == 0) ++commands;
            } else if (in_data) {
                if (text == ".") {
                    in_data = false;
                    ++commands;
                }
            } else {
                ++commands;
                data_asked = text == "DATA";
            }
            server_turn = false;
            if (released) script.replies.resize(commands);
        } else {
            ADD_FAILURE() << transcript.name << ": unreadable line: " << line;
        }
    }
    return transcript;
}

std::vector<Transcript> AllTranscripts() {
    std::vector<Transcript> all;
    for (const auto& entry : std::filesystem::directory_iterator(kFolder)) {
        std::string name = entry.path().filename().string();
        // message.txt and its kind are pieces the transcripts include.
        if (entry.path().extension() != ".txt" || name.starts_with("message.")) continue;
        all.push_back(Read(entry.path()));
    }
    std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.name < b.name; });
    return all;
}

// Plays one transcript with the server's output delivered as the script says; the client's
// bytes, the bytes it took in and the outcome must be the transcript's exactly.
void Play(const Transcript& transcript, PeerScript script) {
    ReadySend send(std::move(script));
    FakeTlsService& tls = send.fakes.fake_tls;
    if (transcript.unverified)
        tls.verification = platform::TlsVerification{false, *transcript.unverified};
    if (transcript.handshake_failure) {
        tls.handshake_steps = {platform::TlsStatus::Failed};
        tls.handshake_failure = {
            platform::TlsFailureKind::Handshake, {}, *transcript.handshake_failure};
    }
    // Sends begun one behind the other, whose outcomes are awaited together, in order.
    std::vector<const Turn*> in_line;
    std::size_t before_line = 0;  // the outcomes before the first of them
    for (std::size_t index = 0; index < transcript.turns.size(); ++index) {
        const Turn& turn = transcript.turns[index];
        for (const auto& [name, value] : turn.settings)
            ASSERT_TRUE(send.Put(name, automation::Variant(value))) << name;
        if (turn.body) send.Prepare(*turn.body);
        if (turn.chunk_bytes)
            send.runtime.AcquireEngine()->NextSettings().chunk_bytes = *turn.chunk_bytes;
        bool next_behind =
            index + 1 < transcript.turns.size() && transcript.turns[index + 1].behind;
        if (turn.what == Turn::What::Send && (turn.behind || next_behind)) {
            std::shared_ptr<engine::Engine> engine = send.runtime.AcquireEngine();
            engine->SetSendsInLine(true);
            if (in_line.empty()) before_line = send.events->finishes.size();
            std::size_t before = before_line;
            if (turn.behind) {
                EXPECT_TRUE(engine->TakesNextInLine()) << "the send cannot go behind";
            }
            send.mailer->Send();
            in_line.push_back(&turn);
            if (next_behind) {
                // The next goes once this one has put its commands on the connection.
                Pump(send.fakes.fake_loop, send.peer, [&] { return engine->TakesNextInLine(); });
                continue;
            }
            Pump(send.fakes.fake_loop, send.peer,
                 [&] { return send.events->finishes.size() >= before + in_line.size(); });
            ASSERT_EQ(send.events->finishes.size(), before + in_line.size())
                << send.peer.Client() << "\n---\n"
                << send.peer.Server();
            for (std::size_t n = 0; n < in_line.size(); ++n) {
                EXPECT_EQ(send.events->finishes[before + n].success, in_line[n]->success) << n;
                EXPECT_EQ(send.events->finishes[before + n].error, in_line[n]->error) << n;
            }
            in_line.clear();
            engine->SetSendsInLine(false);
            continue;
        }
        switch (turn.what) {
            case Turn::What::Send: {
                RecordingSink::Finish outcome =
                    turn.message ? send.SendMessage(*turn.message) : send.Send();
                EXPECT_EQ(outcome.success, turn.success);
                EXPECT_EQ(outcome.error, turn.error);
                for (const std::string& item : turn.talk) {
                    EXPECT_NE(std::find(send.events->talk.begin(), send.events->talk.end(), item),
                              send.events->talk.end())
                        << item;
                }
                break;
            }
            case Turn::What::Elapse:
                send.fakes.fake_loop.Elapse(turn.seconds * 1000);
                Pump(send.fakes.fake_loop, send.peer,
                     [&] { return !send.fakes.fake_loop.HasWatches(); });
                break;
            case Turn::What::Release:
                send.mailer.reset();
                break;
        }
    }
    EXPECT_EQ(send.peer.Client(), transcript.client);
    EXPECT_EQ(send.peer.Server(), transcript.server);
    EXPECT_EQ(send.peer.Unanswered(), 0);
    if (send.mailer) {
        EXPECT_FALSE(send.mailer->Busy());
    }
}

TEST(DialogueTranscripts, EveryCaseOfTheDialogueByteForByte) {
    std::vector<Transcript> all = AllTranscripts();
    // At least one per case of the dialogue: each reply the client waits for, and each kind
    // of answer it tells apart there.
    const char* const cases[] = {
        "greeting_220",
        "greeting_other",
        "ehlo_250",
        "ehlo_250_bypass",
        "ehlo_250_no_password",
        "ehlo_other",
        "auth_login_235",
        "auth_login_334",
        "auth_login_other",
        "auth_plain_235",
        "auth_plain_334",
        "auth_plain_other",
        "recipients_accepted",
        "recipients_other",
        "sender_other",
        "last_recipient_accepted",
        "last_recipient_other",
        "data_354",
        "data_other",
        "message_2xx",
        "message_other",
        "quit_any",
        // TLS and token sign-in.
        "ehlo_250_starttls",
        "ehlo_250_security_off",
        "ehlo_250_starttls_missing",
        "starttls_other",
        "starttls_other_required",
        "handshake_unverified_sign_in",
        "handshake_unverified_relay",
        "handshake_unverified_required",
        "handshake_failed",
        "greeting_implicit_tls",
        "auth_token_235",
        "auth_token_334",
        "auth_token_other",
        "auth_token_oauthbearer",
        "ehlo_250_token_not_offered",
        // The sign-in mechanisms of the SASL library, and the choice among those offered.
        "auth_sasl_scram",
        "auth_sasl_other",
        "auth_sasl_server_unproven",
        "auth_sasl_235_unproven",
        "auth_sasl_plus",
        "auth_plain_offered",
        "auth_methods_chosen",
        "auth_methods_none_offered",
    };
    // The cases where commands went together and their replies come in order, and those of
    // refused recipients left out.
    const char* const more_cases[] = {
        "pipelined_accepted",
        "pipelined_recipients_accepted",
        "pipelined_sender_other",
        "pipelined_recipients_other",
        "pipelined_data_other",
        "pipelined_message_other",
        "pipelined_quit_close",
        "pipelining_off",
        "skip_rejected_recipient",
        "skip_rejected_pipelined",
        "skip_rejected_all",
        "skip_rejected_all_pipelined",
        // A connection kept open for the next send, and how it ends.
        "keep_open_reuse",
        "keep_open_pipelined",
        "keep_open_settings_changed",
        "keep_open_closed_idle",
        "keep_open_421",
        "keep_open_starttls",
        // Cc and Bcc beside To, and the envelope's own sender.
        "pipelined_cc_bcc",
        "bcc_only_envelope_from",
    };
    // A message sent as it stands, and the messages that cannot go unchanged.
    const char* const message_cases[] = {
        "send_message",           "send_message_pipelined",
        "send_message_8bitmime",  "send_message_no_8bitmime",
        "send_message_long_line", "send_message_skip_rejected",
    };
    // What the server's DSN, SIZE and CHUNKING change: the envelope's parameters, a message
    // refused before MAIL FROM, and the message in BDAT chunks.
    const char* const transaction_cases[] = {
        "dsn_size_mail_from",
        "dsn_pipelined_never",
        "dsn_not_offered",
        "size_too_large",
        "size_no_limit",
        "chunking_last",
        "chunking_zero_last",
        "chunking_middle_other",
        "chunking_pipelined",
        "chunking_pipelined_middle_other",
        "chunking_off",
        "send_message_chunks",
        "keep_open_chunks",
        "keep_open_chunk_with_envelope",
        "keep_open_chunk_with_envelope_421",
        "keep_open_chunk_with_envelope_sender_refused",
        "keep_open_chunk_with_envelope_closed_owed",
        // Sends one behind the other on a kept connection, before the replies to the one ahead.
        "behind_chunks",
        "behind_refused",
        "behind_data",
        "behind_closed",
        "behind_refused_421",
    };
    std::vector<const char*> every(std::begin(cases), std::end(cases));
    every.insert(every.end(), std::begin(more_cases), std::end(more_cases));
    every.insert(every.end(), std::begin(message_cases), std::end(message_cases));
    every.insert(every.end(), std::begin(transaction_cases), std::end(transaction_cases));
    for (const char* name : every) {
        EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const Transcript& t) {
            return t.name == name + std::string(".txt");
        })) << name;
    }
    for (const Transcript& transcript : all) {
        SCOPED_TRACE(transcript.name);
        Play(transcript, transcript.script);
    }
}

TEST(DialogueTranscripts, TheSameWhereverTheServersOutputIsSplit) {
    for (const Transcript& transcript : AllTranscripts()) {
        SCOPED_TRACE(transcript.name);
        PeerScript bytewise = transcript.script;
        bytewise.read_size = 1;
        Play(transcript, bytewise);
        for (std::size_t cut = 1; cut < transcript.server.size(); ++cut) {
            SCOPED_TRACE(cut);
            PeerScript split = transcript.script;
            split.cuts = {cut};
            Play(transcript, split);
            if (::testing::Test::HasFailure()) return;
        }
    }
}

}  // namespace
}  // namespace tarvex::testing
