#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "host/sendmail_message.h"
#include "host/sendmail_options.h"

namespace tarvex::host {
namespace {

Parsed<SendmailOptions> ParseArgs(std::vector<std::string> args, std::string* err_text = nullptr) {
    args.insert(args.begin(), "sendmail");
    std::ostringstream out;
    std::ostringstream err;
    Parsed<SendmailOptions> parsed = ParseSendmailOptions(args, out, err);
    if (err_text) *err_text = err.str();
    return parsed;
}

TEST(SendmailOptions, WhatTheCallersPassIsTaken) {
    struct Case {
        std::vector<std::string> args;
        bool from_headers;
        bool dots_end_input;
        std::optional<std::string> sender;
        std::optional<std::string> full_name;
        std::vector<std::string> recipients;
    };
    const Case cases[] = {
        // cron, values attached and ignored options among them
        {{"-FCronDaemon", "-i", "-B8BITMIME", "-oem", "-oi", "-t"},
         true,
         false,
         {},
         "CronDaemon",
         {}},
        // values separate
        {{"-F", "Cron Daemon", "-f", "me@x.org", "-t", "a@x.org"},
         true,
         true,
         "me@x.org",
         "Cron Daemon",
         {"a@x.org"}},
        // -oi alone is -i; -r is -f; "--" ends the options
        {{"-oi", "-r", "me@x.org", "--", "-a@x.org"}, false, false, "me@x.org", {}, {"-a@x.org"}},
        // one-letter options together, the last one with its value
        {{"-tiFName", "b@x.org"}, true, false, {}, "Name", {"b@x.org"}},
        // the ones that change nothing here, with their values
        {{"-G", "-U", "-L", "tag", "-h", "5", "-odi", "-B", "7BIT", "c@x.org"},
         false,
         true,
         {},
         {},
         {"c@x.org"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        Parsed<SendmailOptions> parsed = ParseArgs(c.args);
        ASSERT_TRUE(std::holds_alternative<SendmailOptions>(parsed));
        const SendmailOptions& options = std::get<SendmailOptions>(parsed);
        EXPECT_EQ(options.mode, SendmailMode::Deliver);
        EXPECT_EQ(options.from_headers, c.from_headers);
        EXPECT_EQ(options.dots_end_input, c.dots_end_input);
        EXPECT_EQ(options.sender, c.sender);
        EXPECT_EQ(options.full_name, c.full_name);
        EXPECT_EQ(options.recipients, c.recipients);
    }
}

TEST(SendmailOptions, ModesNotesAndRefusals) {
    auto mode = [](std::vector<std::string> args) {
        return std::get<SendmailOptions>(ParseArgs(std::move(args))).mode;
    };
    EXPECT_EQ(mode({"-bp"}), SendmailMode::ListQueue);
    EXPECT_EQ(mode({"-q"}), SendmailMode::RunQueue);
    EXPECT_EQ(mode({"-q15m"}), SendmailMode::RunQueue);
    EXPECT_EQ(mode({"-bm", "a@x.org"}), SendmailMode::Deliver);

    // Delivery status notifications, in sendmail's words, become the send's.
    SendmailOptions dsn = std::get<SendmailOptions>(
        ParseArgs({"-Nsuccess,failure", "-R", "hdrs", "-Vq1", "a@x.org"}));
    EXPECT_EQ(dsn.notify, "success,failure");
    EXPECT_EQ(dsn.return_content, "headers");
    EXPECT_EQ(dsn.envelope_id, "q1");
    EXPECT_TRUE(dsn.notes.empty());
    EXPECT_EQ(std::get<SendmailOptions>(ParseArgs({"-Rfull", "a@x.org"})).return_content, "full");
    SendmailOptions more = std::get<SendmailOptions>(
        ParseArgs({"-C", "/etc/x", "--account", "work", "--queue", "-v", "a@x.org"}));
    EXPECT_EQ(more.config, "/etc/x");
    EXPECT_EQ(more.account, "work");
    EXPECT_TRUE(more.queue && more.verbose);

    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"-X"}, "unknown option -X"},
        {{"-tX"}, "unknown option -X in -tX"},
        {{"-bs"}, "unknown option -bs"},
        {{"-f"}, "-f needs a value"},
        {{"--account"}, "--account needs a NAME"},
        {{"--verbose"}, "unknown option --verbose"},
    };
    for (const auto& [args, words] : refused) {
        std::string err;
        Parsed<SendmailOptions> parsed = ParseArgs(args, &err);
        ASSERT_TRUE(std::holds_alternative<int>(parsed)) << args.front();
        EXPECT_EQ(std::get<int>(parsed), 64);
        EXPECT_NE(err.find(words), std::string::npos) << err;
    }
}

TEST(SendmailMessage, AddressesOfHeaderValues) {
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"a@x.org", {"a@x.org"}},
        {"Ann <a@x.org>, \"Smith, Bo\" <b@y.org>", {"a@x.org", "b@y.org"}},
        {"a@x.org (Ann, at work), b@y.org", {"a@x.org", "b@y.org"}},
        {"friends: a@x.org, Bo <b@y.org>;, c@z.org", {"a@x.org", "b@y.org", "c@z.org"}},
        {"undisclosed-recipients:;", {}},
        {"<@relay.org:a@x.org>, a@x.org", {"a@x.org"}},
        {"\"odd,local\"@x.org", {"\"odd,local\"@x.org"}},
        {"", {}},
    };
    for (const auto& [value, addresses] : cases) {
        EXPECT_EQ(HeaderAddresses(value), addresses) << value;
    }
}

