#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "automation/mailer.h"
#include "automation/runtime.h"
#include "message_file/message_file.h"
#include "support/fake_platform.h"

namespace tarvex::message_file {
namespace {

using automation::Variant;

// The last line gets its CR LF too, so an empty entry makes a blank line: "a" and "" give a, CR
// LF, CR LF.
std::string Lines(std::initializer_list<std::string> lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    return text;
}

// The file as the line table gives it, for the fakes' fixed clock.
std::string ExpectedFile(const std::string& subject, const std::string& message_id,
                         const std::string& body, const std::string& parts) {
    // The body goes in verbatim, so callers pass it already trimmed and in quoted-printable form.
    // The parts stand between the inner closing delimiter and the outer one, and must bring their
    // own line ends and the blank line that closes them.
    return Lines({"From: Test",
                  "To: Test",
                  "Subject: " + subject,
                  "Date: Tue, 22 Dec 2026 09:05:07 GMT",
                  "Message-ID: <" + message_id + ">",
                  "MIME-Version: 1.0",
                  "Content-Type: multipart/related;",
                  "\tboundary=\"Boundary_A_3435FE2_6617A_AA\";",
                  "\ttype=\"multipart/alternative\"",
                  "X-Mailer: Tarvex from Orlund",
                  "",
                  "--Boundary_A_3435FE2_6617A_AA",
                  "Content-Type: multipart/alternative;",
                  "\tboundary=\"Boundary_B_3435FE2_6617B_BB\"",
                  "",
                  "--Boundary_B_3435FE2_6617B_BB",
                  "Content-Type: text/plain;",
                  "\tcharset=\"iso-8859-1\"",
                  "Content-Transfer-Encoding: quoted-printable",
                  "",
                  "This is an HTML webpage email.",
                  "If you do not see it try selecting View -> Message as HTML",
                  "or View -> Message Body -> As Original HTML",
                  "from the menu of your email program.",
                  "",
                  "--Boundary_B_3435FE2_6617B_BB",
                  "Content-Type: text/html;",
                  "\tcharset=\"iso-8859-1\"",
                  "Content-Transfer-Encoding: quoted-printable",
                  "",
                  body,
                  "",
                  "--Boundary_B_3435FE2_6617B_BB--",
                  ""}) +
           parts + Lines({"--Boundary_A_3435FE2_6617A_AA--", ""});
}

// A Mailer in HTML mode with a test folder of its own, on the fakes' clock and identifiers.
class TestMessageFile : public ::testing::Test {
  protected:
    // The random number in the folder name keeps runs at the same time apart. HTML mode has to be
    // set because SendTest answers 2 in plain text mode, and the server name becomes the right
    // side of the Message-ID.
    TestMessageFile() {
        folder = std::filesystem::temp_directory_path() /
                 ("tarvex-message-file-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directory(folder);
        std::optional<automation::AutomationError> error;
        mailer = automation::Mailer::Create(runtime, error);
        mailer->PlainText(false);
        mailer->Subject("Test run");
        mailer->Server("mail.example.org");
        mailer->TestPathFolder(folder.string());
    }
    // remove_all deletes symbolic links themselves and does not follow them, so the link tests
    // leave nothing behind and reach nothing outside the folder.
    ~TestMessageFile() override { std::filesystem::remove_all(folder); }

    // One call serves several SendTest calls; some tests send again without preparing anew.
    void Prepare(const std::string& body, const std::string& files) {
        Variant body_value(body), files_value(files);
        mailer->PrepareEmail(body_value, files_value);
    }
    std::int32_t SendTest() {
        // The marker shows that SendTest itself set the text: an empty text afterwards cannot be a
        // leftover.
        info = Variant("untouched");
        return mailer->SendTest(info);
    }
    // Without a string in info the answer is "?", so a comparison fails readably instead of
    // dereferencing null.
    std::string Text() const { return info.Get<std::string>() ? *info.Get<std::string>() : "?"; }
    std::filesystem::path File() const { return folder / "TestEmail.eml"; }
    std::string FileContent() const {
        // Binary mode keeps the bytes as written, which the line end checks need. A file that
        // cannot be opened reads as an empty string.
        std::ifstream in(File(), std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        return content.str();
    }

    std::filesystem::path folder;
    // The order of these members matters: platform is built from fakes and runtime from platform,
    // and the constructor body then creates the mailer on runtime. Destruction runs the other way,
    // so what is built on goes last.
    testing::FakePlatform fakes;
    platform::Platform platform = fakes.Fake();
    automation::Runtime runtime{platform};
    std::shared_ptr<automation::Mailer> mailer;
    Variant info;
};

TEST_F(TestMessageFile, WithoutFilePartsTheRelatedLayoutClosesDirectly) {
    // The spaces around the body are dropped in the file, and the empty file list leaves no part
    // between the two closing delimiters.
    Prepare("  <p>Hello</p>  ", "");
    EXPECT_EQ(SendTest(), 0);
    EXPECT_EQ(Text(), "");
    // With no file part to take one, the Message-ID gets the first identifier the fakes hand out.
    const std::string id = "00000000.0000.0000.0000.000000000000";
    EXPECT_EQ(FileContent(),
              ExpectedFile("Test run", id + "@mail.example.org", "<p>Hello</p>", ""));
}

TEST_F(TestMessageFile, FilePartsFollowTheAlternativePartAsStored) {
    // The two sizes cover base64 with and without padding: six bytes fill eight characters
    // exactly, while four bytes need "==" at the end.
    std::ofstream(folder / "logo.gif", std::ios::binary) << "GIF89a";
    std::ofstream(folder / "dot.png", std::ios::binary) << "\x89PNG";
    // An asterisk separates the paths, and the spaces around it do not belong to them.
    Prepare("<img src=\"logo.gif\"><img src=\"dot.png\">",
            (folder / "logo.gif").string() + " * " + (folder / "dot.png").string());
    EXPECT_EQ(SendTest(), 0);

    // The empty last entry puts a blank line after the base64 text, before whichever delimiter
    // follows.
    auto part = [](std::string subtype, std::string name, std::string id, std::string base64) {
        return Lines({"--Boundary_A_3435FE2_6617A_AA", "Content-Type: image/" + subtype + ";",
                      "\tName=\"" + name + "\"", "Content-Transfer-Encoding: base64",
                      "Content-ID: <" + id + ">", "", base64, ""});
    };
    // Identifiers are drawn in the order of the file list, and the Message-ID takes its own after
    // them, although it stands first in the file. With two images it is therefore the third.
    const std::string id0 = "00000000.0000.0000.0000.000000000000";
    const std::string id1 = "01010101.0101.0101.0101.010101010101";
    const std::string id2 = "02020202.0202.0202.0202.020202020202";
    // Each image name in the body is replaced by "cid:" and the Content-ID of its part, which ties
    // the picture to the tag. The equals sign appears as =3D because it is the escape character of
    // quoted-printable.
    EXPECT_EQ(FileContent(),
              ExpectedFile("Test run", id2 + "@mail.example.org",
                           "<img SRC=3D\"cid:" + id0 + "\"><img SRC=3D\"cid:" + id1 + "\">",
                           part("gif", "logo.gif", id0, "R0lGODlh") +
                               part("png", "dot.png", id1, "iVBORw==")));
}

TEST_F(TestMessageFile, IsWrittenInTheCharsetTheMessageWasPreparedIn) {
    ASSERT_TRUE(mailer->Charset(Variant("utf-8")) == std::nullopt);
    mailer->Subject(
        "Gr\xC3\xBC\xC3\x9F"
        "e");
    Prepare("<p>\xCE\xA3</p>", "");
    // A change after the preparation is for the next one.
    ASSERT_TRUE(mailer->Charset(Variant("iso-8859-1")) == std::nullopt);
    EXPECT_EQ(SendTest(), 0);
    const std::string file = FileContent();
    EXPECT_NE(file.find("Subject: =?utf-8?B?R3LDvMOfZQ==?=\r\n"), std::string::npos) << file;
    EXPECT_NE(file.find("charset=\"utf-8\""), std::string::npos);
    EXPECT_EQ(file.find("iso-8859-1"), std::string::npos);
    EXPECT_NE(file.find("<p>=CE=A3</p>"), std::string::npos);
}

TEST_F(TestMessageFile, BodyLineEndsBecomeCrLfAndPeriodsStayUnstuffed) {
    // The body mixes LF, CR and CR LF. Each counts as one line end, so the two LF before "last"
    // leave an empty line. Doubling a leading period belongs to the SMTP transfer, not to a stored
    // message.
    Prepare("first\n.\rsecond\r\n.third\n\nlast", "");
    // With no server name the Message-ID keeps its "@" with nothing after it.
    mailer->Server("");
    EXPECT_EQ(SendTest(), 0);
    std::string content = FileContent();
    EXPECT_NE(content.find("\r\n\r\nfirst\r\n.\r\nsecond\r\n.third\r\n\r\nlast\r\n\r\n--"),
              std::string::npos);
    EXPECT_NE(content.find("Message-ID: <00000000.0000.0000.0000.000000000000@>\r\n"),
              std::string::npos);
    // Only CR LF line ends, and the file ends with the outer delimiter and two of them.
    std::string stripped = content;
    for (std::size_t at; (at = stripped.find("\r\n")) != std::string::npos;) stripped.erase(at, 2);
    EXPECT_EQ(stripped.find_first_of("\r\n"), std::string::npos);
    EXPECT_TRUE(content.ends_with("--Boundary_A_3435FE2_6617A_AA--\r\n\r\n"));
}

TEST_F(TestMessageFile, TextIsWrittenInTheCodePage) {
    mailer->Subject(
        "Gr\xC3\xBC\xC3\x9F"
        "e \xE2\x82\xAC \xE6\x97\xA5");
    Prepare("<p>caf\xC3\xA9</p>", "");
    EXPECT_EQ(SendTest(), 0);
    std::string content = FileContent();
    // The code page's bytes, as encoded-words and quoted-printable: the message stays 7-bit.
    EXPECT_NE(content.find("Subject: =?iso-8859-1?B?R3L832UggCA/?=\r\n"), std::string::npos);
    EXPECT_NE(content.find("\r\n\r\n<p>caf=E9</p>\r\n"), std::string::npos);
}

TEST_F(TestMessageFile, CodesOneAndTwoWriteNothing) {
    // Neither code needs a prepared message: the mode alone gives 2, and the missing folder alone
    // gives 1.
    mailer->PlainText(true);
    EXPECT_EQ(SendTest(), 2);
    EXPECT_EQ(Text(), "Test email is only for HTML. The PlainText property must be set to False.");
    EXPECT_FALSE(std::filesystem::exists(File()));

    testing::FakePlatform other_fakes;
    platform::Platform other_platform = other_fakes.Fake();
    automation::Runtime other_runtime{other_platform};
    std::optional<automation::AutomationError> error;
    auto other = automation::Mailer::Create(other_runtime, error);
    other->PlainText(false);
    other->TestPathFolder((folder / "does-not-exist").string());
    // This call bypasses the fixture's SendTest, so info still holds the text of code 2 and the
    // next check shows it being replaced.
    EXPECT_EQ(other->SendTest(info), 1);
    EXPECT_EQ(*info.Get<std::string>(), "Invalid folder path.");
    // An empty folder proves both cases at once: no message file was written, and the missing
    // folder was not created.
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST_F(TestMessageFile, AReadOnlyFileIsReplacedAndEachTestIsNew) {
    std::ofstream(File()) << "old content that is longer than nothing";
    // An ordinary user cannot open a file of this mode for writing, so SendTest has to replace it
    // rather than write into it.
    ASSERT_EQ(::chmod(File().c_str(), 0444), 0);
    Prepare("<p>one</p>", "");
    EXPECT_EQ(SendTest(), 0);
    std::string first = FileContent();
    EXPECT_NE(first.find("<p>one</p>"), std::string::npos);
    EXPECT_EQ(first.find("old content"), std::string::npos);

    EXPECT_EQ(SendTest(), 0);
    std::string second = FileContent();
    EXPECT_NE(second.find("Message-ID: <01010101."), std::string::npos) << "a new identifier";
    // The comparison starts at MIME-Version because the Message-ID above it differs. From there
    // on, a second SendTest without a new Prepare must repeat the same bytes.
    EXPECT_EQ(first.substr(first.find("MIME-Version")), second.substr(second.find("MIME-Version")));
}

TEST_F(TestMessageFile, ALinkInTheFilesPlaceIsReplacedAndItsTargetLeftAlone) {
    std::filesystem::path target = folder / "elsewhere.txt";
    std::ofstream(target) << "not to be touched";
    // The mode is checked again at the end because changing permissions by the link's path would
    // follow the link and alter the target.
    ASSERT_EQ(::chmod(target.c_str(), 0400), 0);
    std::filesystem::create_symlink(target, File());
    Prepare("<p>Hello</p>", "");
    EXPECT_EQ(SendTest(), 0) << Text();
    EXPECT_FALSE(std::filesystem::is_symlink(File()));
    EXPECT_NE(FileContent().find("<p>Hello</p>"), std::string::npos);
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not to be touched");
    EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms::owner_read);

    // A dangling link would otherwise have the file made at wherever it points.
    std::filesystem::path nowhere = folder / "made-through-the-link.eml";
    // The first SendTest left a regular file here, and create_symlink throws when the name is
    // taken.
    std::filesystem::remove(File());
    std::filesystem::create_symlink(nowhere, File());
    EXPECT_EQ(SendTest(), 0) << Text();
    EXPECT_FALSE(std::filesystem::exists(nowhere));
    EXPECT_FALSE(std::filesystem::is_symlink(File()));
}

TEST_F(TestMessageFile, AFailureGivesItsNumberAndDescription) {
    // A folder in the file's place cannot be deleted like a file nor opened for writing.
    std::filesystem::create_directories(File() / "inside");
    Prepare("<p>Hello</p>", "");
    std::int32_t code = SendTest();
    // A file failure is reported as the base plus the system's errno, so callers can tell it from
    // the small codes 1 and 2. The text names the path and the system's description.
    EXPECT_EQ(code, kFileFailureBase + EISDIR);
    EXPECT_EQ(Text(), "Cannot create \"" + File().string() + "\": Is a directory");
}

// This machine's files, but every write fails as on a full disk, before it has written
// anything: what the writer does around the write is all that shows.
class FullDiskFiles final : public testing::RealFiles {
  public:
    std::optional<platform::FileError> WriteNewFrom(const std::string& path, std::uint64_t,
                                                    const NextPiece&) override {
        return Full(path);
    }

  private:
    static platform::FileError Full(const std::string& path) {
        return {ENOSPC, "Cannot write \"" + path + "\": No space left on device"};
    }
};

std::string ContentOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A write that fails leaves the file that was there, and its envelope, as they were.
TEST_F(TestMessageFile, AFailedWriteLeavesTheOldFileWhole) {
    FullDiskFiles full;
    platform::Platform on_full{
        platform.sockets, platform.loop,  platform.connection, platform.os,       full,
        platform.clock,   platform.guids, platform.mime,       platform.identity, platform.tls,
        platform.hmac,    platform.idna,  platform.sasl};
    automation::Runtime full_runtime{on_full};
    std::optional<automation::AutomationError> error;
    std::shared_ptr<automation::Mailer> writer = automation::Mailer::Create(full_runtime, error);
    writer->PlainText(false);
    writer->TestPathFolder(folder.string());
    writer->FromEmail("me@example.org");
    writer->ToEmail("you@example.org");
    ASSERT_EQ(writer->TestEnvelope(Variant(true)), std::nullopt);
    std::ofstream(File()) << "the complete old file\n";
    std::ofstream(folder / "TestEmail.envelope") << "MAIL FROM: <old@example.org>\r\n";
    Variant body("<p>new</p>"), files("");
    writer->PrepareEmail(body, files);
    Variant text;
    EXPECT_EQ(writer->SendTest(text), kFileFailureBase + ENOSPC);
    EXPECT_EQ(ContentOf(File()), "the complete old file\n");
    EXPECT_EQ(ContentOf(folder / "TestEmail.envelope"), "MAIL FROM: <old@example.org>\r\n");
}

// The same on a real file system that runs full: a small tmpfs of its own, which only root
// can mount. Nothing of the failed write is left beside the old file either.
TEST_F(TestMessageFile, AFullFileSystemLeavesTheOldFileWholeAndNothingBeside) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    std::filesystem::path small = folder / "small";
    std::filesystem::create_directory(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0) {
        GTEST_SKIP() << "no tmpfs could be mounted: " << std::strerror(errno);
    }
    struct Unmount {
        ~Unmount() { ::umount(path.c_str()); }
        std::filesystem::path path;
    } unmount{small};
    mailer->TestPathFolder(small.string());
    Prepare("<p>first</p>", "");
    ASSERT_EQ(SendTest(), 0) << Text();
    std::filesystem::path file = small / "TestEmail.eml";
    std::string old = ContentOf(file);
    ASSERT_NE(old.find("<p>first</p>"), std::string::npos);
    {
        // What is left of the file system is taken.
        std::ofstream filler(small / "filler", std::ios::binary);
        std::string block(4096, 'x');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) &&
               filler.flush()) {
        }
    }
    Prepare("<p>" + std::string(64 * 1024, 'y') + "</p>", "");
    EXPECT_EQ(SendTest(), kFileFailureBase + ENOSPC) << Text();
    EXPECT_EQ(ContentOf(file), old);
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(small)) {
        names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, (std::set<std::string>{"TestEmail.eml", "filler"}));

