// Private helpers of the Linux platform layer: the running program and its bundle, what a
// bundle's information property list says, and the processors it may use with how many threads
// a task shares out over them. Its comment is also where the rules of the layer's own code are
// kept.
//
// Where the Linux layer's code lives and what it is called (src/platform/linux/):
// - What a public header (src/platform/*.h) declares is defined in namespace platform, nested
//   namespaces (platform::text) and the nested parts of its classes (ItemLock::State,
//   CopiedDigests::Record) included; what src/platform/posix/ declares stays in platform::posix,
//   also where Linux defines it (spawn_linux.cpp).
// - Everything else that more than one file of the layer or its tools shares is in
//   platform::linux_host, declared in a private header named <what>_linux.h, or for the one
//   library it wraps (signing_key_openssl.h); its sources are <what>_linux.cpp or
//   <what>_<library>.cpp. A namespace nested in linux_host only where it names one concept whose
//   functions read as its verbs: linux_host::sysroot (sysroot::open, sysroot::toHost) and
//   linux_host::console.
// - What one file alone uses is in that file's unnamed namespace.
// - Code in namespace platform names the helpers as linux_host::…; a file that calls one often
//   takes it in with a using-declaration or a namespace alias in its unnamed namespace.
//
// How the private helpers of the Linux layer report a failure, one way for each kind of helper:
// - an operation whose failure its caller passes on returns a Result (platform/error.h), its
//   Error's what() naming the operation and its subject;
// - a walk over a tree returns a WalkResult (tree_walk_linux.h): the error and the entry it
//   failed at, each for itself, for the caller to word; the entry never travels in what();
// - a step below those (a system call or a few, inside a walk or an operation), whose caller
//   words the failure or records it with its entry, returns the errno value, 0 for success;
// - a helper that gives a descriptor or a small value the way open(2) does gives -1 (an invalid
//   descriptor, an empty optional) with errno set.
// A call that a signal can interrupt goes through posix::retryOnInterrupt, unless its caller
// must work something out again first (a timeout), which it then says.
#pragma once

#include <optional>
#include <string>

namespace platform::linux_host {

/// Host path of the running executable.
std::string executableHostPath();

/// Host path of the running program's bundle: "X.app" when the executable lies in
/// "X.app/Contents/MacOS", else the executable's own folder.
std::string mainBundleHostPath();

/// The bundle ("*.app") whose Contents/MacOS folder holds the executable at `hostPath`.
std::optional<std::string> bundleOfExecutable(const std::string& hostPath);

/// The display name of the bundle at the absolute `bundlePath` inside the root:
/// CFBundleDisplayName, else CFBundleName, else its folder name without ".app" (also when
/// Info.plist cannot be read). Info.plist is read as PropertyList::load reads: inside the root,
/// within its size limit.
std::string bundleDisplayName(const std::string& bundlePath);

/// The path of a bundle's executable, inside the root like `bundlePath`:
/// Contents/MacOS/<CFBundleExecutable>, else (also when CFBundleExecutable is a path rather
/// than a name, or Info.plist cannot be read) the bundle's name without ".app". Info.plist is
/// read as PropertyList::load reads: inside the root, within its size limit.
std::string bundleExecutable(const std::string& bundlePath);

/// The most threads one task of the Linux layer or its tools shares out (a tree walk, the scan of
/// the running processes, the disk image tool's writers).
inline constexpr unsigned kMaxWorkers = 8;

/// How many processors this process may run on.
unsigned usableProcessors();

/// How many threads a task that keeps processors busy takes: one per processor this process may
/// use, at least one, at most kMaxWorkers. The one rule for every such count: the tree copy, the
/// walk over a bundle that signing and checking share, the scan of the running processes, and
/// (never fewer than two) the disk image tool's writers.
unsigned processorWorkers();

}  // namespace platform::linux_host