TEST(SendmailMessage, TheInputEndsAtALoneDotUnlessTold) {
    EXPECT_EQ(TakeMessage("a\n.\nb\n", true), "a\n");
    EXPECT_EQ(TakeMessage("a\r\n.\r\nb\r\n", true), "a\r\n");
    EXPECT_EQ(TakeMessage("a\n..\n.b\n", true), "a\n..\n.b\n");
    EXPECT_EQ(TakeMessage("a\n.\nb\n", false), "a\n.\nb\n");
    EXPECT_EQ(TakeMessage("a\n.", true), "a\n");
    EXPECT_EQ(LoneDotLine("a\nb\n.\r\n", 2), 4u);
    EXPECT_EQ(LoneDotLine("a\n.", 0), std::nullopt);
}

TEST(SendmailMessage, HeaderFieldsAreReadRemovedAndAdded) {
    struct Case {
        std::string message;
        std::string expected;  // after Bcc removed and X-Added added
    };
    const Case cases[] = {
        {"To: a@x.org\nBcc: b@y.org,\n c@z.org\nSubject: Hi\n\nBody\n",
         "To: a@x.org\nSubject: Hi\nX-Added: yes\n\nBody\n"},
        // CR LF throughout stays CR LF
        {"Bcc: b@y.org\r\nSubject: Hi\r\n\r\nBody\r\n",
         "Subject: Hi\r\nX-Added: yes\r\n\r\nBody\r\n"},
        // no header at all: the body gets a blank line before it
        {"Just a body\n", "X-Added: yes\n\nJust a body\n"},
        // header lines only, the last one without its line end
        {"Subject: Hi", "Subject: Hi\nX-Added: yes\n\n"},
        // the body's own "Bcc:" lines are the body's
        {"Subject: Hi\n\nBcc: not a header\n", "Subject: Hi\nX-Added: yes\n\nBcc: not a header\n"},
    };
    for (const Case& c : cases) {
        HeaderBlock header(c.message);
        header.Remove("bcc");
        header.Add("X-Added", "yes");
        EXPECT_EQ(std::move(header).Message(), c.expected) << c.message;
    }
    HeaderBlock folded("To: Ann <a@x.org>,\n\tBo <b@y.org>\nCC: c@z.org\n\n");
    EXPECT_EQ(folded.Values("to"), std::vector<std::string>{"Ann <a@x.org>,\tBo <b@y.org>"});
    EXPECT_TRUE(folded.Has("Cc"));
    EXPECT_FALSE(folded.Has("Date"));
}

}  // namespace
}  // namespace tarvex::host