    std::filesystem::remove(small / "filler");
    EXPECT_EQ(SendTest(), 0) << Text();
    std::string written = ContentOf(file);
    EXPECT_NE(written.find("<p>yyyy"), std::string::npos);
    EXPECT_GT(written.size(), 64u * 1024);
}

// The identifiers of a test file, in order: the Message-ID and then each Content-ID.
std::vector<std::string> Identifiers(const std::string& file) {
    std::vector<std::string> ids;
    // Searching label by label puts the Message-ID at index 0 and the Content-IDs after it in file
    // order.
    for (std::string_view label : {"Message-ID: <", "Content-ID: <"}) {
        for (std::size_t at = file.find(label); at != std::string::npos;
             at = file.find(label, at + 1)) {
            std::size_t start = at + label.size();
            // Stopping at "@" or ">" cuts the server name off the Message-ID, while a Content-ID
            // here has no "@" and ends at its bracket.
            ids.push_back(file.substr(start, file.find_first_of("@>", start) - start));
        }
    }
    return ids;
}

TEST_F(TestMessageFile, AFixedDateAndAnIdSeedWriteTheSameFileOnEveryRun) {
    std::ofstream(folder / "logo.gif", std::ios::binary) << "GIF89a";
    std::ofstream(folder / "dot.png", std::ios::binary) << "\x89PNG";
    const std::string body = "<img src=\"logo.gif\"><img src=\"dot.png\">";
    const std::string files = (folder / "logo.gif").string() + "*" + (folder / "dot.png").string();
    auto run = [&](const std::string& seed) {
        // The clock and the random source move on between runs, as they do between processes.
        fakes.clock.time->minute += 1;
        // Setters of this kind answer nullopt when they accept the value. The seed is set anew
        // before each run, so two runs with the same seed start alike.
        EXPECT_EQ(mailer->IdSeed(Variant(seed)), std::nullopt);
        Prepare(body, files);
        EXPECT_EQ(SendTest(), 0) << Text();
        return FileContent();
    };
    // Without the settings each run differs, which is what they are for.
    std::string unfixed = run("");
    // The moved clock alone is enough to make these two files differ in their Date line.
    EXPECT_NE(run(""), unfixed);

    // The offset is behind GMT, so it is added: 23:30 plus 1:30 is 01:00 on the next day, and the
    // weekday moves from Monday to Tuesday.
    ASSERT_EQ(mailer->FixedDate(Variant("Mon, 21 Dec 2026 23:30:00 -0130")), std::nullopt);
    std::string first = run("build 7");
    EXPECT_EQ(run("build 7"), first) << "the same seed, byte for byte";
    EXPECT_NE(first.find("\r\nDate: Tue, 22 Dec 2026 01:00:00 GMT\r\n"), std::string::npos);

    std::vector<std::string> ids = Identifiers(first);
    ASSERT_EQ(ids.size(), 3u);
    std::set<std::string> distinct(ids.begin(), ids.end());
    EXPECT_EQ(distinct.size(), 3u) << "each position has an identifier of its own";
    for (const std::string& id : ids) {
        // The form is 32 upper-case hex digits in groups of 8, 4, 4, 4 and 12, the same as the
        // fakes' identifiers.
        EXPECT_TRUE(
            std::regex_match(id, std::regex("[0-9A-F]{8}(\\.[0-9A-F]{4}){3}\\.[0-9A-F]{12}")))
            << id;
    }
    EXPECT_NE(first.find("SRC=3D\"cid:" + ids[1] + "\""), std::string::npos);
    EXPECT_NE(first.find("SRC=3D\"cid:" + ids[2] + "\""), std::string::npos);

    std::string other = run("build 8");
    std::vector<std::string> other_ids = Identifiers(other);
    ASSERT_EQ(other_ids.size(), 3u);
    // A different seed must change the identifier at each position, while the fixed date stays as
    // it was.
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_NE(other_ids[i], ids[i]) << i;
    EXPECT_NE(other.find("\r\nDate: Tue, 22 Dec 2026 01:00:00 GMT\r\n"), std::string::npos);
}

