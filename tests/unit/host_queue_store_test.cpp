#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "host/queue_send.h"
#include "host/queue_store.h"

namespace tarvex::host {
namespace {

namespace fs = std::filesystem;

class QueueStore : public ::testing::Test {
  protected:
    void SetUp() override {
        folder = fs::temp_directory_path() /
                 ("tarvex-queue-test-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
    }
    void TearDown() override { fs::remove_all(folder); }

    std::vector<std::string> Names(const fs::path& in) const {
        std::vector<std::string> names;
        for (const auto& item : fs::directory_iterator(in)) {
            if (!item.is_directory()) names.push_back(item.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path folder;
};

QueueEnvelope Sample() {
    QueueEnvelope envelope;
    envelope.account = "work";
    envelope.sender = "me@x.org";
    envelope.recipients = {"a@x.org", "b@y.org"};
    envelope.attempts = 1;
    envelope.created = 1000;
    envelope.next_try = 1060;
    envelope.lifetime = kDefaultLifetime;
    envelope.last_outcome = "451 later";
    envelope.options = {{"server", "127.0.0.1"}, {"port", "2525"}};
    return envelope;
}

TEST_F(QueueStore, AnEntryIsAddedLockedUpdatedAndRemoved) {
    Spool spool(folder.string());
    auto added = spool.Add("Subject: x\r\n\r\nbody\r\n", Sample());
    ASSERT_TRUE(std::holds_alternative<std::string>(added));
    const std::string id = std::get<std::string>(added);
    EXPECT_EQ(Names(folder), (std::vector<std::string>{id + ".eml", id + ".json"}));
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(folder / (id + ".eml")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(spool.Ids(), std::vector<std::string>{id});

    std::optional<LockedEntry> entry = spool.Lock(id);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->Message(), "Subject: x\r\n\r\nbody\r\n");
    EXPECT_EQ(EnvelopeText(entry->Envelope()), EnvelopeText(Sample()));
    // Held: a second lock is refused, as another run's would be.
    EXPECT_FALSE(spool.Lock(id));

    entry->Envelope().recipients = {"b@y.org"};
    ASSERT_FALSE(spool.Update(*entry));
    EXPECT_EQ(spool.Peek(id)->recipients, std::vector<std::string>{"b@y.org"});
    ASSERT_FALSE(spool.Remove(*entry));
    EXPECT_TRUE(Names(folder).empty());
    EXPECT_FALSE(spool.Lock(id));
}

TEST_F(QueueStore, FailedEntriesMoveWholeAndLeftoversAreCleared) {
    Spool spool(folder.string());
    std::string id = std::get<std::string>(spool.Add("m", Sample()));
    {
        std::optional<LockedEntry> entry = spool.Lock(id);
        ASSERT_TRUE(entry);
        entry->Envelope().last_outcome = "550 no";
        ASSERT_FALSE(spool.Fail(*entry));
    }
    EXPECT_TRUE(spool.Ids().empty());
    EXPECT_EQ(Names(folder / "failed"), (std::vector<std::string>{id + ".eml", id + ".json"}));

    // A message whose envelope never came (a writer that crashed) is cleared by the next look;
    // one still locked by its writer is left alone.
    std::ofstream(folder / "20270101T000000-0000000000000001.eml") << "orphan";
    std::ofstream(folder / "20270101T000000-0000000000000002.eml") << "being written";
    int writer = ::open((folder / "20270101T000000-0000000000000002.eml").c_str(), O_RDONLY);
    ASSERT_EQ(::flock(writer, LOCK_EX), 0);
    EXPECT_TRUE(spool.Ids().empty());
    EXPECT_EQ(Names(folder), std::vector<std::string>{"20270101T000000-0000000000000002.eml"});
    ::close(writer);
}

TEST_F(QueueStore, EnvelopesNamesDelaysAndLifetimes) {
    std::optional<QueueEnvelope> back = ParseEnvelope(EnvelopeText(Sample()));
    ASSERT_TRUE(back);
    EXPECT_EQ(EnvelopeText(*back), EnvelopeText(Sample()));
    EXPECT_FALSE(ParseEnvelope("{\"recipients\":[]}"));
    EXPECT_FALSE(ParseEnvelope("not json"));
    // Names that are no entry's are never opened.
    Spool spool(folder.string());
    EXPECT_FALSE(spool.Lock("../x"));
    EXPECT_FALSE(spool.Peek(".hidden"));

    const std::pair<int, std::int64_t> delays[] = {{1, 60},   {2, 300},  {3, 900},  {4, 1800},
                                                   {5, 3600}, {6, 3600}, {40, 3600}};
    for (auto [attempts, seconds] : delays) EXPECT_EQ(RetryDelaySeconds(attempts), seconds);

    const std::pair<const char*, std::optional<std::int64_t>> lifetimes[] = {
        {"5", 5 * 86400},
        {"2d", 2 * 86400},
        {"36h", 36 * 3600},
        {"90m", 5400},
        {"30s", 30},
        {"0", {}},
        {"-1d", {}},
        {"5w", {}},
        {"", {}},
        {"d", {}},
        {"99999999999999d", {}}};
    for (auto [text, seconds] : lifetimes) EXPECT_EQ(LifetimeSeconds(text), seconds) << text;

    EXPECT_EQ(QueueWord("ON"), true);
    EXPECT_EQ(QueueWord("no"), false);
    EXPECT_EQ(QueueWord("maybe"), std::nullopt);
}

TEST(QueueFolders, TheStateFolderOrTheHomeOrTheSpool) {
    auto lookup = [](const char* state, const char* home) {
        return [state, home](const char* name) -> const char* {
            if (std::string_view(name) == "XDG_STATE_HOME") return state;
            if (std::string_view(name) == "HOME") return home;
            return nullptr;
        };
    };
    EXPECT_EQ(QueueFolder(lookup("/s", "/h"), false), "/s/tarvex/queue");
    EXPECT_EQ(QueueFolder(lookup("relative", "/h"), false), "/h/.local/state/tarvex/queue");
    EXPECT_EQ(QueueFolder(lookup(nullptr, "/h"), false), "/h/.local/state/tarvex/queue");
    EXPECT_EQ(QueueFolder(lookup(nullptr, nullptr), false), std::nullopt);
}

}  // namespace
}  // namespace tarvex::host
