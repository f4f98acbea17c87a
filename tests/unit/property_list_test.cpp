// Property lists read with libplist: both encodings, lookups of the wrong kind, and inputs
// that are not property lists.
#include "platform/linux/property_list_linux.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "files.h"
#include "platform/posix/file_descriptor.h"
#include "plist_text.h"
#include "temp_dir.h"
#include "wait.h"

namespace {

using platform::linux_host::PlistNode;
using platform::linux_host::PropertyList;

/// The tree every encoding below holds.
plist_t makeTree() {
  plist_t root = plist_new_dict();
  plist_dict_set_item(root, "CFBundleExecutable", plist_new_string("OrbisaMessenger"));
  plist_dict_set_item(root, "CFBundleName", plist_new_string("Caf\xC3\xA9 & <Co>"));
  plist_dict_set_item(root, "Count", plist_new_uint(42));
  plist_dict_set_item(root, "Negative", plist_new_uint(static_cast<uint64_t>(-5)));
  plist_dict_set_item(root, "Ratio", plist_new_real(0.25));
  plist_dict_set_item(root, "Yes", plist_new_bool(1));
  plist_dict_set_item(root, "No", plist_new_bool(0));
  plist_dict_set_item(root, "Empty", plist_new_string(""));
  plist_t array = plist_new_array();
  plist_array_append_item(array, plist_new_string("first"));
  plist_array_append_item(array, plist_new_uint(2));
  plist_t inner = plist_new_dict();
  plist_dict_set_item(inner, "key", plist_new_string("deep"));
  plist_array_append_item(array, inner);
  plist_dict_set_item(root, "Items", array);
  return root;
}

std::string encode(bool binary) {
  plist_t tree = makeTree();
  char* bytes = nullptr;
  uint32_t length = 0;
  if (binary) {
    plist_to_bin(tree, &bytes, &length);
  } else {
    plist_to_xml(tree, &bytes, &length);
  }
  std::string out(bytes, length);
  binary ? plist_to_bin_free(bytes) : plist_to_xml_free(bytes);
  plist_free(tree);
  return out;
}

void expectTree(const PlistNode& root) {
  ASSERT_TRUE(root.isDictionary());
  EXPECT_EQ(root["CFBundleExecutable"].string(), "OrbisaMessenger");
  EXPECT_EQ(root["CFBundleName"].string(), "Caf\xC3\xA9 & <Co>");
  EXPECT_EQ(root["Count"].number(), 42.0);
  EXPECT_EQ(root["Negative"].number(), -5.0);
  EXPECT_EQ(root["Ratio"].number(), 0.25);
  EXPECT_EQ(root["Yes"].number(), 1.0);
  EXPECT_EQ(root["No"].number(), 0.0);
  EXPECT_EQ(root["Empty"].string(), "");
  const PlistNode items = root["Items"];
  ASSERT_TRUE(items.isArray());
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items.at(0).string(), "first");
  EXPECT_EQ(items.at(1).number(), 2.0);
  EXPECT_EQ(items.at(2)["key"].string(), "deep");
}

class PropertyListEncodingTest : public ::testing::TestWithParam<bool> {};

TEST_P(PropertyListEncodingTest, ParsesTheWholeTree) {
  const auto list = PropertyList::parse(encode(GetParam()), "Info.plist");
  ASSERT_TRUE(list.ok()) << list.error().localizedDescription();
  expectTree(list.value().root());
}

TEST_P(PropertyListEncodingTest, LoadsTheWholeTreeFromAFile) {
  testsupport::RootTempDir dir;
  testsupport::writeFile(dir.host("Info.plist"), encode(GetParam()), 0644);
  const auto list = PropertyList::load(dir.path("Info.plist"), "Info.plist");
  ASSERT_TRUE(list.ok()) << list.error().localizedDescription();
  expectTree(list.value().root());
}