TEST_F(TestMessageFile, FixedDateRefusesATextThatIsNoDateTimeAndKeepsItsValue) {
    ASSERT_EQ(mailer->FixedDate(Variant("2026-12-22T09:00:00Z")), std::nullopt);
    // Among these are a day February does not have, an hour past 23, a text without a zone and an
    // offset of 24 hours.
    for (const char* bad : {"yesterday", "2026-02-30", "Tue, 22 Dec 2026 25:00:00 +0000",
                            "22 Dec 2026 09:00:00", "2026-12-22T09:00:00+2400"}) {
        EXPECT_EQ(mailer->FixedDate(Variant(bad)), automation::errors::InvalidPropertyValue())
            << bad;
    }
    // The getter gives back the text as it was set, not the form written to the Date line, and the
    // refused values left it alone.
    EXPECT_EQ(mailer->FixedDate(), "2026-12-22T09:00:00Z");
    Prepare("<p>Hello</p>", "");
    EXPECT_EQ(SendTest(), 0);
    EXPECT_NE(FileContent().find("\r\nDate: Tue, 22 Dec 2026 09:00:00 GMT\r\n"), std::string::npos);
    // Empty gives the clock back.
    EXPECT_EQ(mailer->FixedDate(Variant("")), std::nullopt);
    // The body is not prepared again, so the date is settled when SendTest runs, not in Prepare.
    EXPECT_EQ(SendTest(), 0);
    EXPECT_NE(FileContent().find("\r\nDate: Tue, 22 Dec 2026 09:05:07 GMT\r\n"), std::string::npos);
}

