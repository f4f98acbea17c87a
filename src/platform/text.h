// Unicode text services. Portable interface.
//
// The comparisons are those of the platform's strings with no options: case-sensitive, and
// canonically equivalent sequences (a precomposed "é" and "e" + U+0301) match.
//
// Text that comes from outside (a folder's entries, volume names, Info.plist strings, paths,
// a tool's output) goes through escaped() before it enters a log entry, an error text or a
// terminal, so that it can neither break a line, nor fake one, nor drive the terminal, nor
// turn what follows it around. These are written visibly:
//   - line feed, carriage return and tab as \n, \r and \t; the other C0 controls and DEL as
//     \xNN (two upper-case hex digits: \x1B);
//   - the C1 controls (U+0080 to U+009F), the line and paragraph separators (U+2028, U+2029)
//     and the bidirectional embeddings, overrides and isolates (U+202A to U+202E, U+2066 to
//     U+2069) as \u{NNNN} (four upper-case hex digits: \u{202E});
//   - in names, each byte that is not part of UTF-8 as \xNN (\xFF).
// In a tool's output its line feeds stay line feeds, and each byte that is not part of UTF-8
// becomes U+FFFD, as the log keeps any text that is not UTF-8.
// Everything else stays byte for byte: printable ASCII, any script, combining marks, emoji,
// joiners. A backslash in a name outside quotes stays as it is too, so that ordinary names read
// exactly as before; where an escape must be told from the same characters in a name, the
// quoted form (which doubles the backslash) is the one to use.
#pragma once

#include <compare>
#include <string>
#include <string_view>

namespace platform::text {

/// True when `a` and `b` are canonically equivalent (same characters once normalized).
bool canonicallyEqual(std::string_view a, std::string_view b);

/// True when `haystack` holds a sequence canonically equivalent to `needle`. Case-sensitive.
bool containsCanonically(std::string_view haystack, std::string_view needle);

/// Orders `a` and `b` as the platform's strings compare with a numeric search (on macOS,
/// `compare:options:NSNumericSearch`), the way versions are told apart: runs of ASCII digits
/// compare as the numbers they write (5.10 after 5.9, 5.2 after 5.1.9; leading zeros count
/// for nothing, so 5.02 and 5.2 are equal), everything else character by character, with
/// canonically equivalent sequences equal. A text that is the start of the other comes first
/// (5.2 before 5.2.1).
std::strong_ordering compareNumerically(std::string_view a, std::string_view b);

/// `bytes` as valid UTF-8: every byte sequence that is not UTF-8 becomes U+FFFD.
std::string validUtf8(std::string_view bytes);

/// What a text that escaped() writes stands for.
enum class Escape {
  kName,        ///< a name or path, on one line
  kQuotedName,  ///< the same in double quotes, with `"` and `\` written as \" and \\ too
  kToolOutput,  ///< a tool's output: its line feeds stay, bytes that are not UTF-8 become U+FFFD
};

/// `text` with what could break, fake or hide a line written visibly, as the comment at the
/// top of this file says. The result is valid UTF-8 and holds no control character but the
/// line feeds of a tool's output; a kName or kToolOutput result escaped again the same way
/// stays as it is.
std::string escaped(std::string_view text, Escape how);

/// `name` as messages quote names and paths: escaped(name, Escape::kQuotedName).
inline std::string quoted(std::string_view name) { return escaped(name, Escape::kQuotedName); }

}  // namespace platform::text
