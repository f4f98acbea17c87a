// The message log of a run: collected in memory, echoed on standard output, written once.
#pragma once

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
  /// file is logged (and so written); a failure to write goes to standard output only.
  void writeLog();

  /// Everything added so far, each entry followed by a line feed.
  const std::string& contents() const { return log_; }

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

 private:
  Logger() = default;
  std::string log_;
};