// Adds access to the second file, which holds the SMTP sender and recipient commands, one to a
// line. A missing file reads as an empty string, so tests check existence separately.
class TestEnvelopeFile : public TestMessageFile {
  protected:
    std::filesystem::path Envelope() const { return folder / "TestEmail.envelope"; }
    std::string EnvelopeContent() const {
        std::ifstream in(Envelope(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(TestEnvelopeFile, ListsTheSenderAndEveryRecipientAsTheSendWouldAnnounceThem) {
    mailer->FromEmail("me@example.org");
    // The list splits at the asterisks and loses its spaces, giving three recipients. Two names
    // for three addresses do no harm here, since the envelope lists addresses without names.
    mailer->ToEmail(" a@x.org * b@y.org*c@z.org ");
    mailer->ToName("A*B");
    Prepare("<p>Hello</p>", "");
    EXPECT_EQ(SendTest(), 0);
    EXPECT_FALSE(std::filesystem::exists(Envelope())) << "only when TestEnvelope is set";

    ASSERT_EQ(mailer->TestEnvelope(Variant(true)), std::nullopt);
    EXPECT_TRUE(mailer->TestEnvelope());
    EXPECT_EQ(SendTest(), 0) << Text();
    EXPECT_EQ(EnvelopeContent(), Lines({"MAIL FROM: <me@example.org>", "RCPT TO: <a@x.org>",
                                        "RCPT TO: <b@y.org>", "RCPT TO: <c@z.org>"}));
    // A value that cannot be read as a boolean is refused, and the setting stays true.
    EXPECT_EQ(mailer->TestEnvelope(Variant("perhaps")), automation::errors::InvalidPropertyValue());
    EXPECT_TRUE(mailer->TestEnvelope());
}

TEST_F(TestEnvelopeFile, ALinkInItsPlaceIsReplacedAndItsTargetLeftAlone) {
    mailer->FromEmail("me@example.org");
    mailer->ToEmail("you@example.org");
    ASSERT_EQ(mailer->TestEnvelope(Variant(true)), std::nullopt);
    std::filesystem::path target = folder / "elsewhere.txt";
    std::ofstream(target) << "not to be touched";
    std::filesystem::create_symlink(target, Envelope());
    Prepare("<p>Hello</p>", "");
    EXPECT_EQ(SendTest(), 0) << Text();
    EXPECT_FALSE(std::filesystem::is_symlink(Envelope()));
    EXPECT_EQ(EnvelopeContent(),
              Lines({"MAIL FROM: <me@example.org>", "RCPT TO: <you@example.org>"}));
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not to be touched");

    // What cannot be replaced fails SendTest as the test file's own failures do.
    std::filesystem::remove(Envelope());
    // The envelope from the SendTest above had to go first, since a folder cannot be made below a
    // regular file.
    std::filesystem::create_directories(Envelope() / "inside");
    EXPECT_EQ(SendTest(), kFileFailureBase + EISDIR);
    EXPECT_EQ(Text(), "Cannot create \"" + Envelope().string() + "\": Is a directory");
}

// Streamed files give the file kept ones give, written as they are encoded; a file whose size
// changed after PrepareEmail leaves the old test file as it was, its error naming the file.
TEST_F(TestMessageFile, StreamedFilesWriteTheSameFileOrNoneAtAll) {
    const std::filesystem::path image = folder / "large.gif";
    {
        std::string bytes(5 * 1024 * 1024 + 77, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 / 7);
        std::ofstream(image, std::ios::binary) << bytes;
    }
    mailer->IdSeed(Variant("seed"));
    mailer->FixedDate(Variant("2027-01-03T02:00:00Z"));
    Prepare("<img src=\"large.gif\">", image.string());
    ASSERT_EQ(SendTest(), 0) << Text();
    const std::string kept = FileContent();
    mailer->StreamFiles(true);
    Prepare("<img src=\"large.gif\">", image.string());
    ASSERT_EQ(SendTest(), 0) << Text();
    EXPECT_TRUE(FileContent() == kept);

    Prepare("<img src=\"large.gif\">", image.string());
    std::filesystem::resize_file(image, 1024);
    EXPECT_EQ(SendTest(), kFileFailureBase + EIO);
    EXPECT_EQ(Text(), "The file \"" + image.string() +
                          "\" changed its size while it was read; the test file was not written.");
    EXPECT_TRUE(FileContent() == kept);
}

}  // namespace
}  // namespace tarvex::message_file
