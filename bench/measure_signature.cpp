// The signature check's memory whatever the signature file holds: whole runs that must refuse a
// hostile file of millions of tiny items, and a whole run with a genuine one of 50,000 items.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_measures.h"
#include "platform/code_signature.h"
#include "platform/linux/code_resources_linux.h"
#include "platform/linux/code_signing_linux.h"

namespace bench {
namespace {

using platform::linux_host::SigningKey;

/// Writes a signature file of tiny items (links at the bundle's top) into the bundle in
/// `folder`, just under the reader's 64 MiB: naming `signer` and `identifier` (plain, as the
/// benchmark's are), signed by `key`.
void writeHostileSignature(const std::string& folder, const std::string& identifier,
                           const SigningKey& signer, const SigningKey& key) {
  using namespace platform::linux_host;
  std::string part =
      "code-signature 2\nsigner " + toHex(signer.publicKey()) + "\nidentifier " + identifier + "\n";
  const size_t count = (kMaxCodeResourcesSize - 4096) / 19;  // "link 0777 abcdef b\n"
  part.reserve(part.size() + count * 19);
  char name[6];
  for (size_t i = 0; i < count; ++i) {
    size_t n = i;
    for (int k = 5; k >= 0; --k, n /= 26) name[k] = static_cast<char>('a' + n % 26);
    part.append("link 0777 ").append(name, 6).append(" b\n");
  }
  part += signatureLine(2, part, key);
  const std::string file = folder + Suite::kApp + "/" + std::string(kCodeResourcesPath);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << part;
  std::printf("wrote a signature file of %zu items, %.1f MiB, in %s\n", count,
              double(part.size()) / kMiB, folder.c_str());
}

/// Whole runs over a signed copy of `installedFolder` that must refuse the bundle in
/// `newFolder` with a "Failed verify:" line holding `reason`, and the check alone
/// (bench_verify); the peak memory of each.
void refusedRuns(Suite& s, const std::string& label, const std::string& newFolder,
                 const std::string& installedFolder, const std::string& reason) {
  s.useImage(newFolder);
  std::vector<long> ownPeak, checkPeak;
  std::vector<double> totals;
  for (int round = 0; round < s.o.runs; ++round) {
    s.clearRun();
    runChecked({"/bin/cp", "-a", "--", installedFolder + Suite::kApp, s.installed()});
    settle(s.o.dir);
    const auto u = s.runUpdater(label);
    if (!u.ok) return;
    bool refused = false;
    for (const auto& line : u.r.lines) {
      refused |=
          line.text.rfind("Failed verify:", 0) == 0 && line.text.find(reason) != std::string::npos;
    }
    if (!refused) {
      s.fail(label + ": no \"Failed verify:\" line with \"" + reason + "\"; its output:");
      for (const auto& l : u.r.lines) std::printf("  %8.4f %s\n", l.at, l.text.c_str());
    }
    ownPeak.push_back(u.ownPeak);
    totals.push_back(u.r.seconds);
    const auto check = runCommand({s.verifyTool, newFolder + Suite::kApp, s.installed()},
                                  {{"UPDATER_SYSROOT", "/"}});
    if (check.status != 1) s.fail(label + ": bench_verify did not refuse it");
    checkPeak.push_back(check.maxRssKiB);
  }
  s.clearRun();
  s.table.add({"whole run refusing " + label +
                   " over a signed version (peak: the updater; the check alone, bench_verify)",
               seconds(median(totals)), "-", "-", mib(maxOf(ownPeak)) + " updater",
               mib(maxOf(checkPeak)) + " check"});
}

}  // namespace

void measureSignature(Suite& s) {
  // A hostile file from another signer, one forged with the vendor's name, and the vendor's own
  // (refused at the first difference), each over a bundle that is otherwise as signed.
  const std::string base = s.o.dir + "/sig-base", hostile = s.o.dir + "/sig-new";
  removeTree(base);
  generate(TreeShape::Kind::kBundle, 1000, 10 * kMiB, s.o.seed + 8, base + Suite::kApp, s.demoApp);
  runChecked({s.codesign, "--sign", s.key, base + Suite::kApp}, {{"UPDATER_SYSROOT", "/"}});
  const auto requirement = platform::designatedRequirement(base + Suite::kApp);
  auto vendor = platform::linux_host::readSigningKeyFile(s.key);
  auto stranger = SigningKey::generate();
  if (!vendor || !stranger || !requirement) {
    throw std::runtime_error("no signing key or requirement for the benchmark");
  }
  const struct {
    const char* label;
    const SigningKey& signer;
    const SigningKey& key;
    const char* reason;
  } hostiles[] = {
      {"another signer's signature file of 3.5 million items", stranger.value(), stranger.value(),
       "signed by another signer"},
      {"a forged signature file of 3.5 million items", vendor.value(), stranger.value(),
       "its signature does not match its contents"},
      {"the vendor's own signature file of 3.5 million items", vendor.value(), vendor.value(),
       "not covered by the signature"},
  };
  for (const auto& h : hostiles) {
    removeTree(hostile);
    runChecked({"/bin/cp", "-a", "--", base, hostile});
    writeHostileSignature(hostile, requirement.value().identifier, h.signer, h.key);
    ::unlink((s.o.dir + "/images/sig-new.dmg").c_str());  // a new image for each file
    refusedRuns(s, h.label, hostile, base, h.reason);
  }
  removeTree(hostile);
  removeTree(base);
  fullRunsOf(
      s, std::to_string(s.smallFiles) + " files under 4 KB (a genuine signature of as many items)",
      s.smallNew, s.smallOld);
  s.clearRun();
}

}  // namespace bench
