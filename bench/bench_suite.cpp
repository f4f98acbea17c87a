// The setup that the measures of the benchmark share.
#include "bench_suite.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "bench_measures.h"

namespace bench {
namespace {

/// Removes everything in `folder` but the names in `keep`.
void clearFolder(const std::string& folder, const std::set<std::string>& keep) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0 &&
        keep.count(e->d_name) == 0) {
      names.push_back(e->d_name);
    }
  }
  ::closedir(d);
  for (const auto& n : names) removeTree(folder + "/" + n);
}

}  // namespace

Suite::Suite(Options options) : o(std::move(options)) {
  o.build = absolute(o.build);
  makeFolders(o.dir);
  o.dir = absolute(o.dir);
  copyTool = o.build + "/bench/bench_copy";
  removeTool = o.build + "/bench/bench_remove";
  verifyTool = o.build + "/bench/bench_verify";
  flushTool = o.build + "/bench/bench_flush";
  hdiutil = o.build + "/hdiutil";
  codesign = o.build + "/codesign";
  demoApp = o.build + "/OrbisaMessenger";
  updaterBundle = o.build + "/Updater.app";
  useLauncher(o.build + "/bench/bench_launch");
}

void Suite::run() {
  for (const char* leftover :
       {"big", "old", "little", "small", "small-new", "small-old", "real-new", "real-old", "root",
        "copy-dest", "extracted", "images", "sig-base", "sig-new", "patch"}) {
    removeTree(o.dir + "/" + leftover);
  }
  std::printf("scale %s, %d alternating runs per comparison, seed %llu, in %s\n",
              o.full ? "full" : "small", o.runs, static_cast<unsigned long long>(o.seed),
              o.dir.c_str());
  const bool updates = o.wants("run") || o.wants("relaunch") || o.wants("parts") ||
                       o.wants("attach") || o.wants("signature");
  key = o.dir + "/signing-key.pem";
  ::unlink(key.c_str());
  runChecked({codesign, "--generate-key", key}, {{"UPDATER_SYSROOT", "/"}});
  if (updates || o.wants("copy") || o.wants("remove")) makeBundles();
  if (o.wants("real")) makeRealBundles();
  if (o.wants("copy")) measureCopy(*this);
  if (o.wants("remove")) measureRemove(*this);
  if (o.wants("small")) measureSmallFiles(*this);
  if (updates || o.wants("real") || o.wants("poll") || o.wants("patch")) makeRoot();
  {
    std::optional<Sleepers> crowd;
    if (o.wants("poll") || o.wants("run") || o.wants("relaunch") || o.wants("real") ||
        o.wants("patch")) {
      crowd.emplace(o.crowd);
      std::printf("started %d idle processes\n", crowd->count());
    }
    if (o.wants("poll")) {
      measurePoll(*this, crowd->count());
      measureQuitToTerminated(*this, crowd->count());
    }
    if (o.wants("run")) measureRuns(*this);
    if (o.wants("relaunch")) measureRelaunch(*this);
    if (o.wants("real")) measureRealTree(*this);
    if (o.wants("patch")) measurePatch(*this);
  }
  if (o.wants("parts")) measureParts(*this);
  if (o.wants("attach")) measureAttach(*this);
  if (o.wants("signature")) measureSignature(*this);
  table.printAll();
  if (!o.road.empty() && !roads.empty()) {
    writeRoad(o.road,
              "The road to the relaunch: the updater's run against hdiutil attach + cp -a + sync "
              "(" +
                  std::string(o.full ? "full" : "small") + " scale, " + std::to_string(o.runs) +
                  " runs, " + std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) + " processors)",
              roads);
    std::printf("\nthe road: %s\n", o.road.c_str());
  }
  if (failures_ > 0) {
    std::printf("\n%d check(s) failed; see above\n", failures_);
    std::exit(1);
  }
}
std::string Suite::bigLabel() const {
  return fmt("%.0f MiB bundle", double(bigStats.bytes) / kMiB) + " (" +
         std::to_string(bigStats.files) + " files)";
}