TEST_P(PropertyListEncodingTest, EveryTruncationIsAnErrorNotACrash) {
  const std::string whole = encode(GetParam());
  // An XML list cut after its root value has closed still holds that value whole.
  const size_t rootEnd = GetParam() ? whole.size() : whole.rfind("</dict>");
  ASSERT_NE(rootEnd, std::string::npos);
  for (size_t length = 0; length < rootEnd; ++length) {
    const auto list = PropertyList::parse(whole.substr(0, length), "cut");
    EXPECT_FALSE(list.ok()) << "cut at " << length << " of " << whole.size();
    if (!list.ok()) {
      EXPECT_EQ(list.error().code(), platform::Errc::not_a_property_list);
    }
  }
}

// A damaged list still parses, into a tree that can be walked, or is refused as a property
// list, named as the caller named it; never with another error. Damage to a few bytes cannot
// nest an XML list deeply or make it huge, so XML is only ever "not a property list"; in a
// binary list a reference can come to name its own container, which the guard refuses as too
// complex.
TEST_P(PropertyListEncodingTest, DamagedBytesParseOrAreRefusedAsAPropertyList) {
  const bool binary = GetParam();
  const std::string whole = encode(binary);
  std::mt19937 random(7);
  std::uniform_int_distribution<size_t> position(0, whole.size() - 1);
  std::uniform_int_distribution<int> byte(0, 255);
  int parsed = 0;
  int refused = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string damaged = whole;
    for (int flips = 1 + round % 4; flips > 0; --flips) {
      damaged[position(random)] = static_cast<char>(byte(random));
    }
    const auto list = PropertyList::parse(damaged, "damaged");
    if (!list.ok()) {
      ++refused;
      const auto& error = list.error();
      const bool expected = error.code() == platform::Errc::not_a_property_list ||
                            (binary && error.code() == platform::Errc::too_complex);
      EXPECT_TRUE(expected) << "round " << round << ": " << error.description();
      EXPECT_EQ(error.what(), "damaged") << "round " << round;
      continue;
    }
    ++parsed;
    // Whatever did parse can be walked.
    const PlistNode root = list.value().root();
    (void)root["CFBundleName"].string();
    (void)root["Items"].at(2)["key"].string();
    for (size_t i = 0; i < root["Items"].size(); ++i) (void)root["Items"].at(i).number();
  }
  // The damage both breaks lists and leaves some whole, so both ways are taken.
  EXPECT_GT(refused, 0);
  EXPECT_GT(parsed, 0);
}

INSTANTIATE_TEST_SUITE_P(Encodings, PropertyListEncodingTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Binary" : "Xml"; });

TEST(PropertyListTest, ParsesAHandWrittenXmlList) {
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>NSMainNibFile</key>\n\t<string>MainMenu</string>\n"
      "\t<key>CFBundleName</key>\n\t<string>Updater</string>\n"
      "\t<key>LSMinimumSystemVersion</key>\n\t<real>10.13</real>\n"
      "\t<key>NSHighResolutionCapable</key>\n\t<true/>\n"
      "\t<key>Order</key>\n\t<integer>-3</integer>\n"
      "</dict>\n"
      "</plist>\n";
  const auto list = PropertyList::parse(xml, "Info.plist");
  ASSERT_TRUE(list.ok()) << list.error().localizedDescription();
  const PlistNode root = list.value().root();
  EXPECT_EQ(root["NSMainNibFile"].string(), "MainMenu");
  EXPECT_EQ(root["CFBundleName"].string(), "Updater");
  EXPECT_EQ(root["LSMinimumSystemVersion"].number(), 10.13);
  EXPECT_EQ(root["NSHighResolutionCapable"].number(), 1.0);
  EXPECT_EQ(root["Order"].number(), -3.0);
}

TEST(PropertyListTest, InputsThatAreNotPropertyListsAreErrors) {
  struct Case {
    std::string bytes;
    const char* why;
  };
  const Case cases[] = {
      {"", "empty"},
      {"garbage", "text"},
      {std::string(64, '\0'), "zero bytes"},
      {"<plist>", "unclosed plist"},
      {"<plist><dict><key>a</key><string>b</dict></plist>", "mismatched tags"},
      {"<plist><dict><key>a</key><string>b</string>", "unclosed dict"},
      {"bplist00", "binary header only"},
      {"bplist00" + std::string(32, '\0'), "binary header and an empty trailer"},
      {"bplist00" + std::string(40, '\xFF'), "binary header and a damaged trailer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto list = PropertyList::parse(c.bytes, "Info.plist");
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error().code(), platform::Errc::not_a_property_list);
    EXPECT_NE(list.error().localizedDescription().find("Info.plist"), std::string::npos);
  }
}

TEST(PropertyListTest, LoadingAMissingFileIsAnError) {
  testsupport::RootTempDir dir;
  const auto missing = PropertyList::load(dir.path("Info.plist"), "Info.plist");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), std::errc::no_such_file_or_directory);
  EXPECT_NE(missing.error().localizedDescription().find("Info.plist"), std::string::npos);

  testsupport::writeFile(dir.host("empty"), "", 0644);
  const auto empty = PropertyList::load(dir.path("empty"), "empty");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().code(), platform::Errc::not_a_property_list);
}

