// Unicode text services: canonical equivalence, canonical search, repair of bytes that are not
// UTF-8, and the escaping of text from outside.
#include "platform/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <compare>
#include <random>
#include <string>
#include <vector>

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

/// "less", "equal" or "greater", for the messages of a failed comparison.
std::string orderName(std::strong_ordering order) {
  if (order < 0) return "less";
  return order == 0 ? "equal" : "greater";
}

// Versions as the platform's numeric string compare orders them: runs of digits as the numbers
// they write, however long, the rest character by character, a text before any longer one it
// starts.
TEST(TextTest, CompareNumericallyOrdersVersionsByTheNumbersTheyWrite) {
  struct Case {
    std::string a;
    std::string b;
    std::strong_ordering order;  ///< of a to b
    const char* why;
  };
  const auto less = std::strong_ordering::less;
  const auto equal = std::strong_ordering::equal;
  const auto greater = std::strong_ordering::greater;
  const std::string big = "18446744073709551616";  // 2^64: one more than 64 bits hold
  const Case cases[] = {
      {"5.10", "5.9", greater, "a number of more digits is larger"},
      {"5.2", "5.1.9", greater, "the first number that differs decides"},
      {"5.2", "5.2", equal, "the same text"},
      {"10", "9", greater, "the number alone"},
      {"5.02", "5.2", equal, "leading zeros count for nothing"},
      {"5.002", "5.10", less, "leading zeros do not make a number longer"},
      {"5.0", "5.00", equal, "zero written twice"},
      {"5.2", "5.2.1", less, "a text that starts the other comes first"},
      {"5", "5.0", less, "even when the rest is a zero"},
      {"5.2a", "5.2b", less, "letters after the numbers, in order"},
      {"5.2", "5.2a", less, "a letter more comes after"},
      {"5.2a", "5.10", less, "the number decides before the letter"},
      {"5.2b1", "5.2b10", less, "numbers after letters too"},
      {"5.2A", "5.2a", less, "case counts"},
      {"5.2.1", "5.2a", less, "a dot before a letter, as their code points are"},
      {"5." + big, "5.18446744073709551615", greater, "past 64 bits, not wrapped around"},
      {"5." + big, "5.1", greater, "past 64 bits, not wrapped to zero"},
      {"5." + big, "5.18446744073709551617", less, "two long numbers, last digit"},
      {"5.000000000000000000000000000001", "5.1", equal, "many leading zeros"},
      {"1" + std::string(40, '0'), "9" + std::string(39, '9'), greater, "40 digits against 39"},
      {"Caf" + kComposedE + " 5.2", "Caf" + kDecomposedE + " 5.2", equal, "composed vs decomposed"},
      {"5.2" + kComposedE, "5.2" + kDecomposedE + "1", less, "equivalents equal, then the rest"},
      {"a\xCC\x81\xCC\xA3", "a\xCC\xA3\xCC\x81", equal, "combining marks in either order"},
      {"5.2" + kComposedE, "5.2e", greater, "an accent is a character more"},
      {"", "", equal, "both empty"},
      {"", "0", less, "empty before anything"},
      {"", "5.2", less, "empty before a version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.a) + " against " + ::testing::PrintToString(c.b) +
                 ": " + c.why);
    EXPECT_EQ(orderName(text::compareNumerically(c.a, c.b)), orderName(c.order));
    // 0 <=> order: the reverse order, for comparing the other way round.
    EXPECT_EQ(orderName(text::compareNumerically(c.b, c.a)), orderName(0 <=> c.order));
  }
}

