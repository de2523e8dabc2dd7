#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <tuple>

#include "content/base64.h"
#include "content/codepage.h"
#include "content/prepare.h"
#include "support/fake_platform.h"

namespace tarvex::content {
namespace {

// The first two identifiers the fake hands out, in that order; a test that expects kId0 relies on
// no identifier having been taken before.
const std::string kId0 = "00000000.0000.0000.0000.000000000000";
const std::string kId1 = "01010101.0101.0101.0101.010101010101";

// The whole inline part as it goes out, from the boundary line to the blank line after the Base64
// text. The id stands in angle brackets here but bare after "cid:" in the body.
std::string ImagePart(const std::string& subtype, const std::string& name, const std::string& id,
                      const std::string& base64) {
    return "--Boundary_A_3435FE2_6617A_AA\r\nContent-Type: image/" + subtype + ";\r\n\tName=\"" +
           name + "\"\r\nContent-Transfer-Encoding: base64\r\nContent-ID: <" + id + ">\r\n\r\n" +
           base64 + "\r\n\r\n";
}

// Unlike an image part this one has no Content-ID, and it names the file twice, as Name and as
// Filename.
std::string AttachmentPart(const std::string& type, const std::string& name,
                           const std::string& base64) {
    return "--Boundary_A_3435FE2_6617A_AA\r\nContent-Type: " + type + ";\r\n\tName=\"" + name +
           "\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment;\r\n"
           "\tFilename=\"" +
           name + "\"\r\n\r\n" + base64 + "\r\n\r\n";
}

// Real files in a folder of their own, the fixed identifiers of the fakes.
class Preparation : public ::testing::Test {
  protected:
    Preparation() {
        folder = std::filesystem::temp_directory_path() /
                 ("tarvex-prepare-" + std::to_string(std::random_device{}()));
        // The random number in the name keeps test processes that run at the same time out of each
        // other's folder.
        std::filesystem::create_directory(folder);
    }
    // Runs after a failed ASSERT too, since that only leaves the test body.
    ~Preparation() override { std::filesystem::remove_all(folder); }

    std::string Write(const std::string& name, const std::string& content) {
        // The temporary stream is closed at the end of this statement, so the content is on disk
        // before the path is handed on.
        std::ofstream(folder / name, std::ios::binary) << content;
        return Path(name);
    }
    std::string Path(const std::string& name) const { return (folder / name).string(); }
    PreparedMessage Prepare(std::string body, const std::string& list, bool plain) {
        return PrepareMessage(std::move(body), list, plain, platform);
    }

