#!/usr/bin/env bash
# Updates as users get them: scripts/release publishes the built package into
# a signed apt repository served on loopback; apt-get installs it from there,
# and after the next version is published, apt-get update && apt-get upgrade
# installs that one. The same address then serves a repository signed by
# another key, and one whose Packages changed after signing: apt refuses both
# and the installed version stays. scripts/release refuses to publish a
# version that is not newer than one already published.
#
# apt reads only this test's source and keeps its lists and downloads in the
# test's folder, so the machine's own sources and lists are never touched;
# packages are installed into the real system and purged at the end.
#   apt_update_test.sh PACKAGE_DIR SOURCE_DIR DEMO_SERVER
# PACKAGE_DIR holds the package CPack made (version N); version N+1 is the same
# files packaged again under the next version, so the test compiles nothing.
set -euo pipefail
package_dir="$1" source_dir="$2" demo_server="$3"
deb="$(ls "$package_dir"/pexal_*_amd64.deb)"
release="$source_dir/scripts/release"
work="$(mktemp -d /tmp/pexal-apt.XXXXXX)"
pids=()
installed=0
sudo_cmd=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ "$installed" = 1 ]; then
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get purge -y -qq -o DPkg::Lock::Timeout=300 pexal >/dev/null 2>&1 || true
  fi
  gpgconf --homedir "$work/gnupg" --kill all 2>/dev/null || true
  "${sudo_cmd[@]}" rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Installing changes the system: only as root or with sudo without a
# password, never over a Pexal that is installed already, and one package
# test at a time per machine (package_test.sh takes the same lock).
if [ "$(id -u)" -ne 0 ]; then
  sudo -n true 2>/dev/null || { echo "SKIP: installing packages needs root or sudo without a password"; exit 77; }
  sudo_cmd=(sudo -n)
fi
exec 9>/tmp/pexal-package-test.lock
flock 9
if dpkg-query -W -f='${Status}' pexal 2>/dev/null | grep -q "install ok installed"; then
  echo "SKIP: a pexal package is installed on this machine already; it is left alone"
  exit 77
fi
# apt fetches as its own unprivileged user: the lists and the key must be
# readable to it.
chmod 755 "$work"

version="$(dpkg-deb --field "$deb" Version)"
next="$(awk -F. -v OFS=. '{ $NF = $NF + 1; print }' <<<"$version")"
dpkg --compare-versions "$next" gt "$version" || fail "cannot make a version after $version"
echo "versions: $version, then $next"

# --- the keys: the repository's, and another one
export GNUPGHOME="$work/gnupg"
mkdir -m 700 "$GNUPGHOME"
new_key() {
  gpg --batch --quiet --passphrase '' --quick-gen-key "$1" ed25519 sign never 2>/dev/null
  gpg --batch --with-colons --list-secret-keys "$1" 2>/dev/null | awk -F: '$1 == "fpr" {print $10; exit}'
}
repo_key="$(new_key 'Pexal update test <repository@pexal.invalid>')"
other_key="$(new_key 'Someone else <other@pexal.invalid>')"
gpg --batch --armor --export-secret-keys "$repo_key" >"$work/repository-secret-key.asc"

# --- version N+1: the same files, packaged again under the next version
mkdir "$work/next"
dpkg-deb --raw-extract "$deb" "$work/next/tree"
sed -i "s/^Version: .*/Version: $next/" "$work/next/tree/DEBIAN/control"
dpkg-deb --root-owner-group -Zgzip --build "$work/next/tree" "$work/next/pexal_${next}_amd64.deb" >/dev/null
next_deb="$work/next/pexal_${next}_amd64.deb"
rm -rf "$work/next/tree"

# --- the loopback server. Users' apt knows one address, $url: each
# repository below is served there in turn.
mkdir -p "$work/www" "$work/push" "$work/repos"
"$demo_server" --port 0 --root "$work/www" --push-port 0 --push-dir "$work/push" >"$work/server.log" 2>&1 &
pids+=($!)
port=""
for _ in $(seq 1 100); do
  port="$(sed -n 's|.*listening on http://127.0.0.1:\([0-9]*\).*|\1|p' "$work/server.log")"
  [ -n "$port" ] && break
  kill -0 "${pids[-1]}" 2>/dev/null || { cat "$work/server.log"; fail "the server ended"; }
  sleep 0.1
