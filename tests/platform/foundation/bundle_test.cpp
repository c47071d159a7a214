/*
 * Writes small bundles into a sandbox and reads them back, then looks at the bundle of the running
 * test program. Valid input comes from Python's plistlib, so the reader is held to an independent
 * writer, while broken input is spelled out by hand. Limits on depth and size are tested on the
 * property list parser itself.
 */
#include "platform/foundation/bundle.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/foundation/property_list.hpp"
#include "platform/testing/sandbox.hpp"
#include "tests/platform/support/run_command.hpp"

namespace platform::foundation {
namespace {

// Creates the one file these tests need, Contents/Info.plist, and returns the bundle's own path so
// that a call can be nested inside Bundle::atPath. The stream is a temporary, so the file is
// flushed and closed before the return.
std::filesystem::path writeBundle(const std::filesystem::path& at, const std::string& plistText)
{
    std::filesystem::create_directories(at / "Contents");
    std::ofstream(at / "Contents" / "Info.plist") << plistText;
    return at;
}

TEST(Bundle, ReadsInfoWrittenByPythonsPlistlib)
{
    testing::Sandbox sandbox;
    // The values are picked for what they ask of the reader: escaped & and <, a negative number,
    // an empty string, an empty nested array, and 80 bytes of data, more than plistlib puts on one
    // base64 line.
    const auto plist = test::runCommand(
        {"python3", "-c",
         "import plistlib, sys, datetime\n"
         "sys.stdout.buffer.write(plistlib.dumps({\n"
         "  'CFBundleIdentifier': 'corvane.client.app', 'CFBundleShortVersionString': '4.2 & <beta>',\n"
         "  'LSUIElement': True, 'Count': -12, 'Ratio': 0.25, 'Blob': bytes(range(80)),\n"
         "  'Built': datetime.datetime(2025, 3, 9, 7, 5, 1), 'Args': ['--agent-launch', ''],\n"
         "  'Nested': {'deep': {'deeper': []}}}))\n"});
    ASSERT_EQ(plist.status, 0);
    const auto path = writeBundle(sandbox.root() / "Corvane Connect.app", plist.out);

    const auto bundle = Bundle::atPath(path);
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->bundlePath(), path);
    EXPECT_EQ(bundle->bundleIdentifier(), "corvane.client.app");
    const Dictionary& info = bundle->infoDictionary();
    EXPECT_EQ(*info.getString("CFBundleShortVersionString"), "4.2 & <beta>");
    EXPECT_EQ(*info.get("LSUIElement"), Value(true));
    EXPECT_EQ(*info.get("Count"), Value(-12));
    EXPECT_EQ(*info.get("Ratio"), Value(0.25));
    // Built byte by byte because the expected data starts with a zero, which would end a C string
    // at once.
    std::string blob;
    for (int i = 0; i < 80; ++i)
        blob += static_cast<char>(i);
    EXPECT_EQ(info.get("Blob")->asData()->toString(), blob);
    // plistlib writes the zoneless datetime unchanged with a Z, so it is read as UTC: 1735689600
    // for the start of 2025, plus 67 days, plus 25501 seconds for 07:05:01.
    EXPECT_EQ(info.get("Built")->asDate()->secondsSince1970(), 1741503901);
    EXPECT_EQ(*info.get("Args"), Value(Array{Value("--agent-launch"), Value("")}));
    EXPECT_EQ(info.getDictionary("Nested")->getDictionary("deep")->get("deeper")->asArray()->size(), 0u);
}

TEST(Bundle, BrokenInfoMeansNoBundle)
{
    testing::Sandbox sandbox;
    const std::string head = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
    // Where an entry starts with the common head, its fault lies in what follows. Among the less
    // obvious ones, twenty nines do not fit in 64 bits, February has no 30th, and Zg= is one
    // padding character short.
    const std::string broken[] = {
        head + "<dict><key>a</key><string>x</string>",                  // unclosed
        head + "<dict><key>a</key></dict></plist>",                     // key without value
        head + "<dict><string>x</string><string>y</string></dict></plist>",
        head + "<dict><key>a</key><integer>12x</integer></dict></plist>",
        head + "<dict><key>a</key><integer>99999999999999999999</integer></dict></plist>",
        head + "<dict><key>a</key><real>1.5.2</real></dict></plist>",
        head + "<dict><key>a</key><date>2025-02-30T00:00:00Z</date></dict></plist>",
        head + "<dict><key>a</key><data>Zg=</data></dict></plist>",
        head + "<dict><key>a</key><blob/></dict></plist>",
        head + "<dict>text<key>a</key><true/></dict></plist>",
        head + "<dict/><dict/></plist>",
        head + "<array/></plist>",                                      // not a dictionary
        "<dict><key>a</key><true/></dict>",                             // no plist element
        head + std::string(100, '<') + "</plist>",
        "",
    };
    int n = 0;
    for (const auto& text : broken) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Bundle::atPath(writeBundle(sandbox.root() / ("b" + std::to_string(n++)), text)));
    }
    EXPECT_FALSE(Bundle::atPath(sandbox.root() / "missing.app"));

    // One level over the limit and closed properly, so that depth is the only ground for refusal.
    // The parser is called directly because a bundle would turn down an array or a string anyway
    // for not being a dictionary.
    std::string deep = head;
    for (int i = 0; i < kMaxPropertyListDepth + 1; ++i)
        deep += "<array>";
    for (int i = 0; i < kMaxPropertyListDepth + 1; ++i)
        deep += "</array>";
    EXPECT_FALSE(parsePropertyList(deep + "</plist>"));
    // The text alone fills the size limit, so the tags around it take the document over.
    EXPECT_FALSE(parsePropertyList(head + "<string>" + std::string(kMaxPropertyListBytes, 'x') + "</string></plist>"));
}

TEST(Bundle, MainBundleIsTheProgramsFolderWithTheBuildsVersion)
{
    const Bundle main = Bundle::main();
    // The kernel's link to the running binary gives the expected folder whatever the working
    // directory is.
    EXPECT_EQ(main.bundlePath(), std::filesystem::read_symlink("/proc/self/exe").parent_path());
    ASSERT_NE(main.infoDictionary().getString("CFBundleShortVersionString"), nullptr);
    ASSERT_NE(main.infoDictionary().getString("CFBundleVersion"), nullptr);
    // The addition shows in bundles fetched afterwards, which is why main() is called again below.
    // It is not taken back, so later tests in the same process see this identifier too.
    Bundle::addMainInfo(Dictionary{{"CFBundleIdentifier", Value("corvane.client.app.tunnelext")}});
    EXPECT_EQ(Bundle::main().bundleIdentifier(), "corvane.client.app.tunnelext");
}

}  // namespace
}  // namespace platform::foundation
