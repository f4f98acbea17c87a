// The message log of a run: collected in memory, echoed on standard output, written once.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

class Logger {
 public:
  /// Prefix of the entry added when the old "Log.txt" cannot be removed, followed by the
  /// error's description. It reads like the set-aside's failure (logtext::kFailedMovingTemp)
  /// though nothing is moved: it is the text this line has always had, which people and
  /// scripts that read the log know it by, so it stays, named apart so that the two can part.
  static constexpr const char* kRemovalFailed = "Failed moving temp:";
  /// Prefix of the line on standard output (never in the log) when the log cannot be written.
  static constexpr const char* kWriteFailed = "write log failed:";

  /// The one instance of the process, made on first use and never released.
  static Logger& shared();

  /// Appends `txt` and a line feed to the log and echoes `txt` on standard output. Bytes that
  /// are not UTF-8 are kept as U+FFFD, so the log is always valid UTF-8 text.
  void add(std::string_view txt);

  /// Replaces "Log.txt" beside the updater's bundle with the log. A failure to remove the old
  /// file is logged (and so written); the log is then written into that file in place, unless
  /// it is a link or a folder. A failure to write goes to standard output only.
  void writeLog();

  /// Adds `txt` as add() does and appends it to the "Log.txt" that writeLog() wrote, for what
  /// happens after the log was written. Safe from any thread.
  void addToWrittenLog(std::string_view txt);

  /// Everything added so far, each entry followed by a line feed.
  std::string contents() const;

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

 private:
  Logger() = default;
  mutable std::mutex lock_;  ///< guards log_: the last entry may come from another thread
  std::string log_;
};
