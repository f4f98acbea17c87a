// The message log of a run: collected in memory, echoed on standard output, written once.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

class Logger {
 public:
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
