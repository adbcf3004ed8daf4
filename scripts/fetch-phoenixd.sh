#!/usr/bin/env bash
# Puts the phoenixd release for this platform into binaries/, named with the target triple
# the program looks for (for example binaries/phoenixd-x86_64-unknown-linux-gnu).
#   scripts/fetch-phoenixd.sh VERSION SHA256
# The archive must match the SHA-256 given, or nothing is installed. PHOENIXD_RELEASE_BASE
# and PHOENIXD_BINARIES_DIR override where releases come from and where the file goes.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 VERSION SHA256" >&2
  exit 2
fi
version=$1
expected=$(printf '%s' "$2" | tr 'A-F' 'a-f')
# Both end up in a URL and in file names, so only their plain forms are accepted.
if ! [[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
  echo "fetch-phoenixd: VERSION must look like 0.6.2, not '$version'" >&2
  exit 2
fi
if ! [[ $expected =~ ^[0-9a-f]{64}$ ]]; then
  echo "fetch-phoenixd: SHA256 must be 64 hexadecimal characters" >&2
  exit 2
fi

case "$(uname -s)-$(uname -m)" in
  Linux-x86_64) platform=linux-x64; triple=x86_64-unknown-linux-gnu ;;
  Linux-aarch64) platform=linux-arm64; triple=aarch64-unknown-linux-gnu ;;
  Darwin-arm64) platform=macos-arm64; triple=aarch64-apple-darwin ;;
  Darwin-x86_64) platform=macos-x64; triple=x86_64-apple-darwin ;;
  *) echo "fetch-phoenixd: no phoenixd release for $(uname -s) $(uname -m)" >&2; exit 1 ;;
esac

base=${PHOENIXD_RELEASE_BASE:-https://github.com/ACINQ/phoenixd/releases/download}
dest_dir=${PHOENIXD_BINARIES_DIR:-"$(cd "$(dirname "$0")/.." && pwd)/binaries"}
name="phoenixd-$version-$platform"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "fetch-phoenixd: downloading $name.zip"
if ! curl -fsSL --proto '=https,http' --max-time 300 -o "$work/$name.zip" "$base/v$version/$name.zip"; then
  echo "fetch-phoenixd: could not download $base/v$version/$name.zip; nothing installed" >&2
  exit 1
fi

actual=$(sha256sum "$work/$name.zip" | cut -d' ' -f1)
if [ "$actual" != "$expected" ]; then
  echo "fetch-phoenixd: checksum mismatch for $name.zip: expected $expected, got $actual; nothing installed" >&2
  exit 1
fi

unzip -q "$work/$name.zip" -d "$work/unpacked"
binary=$(find "$work/unpacked" -type f -name phoenixd | head -n 1)
if [ -z "$binary" ]; then
  echo "fetch-phoenixd: $name.zip holds no phoenixd executable; nothing installed" >&2
  exit 1
fi

mkdir -p "$dest_dir"
target="$dest_dir/phoenixd-$triple"
install -m 0755 "$binary" "$target.partial"
mv -f "$target.partial" "$target"
echo "fetch-phoenixd: installed $target"