done
[ -n "$port" ] || fail "the server did not start"
url="http://127.0.0.1:$port/apt"
serving=""
serve() {
  [ -z "$serving" ] || mv "$work/www/apt" "$work/repos/$serving"
  mv "$work/repos/$1" "$work/www/apt"
  serving="$1"
}
where() { if [ "$serving" = "$1" ]; then echo "$work/www/apt"; else echo "$work/repos/$1"; fi; }

# --- version N, signed with the key named by its fingerprint in the keyring
repo="$work/repos/good"
"$release" --deb "$deb" --key "$repo_key" --repo "$repo" --url "$url"
for f in "pool/main/p/pexal/pexal_${version}_amd64.deb" dists/stable/main/binary-amd64/Packages \
         dists/stable/main/binary-amd64/Packages.gz dists/stable/Release dists/stable/InRelease \
         dists/stable/Release.gpg pexal-archive-keyring.gpg pexal.sources; do
  [ -f "$repo/$f" ] || fail "the repository lacks $f"
done
grep -qx "URIs: $url" "$repo/pexal.sources" || fail "pexal.sources does not name $url"
grep -qx "Signed-By: /etc/apt/keyrings/pexal-archive-keyring.gpg" "$repo/pexal.sources" ||
  fail "pexal.sources does not name the keyring users install"

# Publishing N again, or N+1 with another key, is refused and changes nothing.
snapshot() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0 sha256sum); }
snapshot "$repo" >"$work/before"
if "$release" --deb "$deb" --key "$repo_key" --repo "$repo" --url "$url" 2>"$work/again.log"; then
  fail "the same version was published twice"
fi
grep -q "version $version is not newer than $version" "$work/again.log" || { cat "$work/again.log"; fail "no reason given"; }
if "$release" --deb "$next_deb" --key "$other_key" --repo "$repo" --url "$url" 2>"$work/rekey.log"; then
  fail "a release signed with another key was published"
fi
grep -q "is signed with key $repo_key" "$work/rekey.log" || { cat "$work/rekey.log"; fail "no reason given"; }
snapshot "$repo" | cmp -s - "$work/before" || fail "a refused release changed the repository"
cat "$work/again.log" "$work/rekey.log"
serve good

# --- apt as users set it up: the published .sources, and its key where
# Signed-By names it (here in the test's folder)
apt_dir="$work/apt"
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/keyrings"
cp "$(where good)/pexal-archive-keyring.gpg" "$apt_dir/keyrings/"
sed "s|^Signed-By: .*|Signed-By: $apt_dir/keyrings/pexal-archive-keyring.gpg|" "$(where good)/pexal.sources" \
  >"$apt_dir/sources.list.d/pexal.sources"
chmod -R a+rX "$apt_dir"
apt_options=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
             -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o DPkg::Lock::Timeout=300
             -o Dpkg::Use-Pty=0)
apt_get() { DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get "${apt_options[@]}" "$@"; }
installed_version() { dpkg-query -W -f='${Version}' pexal 2>/dev/null || true; }
# Where a package would add a repository or trust a key.
etc_apt() {
  { find /etc/apt/sources.list /etc/apt/sources.list.d /etc/apt/trusted.gpg /etc/apt/trusted.gpg.d /etc/apt/keyrings \
      -printf '%p %s %T@\n' 2>/dev/null || true; } | sort
}
etc_apt >"$work/etc-apt-before"

apt_get update >"$work/update.log" 2>&1 || { cat "$work/update.log"; fail "apt-get update"; }
if grep -q '^[EW]:' "$work/update.log"; then cat "$work/update.log"; fail "apt-get update complained"; fi
installed=1
apt_get install -y --no-install-recommends pexal >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "apt-get install pexal"; }
[ "$(installed_version)" = "$version" ] || fail "installed '$(installed_version)', not $version"
echo "apt-get update && apt-get install pexal installed $version from $url"

# --- version N+1, signed with the same key given as an exported secret key file
mkdir -m 700 "$work/empty-gnupg"
GNUPGHOME="$work/empty-gnupg" "$release" --deb "$next_deb" --key "$work/repository-secret-key.asc" \
  --repo "$(where good)" --url "$url"