// Sorted by it, versions come out in the order they were released: each before every later one.
TEST(TextTest, CompareNumericallyIsAConsistentOrderOfVersions) {
  const std::vector<std::string> released = {"",
                                             "0.9",
                                             "1",
                                             "1.0",
                                             "1.0.1",
                                             "1.2",
                                             "1.9",
                                             "1.10",
                                             "1.10a",
                                             "1.10b",
                                             "1.011",
                                             "2.0",
                                             "2.0.0",
                                             "2.0b1",
                                             "2.0b2",
                                             "2.0b10",
                                             "5.1.9",
                                             "5.2",
                                             "5.2.1",
                                             "5.10",
                                             "18446744073709551615",
                                             "18446744073709551616",
                                             "99999999999999999999999999"};
  for (size_t i = 0; i < released.size(); ++i) {
    for (size_t j = 0; j < released.size(); ++j) {
      SCOPED_TRACE(released[i] + " against " + released[j]);
      EXPECT_EQ(orderName(text::compareNumerically(released[i], released[j])), orderName(i <=> j));
    }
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

TEST(TextTest, EscapedWritesWhatCouldBreakFakeOrHideALineVisiblyAndNothingElse) {
  struct Case {
    std::string text;
    std::string name;    ///< Escape::kName
    std::string quoted;  ///< Escape::kQuotedName
    std::string tool;    ///< Escape::kToolOutput
  };
  // Ordinary names, in any script: byte for byte, and in quotes.
  const std::string ordinary[] = {
      "", "OrbisaMessenger 5.2", "/Volumes/OrbisaMessenger 5.2/OrbisaMessenger.app",
      "$(touch x) `y` 'z' ; & | < > * ? ~ # % { } [ ]",
      "R\xC3\xA9sum\xC3\xA9 \xE2\x9C\x93",                                 // Résumé ✓
      "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC",  // Greek
      "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",                  // Cyrillic
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xED\x95\x9C\xEA\xB8\x80",     // Japanese, Hangul
      // One name in two scripts, written on two lines.
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
      "\xD8\xA7\xD9\x84\xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A\xD8\xA9 "
      "\xD7\xA2\xD7\x91\xD7\xA8\xD7\x99\xD7\xAA",                                  // Arabic, Hebrew
      "\xE0\xA4\xB9\xE0\xA4\xBF\xE0\xA4\xA8\xE0\xA5\x8D\xE0\xA4\xA6\xE0\xA5\x80",  // Devanagari
      "e\xCC\x81 a\xCC\xA3\xCC\x81",                        // combining marks
      "\xF0\x9F\x98\x80 \xF0\x9F\x87\xAB\xF0\x9F\x87\xB7",  // emoji, a flag
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7",       // joined
      "\xC2\xA0 \xE2\x80\xA7 \xE2\x80\xAF \xE2\x81\xB0 \xEF\xBF\xBD \xF4\x8F\xBF\xBF",  // next to
                                                                                        // escaped
                                                                                        // ones
  };
  std::vector<Case> cases;
  for (const auto& name : ordinary) cases.push_back({name, name, "\"" + name + "\"", name});
  const std::vector<Case> more = {
      // Quotes and backslashes are escaped only in quotes; an escape-like text stays as it is.
      {"say \"hi\" \\ bye", "say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\"",
       "say \"hi\" \\ bye"},
      {"\\x1B \\u{202E}", "\\x1B \\u{202E}", "\"\\\\x1B \\\\u{202E}\"", "\\x1B \\u{202E}"},
      // C0 controls and DEL; only a tool's line feeds stay.
      {"a\nb\rc\td", "a\\nb\\rc\\td", "\"a\\nb\\rc\\td\"", "a\nb\\rc\\td"},
      {"line\r\n", "line\\r\\n", "\"line\\r\\n\"", "line\\r\n"},
      {std::string("nul\0bell\a", 9), "nul\\x00bell\\x07", "\"nul\\x00bell\\x07\"",
       "nul\\x00bell\\x07"},
      {"\x01\x08\x0B\x0C\x1F del\x7F", "\\x01\\x08\\x0B\\x0C\\x1F del\\x7F",
       "\"\\x01\\x08\\x0B\\x0C\\x1F del\\x7F\"", "\\x01\\x08\\x0B\\x0C\\x1F del\\x7F"},
      {"\x1B]0;title\x07\x1B[2J\ncopy complete", "\\x1B]0;title\\x07\\x1B[2J\\ncopy complete",
       "\"\\x1B]0;title\\x07\\x1B[2J\\ncopy complete\"",
       "\\x1B]0;title\\x07\\x1B[2J\ncopy complete"},
      // C1 controls (NEL, CSI among them), the line and paragraph separators.
      {"\xC2\x80 next\xC2\x85line \xC2\x9B"
       "2J \xC2\x9F",
       "\\u{0080} next\\u{0085}line \\u{009B}2J \\u{009F}",
       "\"\\u{0080} next\\u{0085}line \\u{009B}2J \\u{009F}\"",
       "\\u{0080} next\\u{0085}line \\u{009B}2J \\u{009F}"},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", "line\\u{2028}para\\u{2029}",
       "\"line\\u{2028}para\\u{2029}\"", "line\\u{2028}para\\u{2029}"},
      // The bidirectional embeddings, overrides and isolates.
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE",
       "\\u{202A}\\u{202B}\\u{202C}\\u{202D}\\u{202E}",
       "\"\\u{202A}\\u{202B}\\u{202C}\\u{202D}\\u{202E}\"",
       "\\u{202A}\\u{202B}\\u{202C}\\u{202D}\\u{202E}"},
      {"\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "\\u{2066}\\u{2067}\\u{2068}\\u{2069}",
       "\"\\u{2066}\\u{2067}\\u{2068}\\u{2069}\"", "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
      {"Orbisa\xE2\x80\xAEgmd.exe", "Orbisa\\u{202E}gmd.exe", "\"Orbisa\\u{202E}gmd.exe\"",
       "Orbisa\\u{202E}gmd.exe"},
      // Bytes that are not UTF-8: each as itself in names, U+FFFD in a tool's output.
      {"not UTF-8 \xFF\xFE", "not UTF-8 \\xFF\\xFE", "\"not UTF-8 \\xFF\\xFE\"",
       "not UTF-8 " + kReplacement + kReplacement},
      {"cut \xE2\x9C", "cut \\xE2\\x9C", "\"cut \\xE2\\x9C\"",
       "cut " + kReplacement + kReplacement},
      {"overlong \xC0\xAF", "overlong \\xC0\\xAF", "\"overlong \\xC0\\xAF\"",
       "overlong " + kReplacement + kReplacement},
      {"surrogate \xED\xA0\x80", "surrogate \\xED\\xA0\\x80", "\"surrogate \\xED\\xA0\\x80\"",
       "surrogate " + kReplacement + kReplacement + kReplacement},
      {"a lone \x9B"
       "2J",
       "a lone \\x9B2J", "\"a lone \\x9B2J\"", "a lone " + kReplacement + "2J"},
      {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80", "\"\\xF4\\x90\\x80\\x80\"",
       kReplacement + kReplacement + kReplacement + kReplacement},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(text::escaped(c.text, text::Escape::kName), c.name);
    EXPECT_EQ(text::escaped(c.text, text::Escape::kQuotedName), c.quoted);
    EXPECT_EQ(text::quoted(c.text), c.quoted);
    EXPECT_EQ(text::escaped(c.text, text::Escape::kToolOutput), c.tool);
  }
}

TEST(TextTest, EscapedTextHasNoControlsAndStaysAsItIsWhenEscapedAgain) {
  std::mt19937 random(20240601);
  // Single bytes and whole sequences, controls, near misses of UTF-8 and the characters
  // next to escaped ones, so that every branch is taken often.
  const std::vector<std::string> alphabet = {"a",
                                             "\\",
                                             "\"",
                                             "\n",
                                             "\r",
                                             "\t",
                                             std::string(1, '\0'),
                                             "\x1B",
                                             "\x7F",
                                             "\x80",
                                             "\xBF",
                                             "\xC0",
                                             "\xC2",
                                             "\xE2",
                                             "\xED",
                                             "\xF0",
                                             "\xF4",
                                             "\xFF",
                                             "\xC2\x85",
                                             "\xC2\xA0",
                                             "\xE2\x80\xA8",
                                             "\xE2\x80\xAE",
                                             "\xE2\x80\xAF",
                                             "\xE2\x81\xA6",
                                             "\xE2\x80\x8D",
                                             "\xF0\x9F\x98\x80"};
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<size_t> length(0, 16);
  for (int round = 0; round < 5000; ++round) {
    std::string bytes;
    for (size_t n = length(random); n > 0; --n) bytes += alphabet[pick(random)];
    SCOPED_TRACE(::testing::PrintToString(bytes));
    for (const auto how : {text::Escape::kName, text::Escape::kToolOutput}) {
      const std::string out = text::escaped(bytes, how);
      ASSERT_TRUE(isValidUtf8(out));
      const bool toolOutput = how == text::Escape::kToolOutput;
      ASSERT_EQ(testsupport::findLineControl(out, toolOutput), std::string::npos) << out;
      ASSERT_EQ(text::escaped(out, how), out);
      if (toolOutput) {
        ASSERT_EQ(std::count(out.begin(), out.end(), '\n'),
                  std::count(bytes.begin(), bytes.end(), '\n'));
      }
    }
    const std::string quoted = text::quoted(bytes);
    ASSERT_EQ(testsupport::findLineControl(quoted, false), std::string::npos) << quoted;
    // Inside the quotes every quote is escaped: the name ends where the quotes do.
    for (size_t at = 1; at + 1 < quoted.size(); ++at) {
      if (quoted[at] == '\\') {
        ++at;
      } else {
        ASSERT_NE(quoted[at], '"') << quoted;
      }
    }
  }
}

}  // namespace
