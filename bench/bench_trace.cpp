// The parts of a traced run of the updater.
#include "bench_trace.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string_view>

#include "bench_number.h"

namespace bench {

std::vector<TracedCall> readTrace(const std::string& path) {
  std::vector<TracedCall> calls;
  std::ifstream in(path);
  int mainThread = 0;
  bool unfinished = false;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    int pid = 0;
    TracedCall c;
    if (!(fields >> pid >> c.start)) continue;
    if (mainThread == 0) mainThread = pid;
    if (pid != mainThread) continue;
    std::getline(fields, c.text);
    c.text.erase(0, c.text.find_first_not_of(' '));
    c.end = c.start;
    // The time in the call ("<0.000012>" at the end) and its result (") = N"), where there
    // are such; a result that is no number ("?") stays none (-1).
    const auto finish = [](TracedCall& call, const std::string& text) {
      if (const auto lt = text.rfind('<'); lt != std::string::npos && text.back() == '>') {
        std::string_view took(text);
        took.remove_prefix(lt + 1);
        if (const auto seconds = takeNumber<double>(took)) call.end = call.start + *seconds;
      }
      if (const auto eq = text.rfind(") = "); eq != std::string::npos) {
        std::string_view result(text);
        result.remove_prefix(eq + 4);
        if (const auto value = takeNumber<long>(result)) call.result = *value;
      }
    };
    if (c.text.rfind("<... ", 0) == 0) {
      if (unfinished) {
        calls.back().text += c.text;
        finish(calls.back(), c.text);
        calls.back().end = std::max(calls.back().end, c.start);
      }
      unfinished = false;
      continue;
    }
    if (c.text.rfind("---", 0) == 0) continue;
    if (c.text.rfind("+++", 0) == 0) {
      c.call = "+++";
    } else {
      c.call = c.text.substr(0, c.text.find('('));
      unfinished = c.text.find("<unfinished ...>") != std::string::npos;
      if (!unfinished) finish(c, c.text);
    }
    calls.push_back(c);
  }
  return calls;
}

std::optional<std::vector<Span>> spansOf(const std::vector<TracedCall>& calls,
                                         const ToolSpans& tool, double offset, double appStart,
                                         std::string& problem) {
  if (calls.empty() || calls.front().call != "execve") {
    problem = "the trace does not start with the updater's execve";
    return std::nullopt;
  }
  const double t0 = calls.front().start;
  appStart += offset;
  const double attachStart = tool.attachStart + offset, attachEnd = tool.attachEnd + offset;
  const double detachStart = tool.detachStart + offset, detachEnd = tool.detachEnd + offset;
  double setAside = -1, placing = -1, end = -1, opener = -1;
  std::vector<double> workers;  // threads started between the set-aside and the placing
  for (const auto& c : calls) {
    const bool thread = (c.call == "clone3" || c.call == "clone") &&
                        c.text.find("CLONE_THREAD") != std::string::npos;
    const bool renamed = c.call.rfind("rename", 0) == 0 && c.result == 0;
    if (c.call == "+++") {
      end = c.end;
    } else if (renamed && setAside < 0 &&
               c.text.find("\"OrbisaMessenger.app\"") != std::string::npos &&
               c.text.find("\"OrbisaMessenger_temp.app\"") != std::string::npos) {
      setAside = c.end;
    } else if (renamed && setAside >= 0 && placing < 0 &&
               c.text.find("\".OrbisaMessenger.app.updating\"") != std::string::npos) {
      placing = c.start;
    } else if (thread && setAside >= 0 && placing < 0) {
      workers.push_back(c.start);
    } else if (thread && c.start > detachEnd && opener < 0) {
      opener = c.start;
    }
  }
  if (tool.attachEnd < 0 || tool.detachEnd < 0 || setAside < 0 || placing < 0 || opener < 0 ||
      end < 0) {
    problem = "a boundary is missing (attach, detach, set-aside rename, placing, opener, end)";
    return std::nullopt;
  }
  // The copy starts its workers together; once it is done, the flush starts on a thread of its
  // own and the check its helpers right after (a burst of thread starts, each within a moment
  // of the one before), and the two go on side by side until the rename into place. Thread
  // starts in between are a large file's pieces, on the main thread's own share of the copy.
  std::vector<double> walks;
  if (workers.size() >= 2) {
    constexpr double kBurst = 0.002;  // seconds between the starts of one burst
    size_t last = workers.size() - 1;
    while (last > 1 && workers[last] - workers[last - 1] < kBurst) --last;
    walks = {workers.front(), workers[last]};
  }
  std::vector<Span> spans;
  double at = t0;
  const auto span = [&](const char* key, const std::string& what, double until) {
    spans.push_back({key, what, until - at});
    at = until;
  };
  span("start", "start-up, lock, poll, listing", attachStart);
  span("attach", "attach (the tool)", attachEnd);
  span("aside", "volume found, installed bundle set aside", setAside);
  if (walks.size() == 2) {
    span("requirement", "installed version's requirement read, volume's bundle checked", walks[0]);
    span("copy", "copy", walks[1]);
    span("flush",
         "flush (write-back started, then each file and folder), the copy checked beside it",
         placing);
  } else {
    span("walks", "requirement, copy, check, verification and flush (no workers tell them apart)",
         placing);
  }
  span("rename", "rename into place, set-aside bundle renamed away (each flushed)", detachStart);
  span("detach", "detach (the tool)", detachEnd);
  span("log", "log written and flushed, the opening thread started", opener);
  span("open", "relaunch: opened, until the application's main", appStart);
  spans.push_back({"total", "= time to relaunch (from the updater's execve)", appStart - t0});
  spans.push_back({"removal", "then: the set-aside bundle removed, to the end", end - appStart});
  return spans;
}

}  // namespace bench