// A read that fails (a folder fails at the first read) must come back as an error: a stream
// reader that throws on it would take runningApplications() down with it.
TEST(PropertyListTest, LoadingSomethingThatIsNotAFileIsAnError) {
  testsupport::RootTempDir dir;
  ASSERT_EQ(::mkfifo(dir.host("pipe").c_str(), 0644), 0);
  testsupport::Watchdog watchdog(std::chrono::seconds(30), "loading a named pipe");
  for (const std::string& path : {dir.path(), dir.path("pipe")}) {
    SCOPED_TRACE(path);
    std::optional<platform::Result<PropertyList>> loaded;
    EXPECT_NO_THROW(loaded.emplace(PropertyList::load(path, "Info.plist")));
    if (loaded) {
      EXPECT_FALSE(loaded->ok());
    }
  }
  const platform::posix::ScopedFd device(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(device.valid());
  const auto read = PropertyList::read(device.get(), "Info.plist");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().code(), std::errc::invalid_argument);
}

/// A property list of exactly `size` bytes naming `name`: the padding is white space between
/// its elements, which a reader skips.
std::string listOfSize(size_t size, const std::string& name) {
  const std::string head = "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">\n<dict>\n" +
                           testsupport::plistString("CFBundleName", name);
  const std::string tail = "</dict>\n</plist>\n";
  return head + std::string(size - head.size() - tail.size(), ' ') + tail;
}

// Whoever wrote the file, a read takes at most PropertyList::kMaxFileSize bytes of it: a larger
// one is refused by its size, before a byte is read, with an error that says so and names it.
TEST(PropertyListTest, AFileLargerThanTheLimitIsRefusedAndOneWithinItIsRead) {
  constexpr size_t kLimit = PropertyList::kMaxFileSize;
  struct Case {
    const char* why;
    uint64_t size;
    bool sparse;  ///< a hole of `size` bytes, taking no disk: what another account can afford
  };
  const Case cases[] = {
      {"a real one", 4096, false},
      {"exactly the limit", kLimit, false},
      {"one byte over the limit", kLimit + 1, false},
      {"a sparse file of 3 GiB", uint64_t{3} << 30, true},
      {"a sparse file past 4 GiB", (uint64_t{4} << 30) + 7, true},
  };
  testsupport::RootTempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string file = dir.host("Info.plist");
    if (c.sparse) {
      testsupport::writeFile(file, "");
      std::filesystem::resize_file(file, c.size);
    } else {
      testsupport::writeFile(file, listOfSize(c.size, "Sized"));
    }
    const auto list = PropertyList::load(dir.path("Info.plist"), "Other.app/Contents/Info.plist");
    if (c.size <= kLimit) {
      ASSERT_TRUE(list.ok()) << list.error().localizedDescription();
      EXPECT_EQ(list.value().root()["CFBundleName"].string(), "Sized");
      continue;
    }
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error().code(), std::errc::file_too_large);
    EXPECT_EQ(list.error().localizedDescription(),
              "could not read Other.app/Contents/Info.plist (larger than 1 MiB): File too large");
  }
}

