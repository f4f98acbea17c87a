// The message log of a run.
#include "log/logger.h"

#include "platform/file_manager.h"
#include "platform/file_url.h"
#include "platform/process_info.h"
#include "platform/text.h"

Logger& Logger::shared() {
  static Logger* const instance = new Logger();  // never released: lives until the process ends
  return *instance;
}

void Logger::add(std::string_view txt) {
  const std::string entry = platform::text::validUtf8(txt);
  log_ += entry;
  log_ += '\n';
  platform::writeStandardOutputLine(entry);
}

void Logger::writeLog() {
  const platform::FileManager fileManager;
  const auto url = platform::FileURL::fromPath(platform::mainBundlePath())
                       .deletingLastPathComponent()
                       .appending("Log.txt");
  // A link at Log.txt is removed like a file, and the new file is created afresh, so a link
  // put there can never make the log land somewhere else.
  if (fileManager.fileExists(url.path())) {
    if (auto removed = fileManager.removeItem(url.path()); !removed) {
      add("Failed moving temp:" + removed.error().localizedDescription());
    }
  }
  if (auto written = fileManager.writeData(log_, url, platform::WriteMode::kCreateOrFail);
      !written) {
    platform::writeStandardOutputLine("write log failed:" + written.error().localizedDescription());
  }
}
