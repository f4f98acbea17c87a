// Unicode text services: canonical equivalence, canonical search, repair of bytes that are not
// UTF-8.
#include "platform/text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "utf8.h"

namespace {

namespace text = platform::text;
using testsupport::isValidUtf8;

const std::string kComposedE = "\xC3\xA9";     // U+00E9
const std::string kDecomposedE = "e\xCC\x81";  // U+0065 U+0301
const std::string kReplacement = "\xEF\xBF\xBD";

TEST(TextTest, CanonicallyEqualComparesCharactersNotEncodings) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
    const char* why;
  };
  const Case cases[] = {
      {"OrbisaMessenger", "OrbisaMessenger", true, "identical"},
      {"Caf" + kComposedE, "Caf" + kDecomposedE, true, "composed vs decomposed"},
      {"\xE2\x84\xAB", "\xC3\x85", true, "ANGSTROM SIGN vs A WITH RING (singleton)"},
      {"a\xCC\x81\xCC\xA3", "a\xCC\xA3\xCC\x81", true, "combining marks in either order"},
      {"\xED\x95\x9C", "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", true, "Hangul syllable vs jamo"},
      {"Caf" + kComposedE, "CAF\xC3\x89", false, "case differs"},
      {"orbisamessenger", "OrbisaMessenger", false, "case differs"},
      {"Caf" + kComposedE, "Cafe", false, "accent missing"},
      {"\xEF\xAC\x81", "fi", false, "ligature is only compatibility-equivalent"},
      {"\xEF\xBC\xA1", "A", false, "full-width letter is only compatibility-equivalent"},
      {"OrbisaMessenger ", "OrbisaMessenger", false, "trailing space"},
      {"", "", true, "both empty"},
      {"a\xFF", "a\xFF", true, "invalid UTF-8, same bytes"},
      {"a\xFF", "a\xFE", false, "invalid UTF-8, different bytes"},
      {kComposedE + "\xFF", kDecomposedE + "\xFF", false, "invalid UTF-8 is compared bytewise"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(text::canonicallyEqual(c.a, c.b), c.equal);
    EXPECT_EQ(text::canonicallyEqual(c.b, c.a), c.equal) << "not symmetric";
  }
}

TEST(TextTest, ContainsCanonicallyFindsEquivalentSequencesCaseSensitively) {
  struct Case {
    std::string haystack;
    std::string needle;
    bool found;
  };
  const Case cases[] = {
      {"update.dmg", ".dmg", true},
      {"a.dmg.part", ".dmg", true},
      {"x.dmgfile", ".dmg", true},
      {".dmg", ".dmg", true},
      {"UPDATE.DMG", ".dmg", false},
      {"update.dm", ".dmg", false},
      {"updatedmg", ".dmg", false},
      {"", ".dmg", false},
      {"/Volumes/Caf" + kComposedE + " 2.0", "Caf" + kDecomposedE, true},
      {"/Volumes/Caf" + kDecomposedE + " 2.0", "Caf" + kComposedE, true},
      {"R" + kComposedE + "sum" + kComposedE + ".dmg", ".dmg", true},
      {"/Volumes/CAF\xC3\x89", "Caf" + kComposedE, false},
      {"/Volumes/Cafe", "Caf" + kComposedE, false},
      {"x.dmg\xFF", ".dmg", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.needle + "\" in \"" + c.haystack + "\"");
    EXPECT_EQ(text::containsCanonically(c.haystack, c.needle), c.found);
  }
}

TEST(TextTest, ValidUtf8KeepsValidTextUnchanged) {
  const std::string cases[] = {
      "",
      "plain ASCII",
      std::string("embedded\0NUL", 12),
      "line one\nline two\r\n",
      "Caf" + kComposedE + " / " + kDecomposedE,
      "\xF0\x9F\x98\x80 emoji, \xE2\x82\xAC euro, \xF4\x8F\xBF\xBF last code point",
      "\xEF\xBF\xBD already a replacement character",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    EXPECT_EQ(text::validUtf8(c), c);
  }
}