// The limit holds for what is read, not only for the size the file had when it was measured:
// a file that grows past it meanwhile is refused all the same. A file of /proc stands for one
// that grew: its size says 0, and it holds kilobytes.
TEST(PropertyListTest, TheLimitHoldsForWhatIsReadWhateverTheSizeSaid) {
  testsupport::RootTempDir dir;
  const std::string sized = dir.host("Info.plist");
  struct Case {
    const char* why;
    std::string file;  ///< host path
    size_t size;       ///< of the list written there; 0: the file is as it is
    size_t limit;
    std::optional<std::errc> refused;
  };
  const Case cases[] = {
      {"below a limit of its own", sized, 2000, 2048, std::nullopt},
      {"at a limit of its own", sized, 2048, 2048, std::nullopt},
      {"over a limit of its own", sized, 2049, 2048, std::errc::file_too_large},
      {"size 0 on the way in, kilobytes read", "/proc/self/maps", 0, 1024,
       std::errc::file_too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.size > 0) testsupport::writeFile(c.file, listOfSize(c.size, "Sized"));
    const platform::posix::ScopedFd fd(::open(c.file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    const auto list = PropertyList::read(fd.get(), "Info.plist", c.limit);
    if (!c.refused) {
      ASSERT_TRUE(list.ok()) << list.error().localizedDescription();
      EXPECT_EQ(list.value().root()["CFBundleName"].string(), "Sized");
      continue;
    }
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error().code(), *c.refused);
    EXPECT_EQ(list.error().localizedDescription(),
              "could not read Info.plist (larger than " +
                  std::string(c.limit == 2048 ? "2 KiB" : "1 KiB") + "): File too large");
  }
}

/// A binary property list of `objects` (each already encoded), the first one on top.
std::string binaryList(const std::vector<std::string>& objects) {
  std::string out = "bplist00";
  std::vector<size_t> offsets;
  for (const auto& object : objects) {
    offsets.push_back(out.size());
    out += object;
  }
  const size_t table = out.size();
  for (const size_t offset : offsets) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((offset >> shift) & 0xFF);
  }
  const auto be64 = [](uint64_t value) {
    std::string bytes;
    for (int shift = 56; shift >= 0; shift -= 8)
      bytes += static_cast<char>((value >> shift) & 0xFF);
    return bytes;
  };
  out += std::string(6, '\0');
  out += '\x04';  // offset size
  out += '\x02';  // reference size
  out += be64(objects.size()) + be64(0) + be64(table);
  return out;
}

/// An array object holding `refs` (two-byte references), fewer than 15 of them.
std::string arrayObject(const std::vector<uint16_t>& refs) {
  std::string object(1, static_cast<char>(0xA0 | refs.size()));
  for (const uint16_t ref : refs) {
    object += static_cast<char>(ref >> 8);
    object += static_cast<char>(ref & 0xFF);
  }
  return object;
}

/// An array object holding `count` two-byte references to the object `ref`.
std::string bigArrayObject(uint32_t count, uint16_t ref) {
  std::string object = "\xAF\x12";  // an array whose count follows as a four-byte integer
  for (int shift = 24; shift >= 0; shift -= 8) object += static_cast<char>((count >> shift) & 0xFF);
  for (uint32_t i = 0; i < count; ++i) {
    object += static_cast<char>(ref >> 8);
    object += static_cast<char>(ref & 0xFF);
  }
  return object;
}

/// An XML list of an array of `count` <true/> elements.
std::string xmlArrayOfTrue(size_t count) {
  std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\"><array>";
  for (size_t i = 0; i < count; ++i) xml += "<true/>";
  return xml + "</array></plist>";
}

TEST(PropertyListTest, TheBinaryListBuilderOfTheseTestsMakesListsThatParse) {
  const auto list = PropertyList::parse(binaryList({arrayObject({1, 1}), "\x10\x07"}), "built");
  ASSERT_TRUE(list.ok()) << list.error().localizedDescription();
  ASSERT_EQ(list.value().root().size(), 2u);
  EXPECT_EQ(list.value().root().at(1).number(), 7.0);
}

