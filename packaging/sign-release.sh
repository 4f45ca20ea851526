#!/usr/bin/env bash
# Signs a release folder for the update site:
#   packaging/sign-release.sh <version> <folder> <secret key> <base url> [notes file]
# The folder holds the packages (zarvo-client.deb, zarvo-client.pkg.tar.zst,
# ZarvoClient.AppImage; any of them). Writes beside them:
#   <package>.minisig   minisign signature, trusted comment "version:<v> file:<name>"
#   SHA256SUMS          sha256sum lines of the packages, then one line
#                       "# size <bytes> <name>" per package (sha256sum -c
#                       passes over lines that begin with "#"); the updater
#                       stops a download at the signed size
#   SHA256SUMS.minisig  its signature, trusted comment "version:<v> file:SHA256SUMS"
#   latest.json         {version, notes, pub_date, platforms}: one platform per
#                       package, "linux-x86_64-<kind>" (deb, arch, appimage),
#                       and "linux-x86_64" for the AppImage, each {url, signature}
#                       with the signature file's text in base64
# The key must have no password (minisign -G -W) or minisign asks for it.
set -euo pipefail

if [ $# -lt 4 ]; then
  echo "usage: $0 <version> <folder> <secret key> <base url> [notes file]" >&2
  exit 2
fi
version=$1 folder=$2 key=$3 base=$4 notes_file=${5:-}
case "$base" in
  https://*) ;;
  *) echo "the base url must be https" >&2; exit 2 ;;
esac
case "$base" in */) ;; *) base="$base/" ;; esac
command -v minisign >/dev/null || { echo "minisign is not installed" >&2; exit 1; }

cd "$folder"
packages=()
for name in zarvo-client.deb zarvo-client.pkg.tar.zst ZarvoClient.AppImage; do
  [ -f "$name" ] && packages+=("$name")
done
[ ${#packages[@]} -gt 0 ] || { echo "no package in $folder" >&2; exit 1; }

sign() {
  rm -f "$1.minisig"
  minisign -S -s "$key" -m "$1" -x "$1.minisig" -t "version:$version file:$1" >/dev/null
}

sha256sum "${packages[@]}" > SHA256SUMS
for name in "${packages[@]}"; do
  printf '# size %s %s\n' "$(stat -c %s -- "$name")" "$name" >> SHA256SUMS
done
sign SHA256SUMS
for name in "${packages[@]}"; do sign "$name"; done

notes=""
[ -n "$notes_file" ] && notes=$(cat "$notes_file")
VERSION="$version" NOTES="$notes" BASE="$base" python3 - "${packages[@]}" <<'PY' > latest.json.tmp
import base64, datetime, json, os, sys
kinds = {"zarvo-client.deb": "deb", "zarvo-client.pkg.tar.zst": "arch", "ZarvoClient.AppImage": "appimage"}
platforms = {}
for name in sys.argv[1:]:
    with open(name + ".minisig", "rb") as f:
        entry = {"url": os.environ["BASE"] + name, "signature": base64.b64encode(f.read()).decode()}
    platforms["linux-x86_64-" + kinds[name]] = entry
    if kinds[name] == "appimage":
        platforms["linux-x86_64"] = entry
feed = {
    "version": os.environ["VERSION"],
    "notes": os.environ["NOTES"],
    "pub_date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
    "platforms": platforms,
}
json.dump(feed, sys.stdout, indent=2)
print()
PY
mv latest.json.tmp latest.json