void Suite::makeBundles() {
  const bool updates = o.wants("relaunch") || o.wants("parts") || o.wants("signature");
  const int files = o.full ? 20000 : 4000;
  const uint64_t bytes = o.full ? (uint64_t(1) << 30) : 100 * kMiB;
  big = o.dir + "/big";
  bigStats = generate(TreeShape::Kind::kBundle, files, bytes, o.seed, big + kApp, demoApp);
  sign(big);
  if (updates) {
    // The installed version: of the same shape, other contents, the same signer.
    old = o.dir + "/old";
    generate(TreeShape::Kind::kBundle, files, bytes, o.seed + 3, old + kApp, demoApp);
    sign(old);
  }
  // The attach part attaches the small files' image too when it times another build's tool.
  if (updates || (o.wants("attach") && std::getenv("BENCH_HDIUTIL_BEFORE"))) {
    smallFiles = o.full ? 50000 : 10000;
    smallNew = o.dir + "/small-new";
    generate(TreeShape::Kind::kSmallBundle, smallFiles, 0, o.seed + 4, smallNew + kApp, demoApp);
    sign(smallNew);
  }
  if (updates) {
    smallOld = o.dir + "/small-old";
    generate(TreeShape::Kind::kSmallBundle, smallFiles, 0, o.seed + 5, smallOld + kApp, demoApp);
    sign(smallOld);
  }
  if (o.wants("run")) {
    little = o.dir + "/little";
    generate(TreeShape::Kind::kBundle, 1000, 10 * kMiB, o.seed + 1, little + kApp, demoApp);
    sign(little);
  }
}

std::string Suite::realLabel() const {
  return "real tree " + o.realTree + " (" +
         std::to_string(realStats.files + realStats.folders + realStats.links) +
         " items: " + std::to_string(realStats.files) + " files, " +
         std::to_string(realStats.links) + " links, " +
         fmt("%.0f MiB", double(realStats.bytes) / kMiB) + ")";
}