[ -f "$(where good)/pool/main/p/pexal/pexal_${version}_amd64.deb" ] || fail "version $version left the pool"
[ "$(sed -n 's/^Version: //p' "$(where good)/dists/stable/main/binary-amd64/Packages" | sort -V | paste -sd' ')" = \
  "$version $next" ] || fail "Packages does not list $version and $next"

# --- tampered repositories at the same address. Each offers an attacker's
# package, newer than anything published, which an apt that trusted the
# repository would install; apt refuses them and nothing is installed.
evil_version="$next.1"
evil_deb="$work/pexal_${evil_version}_amd64.deb"
mkdir -p "$work/evil/DEBIAN" "$work/evil/usr/share/pexal-tampered"
printf 'Package: pexal\nVersion: %s\nArchitecture: amd64\nMaintainer: nobody <nobody@pexal.invalid>\nDescription: not ours\n' \
  "$evil_version" >"$work/evil/DEBIAN/control"
touch "$work/evil/usr/share/pexal-tampered/marker"
dpkg-deb --root-owner-group --build "$work/evil" "$evil_deb" >/dev/null

# Signed by another key: what someone without the repository's key can publish.
for d in "$deb" "$evil_deb"; do
  "$release" --deb "$d" --key "$other_key" --repo "$work/repos/other-key" --url "$url" >/dev/null
done
# Packages altered after signing: the real repository, with the attacker's
# package added to the pool and to Packages; Release and its signatures as
# they were signed.
cp -a "$(where good)" "$work/repos/altered"
altered_index="$work/repos/altered/dists/stable/main/binary-amd64"
cp "$evil_deb" "$work/repos/altered/pool/main/p/pexal/"
(cd "$work/repos/altered" && apt-ftparchive packages pool) >"$altered_index/Packages"
gzip -9n <"$altered_index/Packages" >"$altered_index/Packages.gz"
grep -qx "Version: $evil_version" "$altered_index/Packages" || fail "the altered Packages lacks the attacker's package"

# $1: the repository; $2: why apt-get update must refuse it. apt keeps the
# index it had and says so (a warning: it exits with 0).
refused() {
  serve "$1"
  echo "--- $1: apt-get update"
  apt_get update >"$work/update-$1.log" 2>&1 || true
  cat "$work/update-$1.log"
  grep -q "$2" "$work/update-$1.log" || fail "$1: apt-get update did not refuse it ('$2')"
  echo "--- $1: apt-get upgrade"
  apt_get upgrade -y >"$work/upgrade-$1.log" 2>&1 || { cat "$work/upgrade-$1.log"; fail "$1: apt-get upgrade"; }
  cat "$work/upgrade-$1.log"
  [ "$(installed_version)" = "$version" ] || fail "$1: version '$(installed_version)' was installed"
  [ ! -e /usr/share/pexal-tampered/marker ] || fail "$1: the attacker's package was installed"
}
refused other-key "NO_PUBKEY ${other_key: -16}"
refused altered "Hash Sum mismatch\|File has unexpected size"

# --- the real repository again: the update arrives
serve good
echo "--- good: apt-get update"
apt_get update >"$work/update-good.log" 2>&1 || { cat "$work/update-good.log"; fail "apt-get update"; }
cat "$work/update-good.log"
if grep -q '^[EW]:' "$work/update-good.log"; then fail "apt-get update complained"; fi
echo "--- good: apt-get upgrade"
apt_get upgrade -y >"$work/upgrade-good.log" 2>&1 || { cat "$work/upgrade-good.log"; fail "apt-get upgrade"; }
cat "$work/upgrade-good.log"
[ "$(installed_version)" = "$next" ] || fail "apt-get upgrade left '$(installed_version)', not $next"
[ -x /usr/bin/Pexal ] || fail "/usr/bin/Pexal is missing after the upgrade"

# The package added no repository of its own: /etc/apt is as it was.
etc_apt | diff "$work/etc-apt-before" - || fail "apt's sources or keys changed while pexal was installed and upgraded"

DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get purge -y -qq -o DPkg::Lock::Timeout=300 pexal \
  >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "apt-get purge"; }
installed=0
[ -z "$(installed_version)" ] || fail "pexal is still installed after the purge"
echo "installed $version from the repository, upgraded to $next, refused two tampered repositories"