/// `s` is `prefix`, one or more U+FFFD and `suffix`, and nothing else.
::testing::AssertionResult isReplacedBetween(const std::string& s, const std::string& prefix,
                                             const std::string& suffix, size_t maxReplacements) {
  if (s.size() < prefix.size() + suffix.size() || s.compare(0, prefix.size(), prefix) != 0 ||
      s.compare(s.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return ::testing::AssertionFailure() << "text around the bad bytes changed: \"" << s << "\"";
  }
  const std::string middle = s.substr(prefix.size(), s.size() - prefix.size() - suffix.size());
  if (middle.empty() || middle.size() % kReplacement.size() != 0) {
    return ::testing::AssertionFailure() << "not replaced by U+FFFD: \"" << middle << "\"";
  }
  for (size_t at = 0; at < middle.size(); at += kReplacement.size()) {
    if (middle.compare(at, kReplacement.size(), kReplacement) != 0) {
      return ::testing::AssertionFailure() << "not only U+FFFD: \"" << middle << "\"";
    }
  }
  if (middle.size() / kReplacement.size() > maxReplacements) {
    return ::testing::AssertionFailure() << "more U+FFFD than bad bytes: \"" << middle << "\"";
  }
  return ::testing::AssertionSuccess();
}

TEST(TextTest, ValidUtf8ReplacesEachBadSequenceAndKeepsItsNeighbours) {
  struct Case {
    std::string bad;
    const char* why;
  };
  const Case cases[] = {
      {"\x80", "lone continuation byte"},
      {"\xBF\xBF", "two continuation bytes"},
      {"\xE2\x82", "truncated three-byte sequence"},
      {"\xF0\x9F\x98", "truncated four-byte sequence"},
      {"\xC3", "lead byte followed by ASCII"},
      {"\xC0\xAF", "overlong encoding of '/'"},
      {"\xE0\x80\xAF", "overlong three-byte encoding"},
      {"\xED\xA0\x80", "encoded surrogate U+D800"},
      {"\xED\xBF\xBF", "encoded surrogate U+DFFF"},
      {"\xF4\x90\x80\x80", "above U+10FFFF"},
      {"\xFF", "0xFF"},
      {"\xFE", "0xFE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    for (const auto& [before, after] : {std::pair<std::string, std::string>{"ab(", ")cd"},
                                        {"", ""},
                                        {kComposedE, "A"},
                                        {"x", "\xF0\x9F\x98\x80"}}) {
      const std::string out = text::validUtf8(before + c.bad + after);
      EXPECT_TRUE(isReplacedBetween(out, before, after, c.bad.size()));
      EXPECT_TRUE(isValidUtf8(out));
    }
  }
  // A single byte that starts nothing is exactly one U+FFFD.
  EXPECT_EQ(text::validUtf8("a\x80z"), "a" + kReplacement + "z");
  EXPECT_EQ(text::validUtf8("a\xFFz"), "a" + kReplacement + "z");
}

TEST(TextTest, ValidUtf8AlwaysGivesWellFormedTextAndIsIdempotent) {
  std::mt19937 random(20240531);
  // Bytes drawn mostly from the ones that make up UTF-8 sequences, so that near misses abound.
  const unsigned char alphabet[] = {'a',  '\n', 0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F,
                                    0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1,
                                    0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFE, 0xFF};
  std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 1);
  std::uniform_int_distribution<size_t> length(0, 24);
  for (int round = 0; round < 5000; ++round) {
    std::string bytes(length(random), '\0');
    for (auto& b : bytes) b = static_cast<char>(alphabet[pick(random)]);
    const std::string out = text::validUtf8(bytes);
    ASSERT_TRUE(isValidUtf8(out)) << ::testing::PrintToString(bytes);
    ASSERT_EQ(text::validUtf8(out), out) << ::testing::PrintToString(bytes);
    if (isValidUtf8(bytes)) {
      ASSERT_EQ(out, bytes);
    }
  }
}

}  // namespace