    std::filesystem::path folder;
    testing::FakePlatform fakes;
    // Has to stay below fakes: members are initialised in the order of their declaration, and this
    // one is made from it.
    platform::Platform platform = fakes.Fake();
};

TEST(PrepareHtml, ReplacementsAndTheirCaseRules) {
    // An equals sign becomes "=3D", and a match is rewritten in one fixed spelling whatever its
    // case was. Each img source is rewritten, but only the first background attribute and the
    // first background-image: in the second pair BackGround="x.gif" gets its "=3D" and no "cid:".
    // The style rule needs exactly one space before "url(", so neither none nor two match.
    const std::pair<std::string, std::string> cases[] = {
        {"<img src=\"a.gif\">", "<img SRC=3D\"cid:a.gif\">"},
        {"<IMG Src=\"a.gif\"><img sRc=\"b.gif\">",
         "<IMG SRC=3D\"cid:a.gif\"><img SRC=3D\"cid:b.gif\">"},
        {"<body background=\"bg.gif\"><td BackGround=\"x.gif\">",
         "<body BACKGROUND=3D\"cid:bg.gif\"><td BackGround=3D\"x.gif\">"},
        {"<p style=\"Background-Image: URL(a.png)\"><p style=\"background-image: url(b.png)\">",
         "<p style=3D\"background-image: url(cid:a.png)\"><p style=3D\"background-image: "
         "url(b.png)\">"},
        {"background-image:url(a.png) background-image:  url(b.png)",
         "background-image:url(a.png) background-image:  url(b.png)"},
        {"<img src=a.gif>", "<img src=3Da.gif>"},   // only a quoted value is a reference
        {"  <p>1+1=2</p>\t ", "<p>1+1=3D2</p>\t"},  // spaces trimmed, nothing else
        {"", ""},
    };
    for (const auto& [html, prepared] : cases) EXPECT_EQ(PrepareHtml(html), prepared) << html;
}

TEST_F(Preparation, InlineImagesTakeOverTheirReferences) {
    std::string logo = Write("logo.gif", "GIF89a");
    PreparedMessage prepared =
        Prepare("  <img src=\"Logo.GIF\"><img src=\"other.png\">  ", logo, false);
    EXPECT_EQ(prepared.body, "<img SRC=3D\"cid:" + kId0 + "\"><img SRC=3D\"cid:other.png\">");
    ASSERT_EQ(prepared.file_parts.size(), 2u);
    EXPECT_EQ(prepared.file_parts[0].Bytes(), "");
    EXPECT_EQ(prepared.file_parts[1].Bytes(), ImagePart("gif", "logo.gif", kId0, "R0lGODlh"));
}

TEST_F(Preparation, SameImageTwiceKeepsTheFirstIdentifierInTheBody) {
    std::string logo = Write("logo.gif", "GIF89a");
    PreparedMessage prepared = Prepare("<img src=\"logo.gif\">", logo + "*" + logo, false);
    EXPECT_EQ(prepared.body, "<img SRC=3D\"cid:" + kId0 + "\">");
    ASSERT_EQ(prepared.file_parts.size(), 3u);
    EXPECT_EQ(prepared.file_parts[2].Bytes(), ImagePart("gif", "logo.gif", kId1, "R0lGODlh"));
}

TEST_F(Preparation, WithoutIdentifiersTheFileNameIsTheContentId) {
    std::string logo = Write("logo.gif", "GIF89a");
    fakes.guids.fail = true;
    PreparedMessage prepared = Prepare("<img src=\"LOGO.gif\">", logo, false);
    EXPECT_EQ(prepared.body, "<img SRC=3D\"cid:LOGO.gif\">");
    EXPECT_EQ(prepared.file_parts.at(1).Bytes(),
              ImagePart("gif", "logo.gif", "logo.gif", "R0lGODlh"));
}

TEST_F(Preparation, UsableEntriesOfTheList) {
    std::string a = Write("a.txt", "a");
    std::string b = Write("b.txt", "b");
    std::filesystem::create_directory(folder / "sub");
    struct Case {
        std::string list;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"", {}},
        {"    ", {}},
        {"*", {}},
        {Path("missing.txt") + "*" + Path("sub") + "*" + Path("sub/"), {}},
        {a + "*" + Path("missing.txt") + "*" + b, {"a.txt", "b.txt"}},
        {"  " + a + "  *   " + b + " ", {"a.txt", "b.txt"}},
        {"**" + b + "*", {"b.txt"}},
    };
    for (const Case& c : cases) {
        PreparedMessage prepared = Prepare("body", c.list, true);
        ASSERT_EQ(prepared.file_parts.size(), c.names.size() + 1) << c.list;
        for (std::size_t i = 0; i < c.names.size(); ++i) {
            EXPECT_NE(prepared.file_parts[i + 1].Bytes().find("\tName=\"" + c.names[i] + "\""),
                      std::string::npos);
        }
    }
}

TEST_F(Preparation, FileNameFollowsTheLastSlashOrBackslash) {
    std::string logo = Write("logo.gif", "GIF89a");
    Write("x\\y.gif", "GIF89a");  // a Linux file whose name holds a backslash
    std::filesystem::create_directory(folder / "dir");
    // The path leads through "dir", which must exist for it to resolve, and back to the same
    // logo.gif.
    Write("dir/../logo.gif", "GIF89a");
    const std::pair<std::string, std::string> cases[] = {
        {logo, "logo.gif"},
        {Path("x\\y.gif"), "y.gif"},
        {Path("dir/../logo.gif"), "logo.gif"},
    };
    for (const auto& [entry, name] : cases) {
        PreparedMessage prepared = Prepare("<img src=\"" + name + "\">", entry, false);
        EXPECT_EQ(prepared.body, "<img SRC=3D\"cid:" + kId0 + "\">") << entry;
        // Starts the identifiers over, so that each round can expect kId0.
        fakes.guids.next = 0;
    }
}

TEST_F(Preparation, ImageSubtypes) {
    // The name's own subtype, and the part's type: the types table's where it names an image
    // type, otherwise "image/" and the name's subtype.
    struct Case {
        std::string name, subtype, type;
    };
    const Case cases[] = {
        {"photo.JPEG", "jpg", "image/jpeg"},
        {"photo.jpeg", "jpg", "image/jpeg"},
        {"photo.jPeG", "jpg", "image/jpeg"},
        {"photo.JPG", "JPG", "image/jpeg"},
        {"logo.PNG", "PNG", "image/png"},
        {"x.peg", "jpg", "image/jpg"},
        {"scan.tiff", "tiff", "image/tiff"},
        {"a.webp", "webp", "image/webp"},
        {"a.svg", "svg", "image/svg+xml"},
        {"a.b.gif", "gif", "image/gif"},
        {"a.gz", "gz", "image/gz"},  // not an image type in the table: the name's rule
        {"report.pdf", "pdf", "image/pdf"},
        {"picture", "ure", "image/ure"},
        {"JPEG", "jpg", "image/jpg"},
        {"ab", "ab", "image/ab"},
        {"bild.\xC3\xBC\xC3\xA4\xC3\xB6", "\xC3\xBC\xC3\xA4\xC3\xB6",
         "image/\xC3\xBC\xC3\xA4\xC3\xB6"},
    };
    for (const Case& c : cases) {
        Write(c.name, "x");
        PreparedMessage prepared = Prepare("", Path(c.name), false);
        EXPECT_EQ(ImageSubtype(c.name), c.subtype) << c.name;
        std::string expected = ToCodePage("Content-Type: " + c.type + ";\r\n");
        EXPECT_NE(prepared.file_parts.at(1).Bytes().find(expected), std::string::npos) << c.name;
    }
}

TEST_F(Preparation, AttachmentTypes) {
    const std::pair<std::string, std::string> cases[] = {
        {"notes.txt", "text/plain"},
        {"NOTES.TXT", "text/plain"},
        {"notes", "application/octet-stream"},
        {"notes.", "application/octet-stream"},
        {"notes.no-such-type", "application/octet-stream"},
        {"report.pdf", "application/pdf"},
    };
    for (const auto& [name, type] : cases) {
        Write(name, "hello");
        PreparedMessage prepared = Prepare("", Path(name), true);
        EXPECT_EQ(prepared.file_parts.at(1).Bytes(), AttachmentPart(type, name, "aGVsbG8="))
            << name;
    }
}

TEST_F(Preparation, ContentTypesFromTheTypesFileOrTheBuiltInTable) {
    // The second line ends in CRLF, so ".bar" is found only if the CR is not taken as part of the
    // extension.
    std::string types = Write("mime.types",
                              "# type  extensions\n"
                              "text/x-first\tfoo\n"
                              "text/x-second  foo BAR\r\n");
    platform::MimeTypesFile file(types);
    platform::MimeTypesFile missing(Path("missing.types"));
    const std::tuple<platform::MimeTypes*, std::string, std::optional<std::string>> cases[] = {
        {&file, ".FOO", "text/x-first"},  // the first mention wins
        {&file, ".bar", "text/x-second"},
        {&file, ".txt", std::nullopt},  // the file alone counts where it exists
        {&file, "foo", std::nullopt},
        {&missing, ".PDF", "application/pdf"},
        {&missing, ".txt", "text/plain"},
        {&missing, ".xyz", std::nullopt},
    };
    for (const auto& [mime, extension, type] : cases) {
        EXPECT_EQ(mime->ContentType(extension), type) << extension;
    }
}

TEST_F(Preparation, PartsAreWireBytes) {
    std::string content(100, '\xFF');
    std::string path = Write("caf\xC3\xA9.bin", content);
    PreparedMessage prepared = Prepare("caf\xC3\xA9", path, true);
    EXPECT_EQ(prepared.body, "caf\xC3\xA9") << "the body stays text";
    // The name in the code page's bytes, as an encoded-word and an RFC 2231 value.
    std::string part = AttachmentPart("application/octet-stream", "", Base64Encode(content, true));
    part.replace(part.find("Name=\"\""), 7, "Name=\"=?iso-8859-1?B?Y2Fm6S5iaW4=?=\"");
    part.replace(part.find("Filename=\"\""), 11, "Filename*=iso-8859-1''caf%E9.bin");
    EXPECT_EQ(prepared.file_parts.at(1).Bytes(), part);
    EXPECT_NE(prepared.file_parts[1].Bytes().find(std::string(76, '/') + "\r\n"),
              std::string::npos);
}

TEST_F(Preparation, UnreadableFileGivesAnEmptyBase64Text) {
    ASSERT_EQ(::mkfifo(Path("pipe.gif").c_str(), 0600), 0);
    PreparedMessage prepared = Prepare("", Path("pipe.gif"), false);
    EXPECT_EQ(prepared.file_parts.at(1).Bytes(), ImagePart("gif", "pipe.gif", kId0, ""));
}

TEST_F(Preparation, AFileThatComesUpShortReadsAsZerosFromThereOn) {
    // Large enough to be shared among threads.
    std::string content(kThreadedFrom + 1000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 / 7);
    std::string path = Write("big.bin", content);
    testing::ShortReadFiles files;
    platform::Platform shorted{
        platform.sockets, platform.loop,  platform.connection, platform.os,       files,
        platform.clock,   platform.guids, platform.mime,       platform.identity, platform.tls,
        platform.hmac,    platform.idna,  platform.sasl};
    for (std::uint64_t fail_at : {std::uint64_t{0}, std::uint64_t{100000},
                                  std::uint64_t{content.size() / 2 + 3}, content.size() - 1}) {
        files.fail_at = fail_at;
        std::string zeroed = content.substr(0, static_cast<std::size_t>(fail_at));
        zeroed.resize(content.size(), '\0');
        PreparedMessage prepared = PrepareMessage("", path, true, shorted);
        EXPECT_TRUE(prepared.file_parts.at(1).Bytes() == AttachmentPart("application/octet-stream",
                                                                        "big.bin",
                                                                        Base64Encode(zeroed, true)))
            << fail_at;
    }
}

// The same body both ways: with the flag even its outer spaces stay, without it they are trimmed
// and the HTML rules apply.
TEST_F(Preparation, PlainTextBodyIsKeptAsItIs) {
    const std::string body = "  <img src=\"a.gif\"> a=b  ";
    EXPECT_EQ(Prepare(body, "", true).body, body);
    EXPECT_EQ(Prepare(body, "", false).body, "<img SRC=3D\"cid:a.gif\"> a=3Db");
}

}  // namespace
}  // namespace tarvex::content
