#!/usr/bin/env bash
# Builds the updater and runs a real update in a throwaway system root: the demo application
# 5.1 installed at /Applications/OrbisaMessenger.app, the updater in /Applications/Tools with
# an image of version 5.2 in its Download folder, and our disk image tool at /usr/bin/hdiutil.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh

build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

root=$(mktemp -d /tmp/updater-demo-XXXXXX)
keep=${KEEP_DEMO_ROOT:-0}
cleanup() { if [ "$keep" != 1 ]; then rm -rf "$root"; else echo "(root kept at $root)"; fi; }
trap cleanup EXIT

# demo_bundle DIR VERSION: the demo application's bundle.
demo_bundle() {
  mkdir -p "$1/Contents/MacOS" "$1/Contents/Resources"
  cp "$build/OrbisaMessenger" "$1/Contents/MacOS/OrbisaMessenger"
  cat >"$1/Contents/Info.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleExecutable</key>
	<string>OrbisaMessenger</string>
	<key>CFBundleIdentifier</key>
	<string>com.orbisa.messenger</string>
	<key>CFBundleName</key>
	<string>OrbisaMessenger</string>
	<key>CFBundleShortVersionString</key>
	<string>$2</string>
	<key>CFBundleVersion</key>
	<string>$2</string>
</dict>
</plist>
PLIST
  echo "$2" >"$1/Contents/Resources/version.txt"
}

version_of() { cat "$root/Applications/OrbisaMessenger.app/Contents/Resources/version.txt" 2>/dev/null || echo "(none)"; }

mkdir -p "$root/Applications/Tools/Download" "$root/usr/bin" "$root/tmp" "$root/Users/vendor"
cp -R "$build/Updater.app" "$root/Applications/Tools/"
cp "$build/hdiutil" "$root/usr/bin/hdiutil"
export UPDATER_SYSROOT="$root"

# The vendor's signing key; the installed version 5.1 is signed with it, which turns the
# check of every later update on.
# The tools take paths inside the root, as the updater does.
key=/Users/vendor/signing-key.pem
echo "== The vendor makes a signing key: $("$build/codesign" --generate-key "$key")"
demo_bundle "$root/Applications/OrbisaMessenger.app" 5.1
"$build/codesign" --sign "$key" /Applications/OrbisaMessenger.app

# make_image VERSION [tamper]: the vendor signs version VERSION and makes its image; with
# "tamper", one file is changed after the signing, as on its way to the user.
make_image() {
  rm -rf "$root/tmp/image-source" "$root/Applications/Tools/Download/"*
  demo_bundle "$root/tmp/image-source/OrbisaMessenger.app" "$1"
  "$build/codesign" --sign "$key" /tmp/image-source/OrbisaMessenger.app
  if [ "${2:-}" = tamper ]; then
    echo "not what the vendor shipped" >>"$root/tmp/image-source/OrbisaMessenger.app/Contents/Resources/version.txt"
  fi
  "$build/hdiutil" create -srcfolder /tmp/image-source -volname "OrbisaMessenger $1" \
    "/Applications/Tools/Download/OrbisaMessenger-$1.dmg" >/dev/null
  rm -rf "$root/tmp/image-source"
}

# run_updater: one run, then what it left.
run_updater() {
  local record="$root/tmp/OrbisaMessenger.arguments"
  rm -f "$record"
  echo "== Installed version before: $(version_of)"
  echo "== Running the updater"
  set +e
  "$root/Applications/Tools/Updater.app/Contents/MacOS/Updater" --demo
  local status=$?
  set -e
  echo "== Exit status: $status"
  echo "== Log.txt:"
  sed 's/^/   | /' "$root/Applications/Tools/Log.txt"
  echo "== Installed version after: $(version_of | head -1)"
  for _ in $(seq 50); do [ -f "$record" ] && break; sleep 0.1; done
  if [ -f "$record" ]; then
    echo "== The relaunched application received: $(sed 's/.*/"&"/' "$record" | paste -sd' ')"
  else
    echo "== The application did not record a relaunch"
  fi
  echo "== /Applications now holds: $(ls -A "$root/Applications" | paste -sd' ')"
}

echo "== System root: $root"
echo
echo "==== 1. A signed update: version 5.2, signed by the vendor"
make_image 5.2
run_updater
echo
echo "==== 2. A tampered update: version 5.3, changed after the vendor signed it"
make_image 5.3 tamper
run_updater
echo
echo "==== 3. An older version, 5.0, genuinely signed by the vendor: never installed over 5.2"
make_image 5.0
run_updater
