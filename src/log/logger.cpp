// The message log of a run.
#include "log/logger.h"

#include "platform/file_manager.h"
#include "platform/file_url.h"
#include "platform/process_info.h"
#include "platform/text.h"

namespace {

platform::FileURL logFileURL() {
  // The bundle path is fixed at launch, so the log lands beside the updater as it was started
  // even when its folder has moved since (an updater inside the application it updates).
  return platform::FileURL::fromPath(platform::mainBundlePath())
      .deletingLastPathComponent()
      .appending("Log.txt");
}

}  // namespace

Logger& Logger::shared() {
  static Logger* const instance = new Logger();  // never released: lives until the process ends
  return *instance;
}

void Logger::add(std::string_view txt) {
  const std::string entry = platform::text::validUtf8(txt);
  {
    const std::lock_guard<std::mutex> guard(lock_);
    log_ += entry;
    log_ += '\n';
  }
  platform::writeStandardOutputLine(entry);
}

std::string Logger::contents() const {
  const std::lock_guard<std::mutex> guard(lock_);
  return log_;
}

void Logger::writeLog() {
  const platform::FileManager fileManager;
  const auto url = logFileURL();
  // Only a file or a link there is removed, and the new file is created afresh, so a link put
  // there can never make the log land somewhere else; a folder is left as it is.
  bool removed = true;
  if (fileManager.fileExists(url.path())) {
    if (auto removal = fileManager.removeItem(url.path(), platform::RemoveMode::kFileOrLink);
        !removal) {
      // With the set-aside's prefix, as this line has always read (see kRemovalFailed).
      add(kRemovalFailed + removal.error().localizedDescription());
      removed = false;
    }
  }
  // A file that could not be removed (a folder the user may not change) still gets this run's
  // log, written in place, when it is a plain file of its own.
  const auto mode =
      removed ? platform::WriteMode::kCreateOrFail : platform::WriteMode::kOverwriteInPlace;
  if (auto written = fileManager.writeData(contents(), url, mode); !written) {
    platform::writeStandardOutputLine(kWriteFailed + written.error().localizedDescription());
  }
}

void Logger::addToWrittenLog(std::string_view txt) {
  add(txt);
  const std::string line = platform::text::validUtf8(txt) + "\n";
  (void)platform::FileManager().appendData(line, logFileURL());
}
