// The stand-in disk image tool: command-line parsing over disk_image.h.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "disk_image.h"
#include "platform/text.h"

namespace {

using platform::text::Escape;
using platform::text::escaped;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage =
    "usage: hdiutil <verb> <options>\n"
    "  hdiutil create -srcfolder DIR [-volname NAME] [-ov] [-quiet] IMAGE\n"
    "      Writes an image of DIR's contents for a volume named NAME (default: DIR's name).\n"
    "      An existing IMAGE is refused unless -ov is given.\n"
    "  hdiutil attach [-quiet] IMAGE\n"
    "      Makes /Volumes/NAME (or \"NAME 1\", ...) with the image's contents and prints it.\n"
    "  hdiutil detach [-quiet] PATH\n"
    "      Removes a volume that attach made.\n"
    "Options may come in any order; \"--\" ends them. Accepted and ignored for compatibility:\n"
    "  create -format FMT, -fs FS; attach -nobrowse, -noautoopen, -noverify, -readonly;\n"
    "  detach -force.\n";

/// One option of a verb: its name and whether a value follows it.
struct OptionSpec {
  std::string_view name;
  bool takesValue = false;
};

struct ParsedArgs {
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  std::vector<std::string> operands;
};

/// Splits `args` into options of `specs` and operands; `problem` says why when it cannot.
std::optional<ParsedArgs> parseArgs(const std::vector<std::string>& args,
                                    const std::vector<OptionSpec>& specs, std::string& problem) {
  ParsedArgs parsed;
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (optionsEnded || arg.size() < 2 || arg.front() != '-') {
      parsed.operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    const OptionSpec* spec = nullptr;
    for (const auto& s : specs) {
      if (arg.substr(1) == s.name) spec = &s;
    }
    if (!spec) {
      problem = "unknown option " + arg;
      return std::nullopt;
    }
    if (!spec->takesValue) {
      parsed.flags.insert(std::string(spec->name));
      continue;
    }
    if (i + 1 == args.size()) {
      problem = "option " + arg + " needs a value";
      return std::nullopt;
    }
    parsed.values[std::string(spec->name)] = args[++i];
  }
  return parsed;
}

// Every message is one line, whatever the names and the image's entries it quotes hold.
int usageError(const std::string& problem) {
  (void)std::fprintf(stderr, "hdiutil: %s\n%s", escaped(problem, Escape::kName).c_str(), kUsage);
  return kExitUsage;
}

int failure(const platform::Error& error) {
  (void)std::fprintf(stderr, "hdiutil: %s\n",
                     escaped(error.localizedDescription(), Escape::kName).c_str());
  return kExitFailure;
}

void printWarnings(const hdiutil::Warnings& warnings) {
  for (const auto& w : warnings) {
    (void)std::fprintf(stderr, "hdiutil: warning: %s\n", escaped(w, Escape::kName).c_str());
  }
}

/// Parses the options of `verb` and demands exactly one operand.
std::optional<ParsedArgs> parseVerb(const std::string& verb, const std::vector<std::string>& args,
                                    const std::vector<OptionSpec>& specs,
                                    std::string_view operandName, int& exitCode) {
  std::string problem;
  auto parsed = parseArgs(args, specs, problem);
  if (parsed && parsed->operands.size() != 1) {
    problem = parsed->operands.empty()
                  ? verb + ": " + std::string(operandName) + " is missing"
                  : verb + ": only one " + std::string(operandName) + " is taken";
    parsed.reset();
  } else if (parsed && parsed->operands.front().empty()) {
    // An empty path would stand for the working folder.
    problem = verb + ": " + std::string(operandName) + " is empty";
    parsed.reset();
  }
  if (!parsed) exitCode = usageError(problem);
  return parsed;
}

int runCreate(const std::vector<std::string>& args) {
  int exitCode = 0;
  const auto parsed = parseVerb(
      "create", args,
      {{"srcfolder", true}, {"volname", true}, {"ov"}, {"quiet"}, {"format", true}, {"fs", true}},
      "IMAGE", exitCode);
  if (!parsed) return exitCode;
  const auto source = parsed->values.find("srcfolder");
  if (source == parsed->values.end()) return usageError("create: -srcfolder is missing");
  if (source->second.empty()) return usageError("create: -srcfolder is empty");

  hdiutil::CreateRequest request;
  request.sourceFolder = source->second;
  if (const auto name = parsed->values.find("volname"); name != parsed->values.end()) {
    if (name->second.empty()) return usageError("create: -volname is empty");
    request.volumeName = name->second;
  }
  request.imagePath = parsed->operands.front();
  request.overwrite = parsed->flags.count("ov") > 0;

  const auto created = hdiutil::createImage(request);
  if (!created) return failure(created.error());
  printWarnings(created.value());
  if (!parsed->flags.count("quiet")) {
    std::printf("created: %s\n", escaped(request.imagePath, Escape::kName).c_str());
  }
  return 0;
}

int runAttach(const std::vector<std::string>& args) {
  int exitCode = 0;
  const auto parsed = parseVerb(
      "attach", args, {{"quiet"}, {"nobrowse"}, {"noautoopen"}, {"noverify"}, {"readonly"}},
      "IMAGE", exitCode);
  if (!parsed) return exitCode;
  const auto attached = hdiutil::attachImage(parsed->operands.front());
  if (!attached) return failure(attached.error());
  printWarnings(attached.value().warnings);
  if (!parsed->flags.count("quiet")) {
    // The path as it is for a program that reads it (the updater takes the volume it installs
    // from from this line, and escapes what it logs), as the platform's tool prints it; written
    // visibly on a terminal, where a name could drive it.
    const std::string& path = attached.value().mountPath;
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    std::printf("%s\n", terminal ? escaped(path, Escape::kName).c_str() : path.c_str());
    // On its way now: the line names the volume to its reader, whatever happens at exit.
    if (std::fflush(stdout) != 0) return 1;
  }
  return 0;
}

int runDetach(const std::vector<std::string>& args) {
  int exitCode = 0;
  const auto parsed = parseVerb("detach", args, {{"quiet"}, {"force"}}, "PATH", exitCode);
  if (!parsed) return exitCode;
  const auto detached = hdiutil::detachVolume(parsed->operands.front());
  if (!detached) return failure(detached.error());
  if (!parsed->flags.count("quiet")) {
    std::printf("%s ejected.\n", platform::text::quoted(detached.value()).c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usageError("no verb given");
  const std::string verb = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  try {
    if (verb == "create") return runCreate(args);
    if (verb == "attach") return runAttach(args);
    if (verb == "detach") return runDetach(args);
    if (verb == "help" || verb == "-h" || verb == "--help") {
      return std::fputs(kUsage, stdout) < 0 ? kExitFailure : 0;
    }
    return usageError("unknown verb " + platform::text::quoted(verb));
  } catch (const std::exception& e) {
    // What a file system error says names paths as they are.
    (void)std::fprintf(stderr, "hdiutil: %s failed: %s\n", escaped(verb, Escape::kName).c_str(),
                       escaped(e.what(), Escape::kName).c_str());
    return kExitFailure;
  }
}