void Suite::makeRealBundles() {
  // An application of thousands of resources, as installed trees hold them: names, sizes,
  // depths and links that nobody here chose.
  constexpr uint64_t kLeast = 30000;
  struct stat st {};
  if (::stat(o.realTree.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw std::runtime_error("the real-tree case copies an installed tree of this machine, and " +
                             o.realTree +
                             " is not a folder; name another with --real-tree (BENCH_REAL_TREE)");
  }
  const TreeStats found = countTree(o.realTree);
  if (found.files + found.folders + found.links < kLeast || found.links == 0) {
    throw std::runtime_error(
        "the real-tree case needs an installed tree of at least " + std::to_string(kLeast) +
        " items with links among them, and " + o.realTree + " holds " +
        std::to_string(found.files + found.folders + found.links) + " items, " +
        std::to_string(found.links) + " links; name another with --real-tree (BENCH_REAL_TREE)");
  }
  const std::string name = o.realTree.substr(o.realTree.find_last_of('/') + 1);
  const auto make = [&](const std::string& folder, uint64_t seed) {
    generate(TreeShape::Kind::kSmallBundle, 0, 0, seed, folder + kApp, demoApp);
    const auto copied = runChecked(
        {"/bin/cp", "-a", "--", o.realTree, folder + kApp + "/Contents/Resources/" + name});
    std::printf("copied %s into %s in %s\n", o.realTree.c_str(), (folder + kApp).c_str(),
                seconds(copied.seconds).c_str());
    sign(folder);
  };
  realNew = o.dir + "/real-new";
  make(realNew, o.seed + 6);
  // The installed version holds the same tree, as an update of such an application would.
  realOld = o.dir + "/real-old";
  make(realOld, o.seed + 7);
  realStats = countTree(realNew + kApp);
}

void Suite::sign(const std::string& folder) {
  const auto r = runChecked({codesign, "--sign", key, folder + kApp}, {{"UPDATER_SYSROOT", "/"}});
  std::printf("signed %s in %s\n", (folder + kApp).c_str(), seconds(r.seconds).c_str());
}

void Suite::check(const std::string& what, const std::string& a, const std::string& b) {
  if (const auto difference = compareTrees(a, b)) {
    std::printf("CHECK FAILED: %s: %s\n", what.c_str(), difference->c_str());
    ++failures_;
  }
}

void Suite::fail(const std::string& what) {
  std::printf("CHECK FAILED: %s\n", what.c_str());
  ++failures_;
}

/// The updater's copy, the same with one worker, and `cp -a`, in turn.
void Suite::makeRoot() {
  removeTree(root());
  makeFolders(root() + "/Applications/Download");
  makeFolders(root() + "/usr/bin");
  makeFolders(root() + "/Volumes");
  runChecked({"/bin/cp", "-a", "--", updaterBundle, root() + "/Applications/"});
  // The tool is reached through a stand-in that times it; the real one does the work.
  runChecked({"/bin/cp", "--", o.build + "/bench/bench_launch", root() + "/usr/bin/hdiutil"});
}

void Suite::useImage(const std::string& folder) {
  const std::string name = folder.substr(folder.rfind('/') + 1);
  const std::string made = o.dir + "/images/" + name + ".dmg";
  if (!exists(made)) {
    makeFolders(o.dir + "/images");
    const auto start = Clock::now();
    runChecked({hdiutil, "create", "-srcfolder", folder, "-volname", "OrbisaMessenger", made},
               {{"UPDATER_SYSROOT", "/"}});
    std::printf("made the image of %s in %s\n", folder.c_str(),
                seconds(std::chrono::duration<double>(Clock::now() - start).count()).c_str());
  }
  ::unlink(image().c_str());
  if (::link(made.c_str(), image().c_str()) != 0) {
    throw std::runtime_error("link " + image() + ": " + std::strerror(errno));
  }
}

void Suite::clearVolumes() { clearFolder(root() + "/Volumes", {}); }

void Suite::clearRun() {
  clearFolder(root() + "/Applications", {"Updater.app", "Download", "Before"});
  clearVolumes();
  removeTree(root() + "/tmp");
}

std::string Suite::updaterBefore() {
  const char* other = std::getenv("BENCH_UPDATER_BEFORE");
  if (!other || !*other) return {};
  const std::string folder = root() + "/Applications/Before";
  if (!exists(folder + "/Updater.app")) {
    makeFolders(folder + "/Download");
    runChecked({"/bin/cp", "-a", "--", other, folder + "/"});
  }
  const std::string image = folder + "/Download/OrbisaMessenger.dmg";
  ::unlink(image.c_str());
  if (::link(this->image().c_str(), image.c_str()) != 0) {
    runChecked({"/bin/cp", "--", this->image(), image});  // another file system
  }
  return folder + "/Updater.app/Contents/MacOS/Updater";
}

UpdaterRun Suite::runUpdater(const std::string& label, const std::vector<std::string>& prefix,
                             const std::string& executable) {
  for (const auto& record : {toolLog(), startedRecord(), argumentsRecord()}) {
    ::unlink(record.c_str());
  }
  auto env = rootEnv();
  env["BENCH_REAL_TOOL"] = hdiutil;
  env["BENCH_TOOL_LOG"] = toolLog();
  env["DEMO_APP_STARTED"] = startedRecord();
  env["DEMO_APP_RECORD"] = argumentsRecord();
  std::vector<std::string> argv = prefix;
  argv.push_back(executable.empty() ? root() + "/Applications/Updater.app/Contents/MacOS/Updater"
                                    : executable);
  UpdaterRun u;
  u.r = runCommand(argv, env);
  {
    std::istringstream log(readText(toolLog()));
    std::string verb;
    double start = 0, end = 0;
    long peak = 0;
    while (log >> verb >> start >> end >> peak) {
      const bool attach = verb == "attach";
      (attach ? u.attachTool : u.detachTool) = end - start;
      (attach ? u.tool.attachStart : u.tool.detachStart) = start;
      (attach ? u.tool.attachEnd : u.tool.detachEnd) = end;
      u.toolPeak = std::max(u.toolPeak, peak);
    }
  }
  // The run may end before the application it opened has come to its main.
  int appPid = 0;
  for (const auto until = Clock::now() + std::chrono::seconds(10);
       appPid == 0 && u.r.status == 255 && Clock::now() < until;) {
    const std::string text = readText(startedRecord());
    if (!text.empty() && text.back() == '\n') {
      std::istringstream(text) >> appPid >> u.appStart;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  if (appPid > 0) {
    u.relaunch = u.appStart - u.r.startedAt;
    if (!waitUntilEnded(appPid, 10)) fail(label + ": the relaunched application did not end");
  }
  // The run's peak with its children's is its own whenever it is above the tool's.
  u.ownPeak = std::max(u.r.ownPeakKiB, u.r.maxRssKiB > u.toolPeak ? u.r.maxRssKiB : 0);
  u.ok = u.r.status == 255 && appPid > 0 && readText(argumentsRecord()) == "/bin\n" &&
         u.attachTool >= 0 && u.detachTool >= 0;
  if (std::getenv("BENCH_VERBOSE")) {
    for (const auto& l : u.r.lines) std::printf("  %8.4f %s\n", l.at, l.text.c_str());
    std::printf("  %8.4f (relaunched)\n  %8.4f (ended)\n", u.relaunch, u.r.seconds);
  }
  if (!u.ok) {
    fail(label + ": run ended with " + std::to_string(u.r.status) +
         (appPid > 0 ? "" : ", nothing relaunched") + "; its output:");
    for (const auto& l : u.r.lines) std::printf("  %8.4f %s\n", l.at, l.text.c_str());
    std::printf("%s\n", u.r.errors.c_str());
  }
  return u;
}

}  // namespace bench