TEST(PropertyListTest, ListsThatWouldExhaustTheReaderAreErrorsNotCrashes) {
  testsupport::Watchdog watchdog(std::chrono::seconds(60), "hostile property lists");
  // Nested far deeper than any real list; a recursive reader would run out of stack.
  std::string deepXml = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
  for (int i = 0; i < 200000; ++i) deepXml += "<array>";
  for (int i = 0; i < 200000; ++i) deepXml += "</array>";
  deepXml += "</plist>";
  std::vector<std::string> chain;
  for (uint16_t i = 0; i < 60000; ++i) chain.push_back(arrayObject({static_cast<uint16_t>(i + 1)}));
  chain.push_back("\x10\x01");
  // Sixteen levels of arrays that each hold the next one fourteen times: a few hundred bytes
  // that stand for more than 10^18 nodes once every reference is copied out.
  std::vector<std::string> shared;
  for (uint16_t level = 0; level < 16; ++level) {
    shared.push_back(arrayObject(std::vector<uint16_t>(14, static_cast<uint16_t>(level + 1))));
  }
  shared.push_back("\x10\x01");
  struct Case {
    std::string bytes;
    const char* why;
  };
  const Case cases[] = {
      {deepXml, "XML nested 200000 deep"},
      {binaryList(chain), "binary nested 60000 deep"},
      {binaryList({arrayObject({0})}), "binary array that holds itself"},
      {binaryList({arrayObject({1}), arrayObject({0})}), "binary arrays that hold each other"},
      {binaryList(shared), "binary list of shared references"},
      // Within the size limit, and some 15 (XML) or 100 (binary) times that once built.
      {xmlArrayOfTrue(70000), "XML of 70000 elements"},
      {binaryList({bigArrayObject(70000, 1), "\x09"}), "binary of 70000 references"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto list = PropertyList::parse(c.bytes, "Info.plist");
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error().code(), platform::Errc::too_complex);
  }
  // Real lists nest a little and share a little, and still parse.
  std::string nested = "<plist>";
  for (int i = 0; i < 50; ++i) nested += "<array>";
  nested += "<string>deep</string>";
  for (int i = 0; i < 50; ++i) nested += "</array>";
  nested += "</plist>";
  EXPECT_TRUE(PropertyList::parse(nested, "nested").ok());
  EXPECT_TRUE(PropertyList::parse(
                  binaryList({arrayObject({1, 1, 1}), arrayObject({2, 2}), "\x10\x01"}), "shared")
                  .ok());
  // Ten times the nodes of a large Info.plist.
  EXPECT_TRUE(PropertyList::parse(xmlArrayOfTrue(50000), "many").ok());
  EXPECT_TRUE(PropertyList::parse(binaryList({bigArrayObject(50000, 1), "\x09"}), "many").ok());
}

TEST(PropertyListTest, LookupsOfTheWrongKindAnswerNothing) {
  const auto list = PropertyList::parse(encode(true), "Info.plist");
  ASSERT_TRUE(list.ok());
  const PlistNode root = list.value().root();
  const PlistNode name = root["CFBundleName"];
  const PlistNode items = root["Items"];
  const PlistNode missing = root["Missing"];

  EXPECT_FALSE(missing.exists());
  EXPECT_FALSE(missing.string() || missing.number() || missing.isDictionary() || missing.isArray());
  EXPECT_FALSE(missing["deeper"]["still"].exists());
  EXPECT_FALSE(missing.at(0).exists());
  EXPECT_EQ(missing.size(), 0u);

  EXPECT_FALSE(name.number().has_value()) << "a string is not a number";
  EXPECT_FALSE(name["key"].exists()) << "a string is not a dictionary";
  EXPECT_EQ(name.size(), 0u);
  EXPECT_FALSE(name.at(0).exists());
  EXPECT_FALSE(root["Count"].string().has_value()) << "a number is not a string";
  EXPECT_FALSE(root["Ratio"].string().has_value());
  EXPECT_FALSE(root["Yes"].string().has_value());

  EXPECT_FALSE(items["first"].exists()) << "an array is not a dictionary";
  EXPECT_FALSE(items.string().has_value());
  EXPECT_FALSE(items.at(3).exists()) << "past the end";
  EXPECT_FALSE(items.at(static_cast<size_t>(-1)).exists());
  EXPECT_FALSE(items.at(size_t{1} << 32).exists()) << "an index that wraps to 0 in 32 bits";
  EXPECT_FALSE(root.at(0).exists()) << "a dictionary is not an array";
  EXPECT_EQ(root.size(), 0u);
  EXPECT_FALSE(root.string().has_value());
  EXPECT_FALSE(PlistNode().exists());
}

}  // namespace
