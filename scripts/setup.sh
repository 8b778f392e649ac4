#!/bin/bash
# Installs everything Quorvane needs to build and test on Debian 12.
# Idempotent; runs as root or through sudo. Package lists are in scripts/packages/*.txt.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "setup: run as root or install sudo" >&2; exit 1; }
  SUDO="sudo"
fi

# The Windows build compiles its libraries from Debian's source packages
# (scripts/build-windows-deps.sh): a deb-src entry of our own beside the system's.
src_list=/etc/apt/sources.list.d/quorvane-src.sources
src_added=""
if [ ! -e "$src_list" ]; then
  printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm bookworm-updates\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' |
    $SUDO tee "$src_list" >/dev/null
  src_added=1
fi

mapfile -t wanted < <(cat scripts/packages/*.txt | sed 's/#.*//' | tr -s ' \t' '\n' | grep -v '^$' | sort -u)
# Packages named "name:arch" are another architecture's (the cross builds).
arch_added=""
for a in $(printf '%s\n' "${wanted[@]}" | sed -n 's/^[^:]*:\(.*\)$/\1/p' | sort -u); do
  if ! dpkg --print-foreign-architectures | grep -qx "$a"; then
    $SUDO dpkg --add-architecture "$a"
    arch_added=1
  fi
done
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ -z "$src_added$arch_added" ] || [ ${#missing[@]} -gt 0 ] || $SUDO apt-get update -qq
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  # Tests start private slapds; the package must not build a system directory.
  if printf '%s\n' "${missing[@]}" | grep -qx slapd; then
    echo "slapd slapd/no_configuration boolean true" | $SUDO debconf-set-selections
  fi
  $SUDO apt-get update -qq
  # Test peers (nginx, apache2, dovecot, postfix, ...) run as private
  # instances; their packages must not start the system services.
  policy_added=""
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod 755 /usr/sbin/policy-rc.d
    policy_added=1
  fi
  # ldns's generated documentation differs between architectures, which
  # dpkg refuses for files that multiarch packages share.
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    -o 'Dpkg::Options::=--path-exclude=/usr/share/doc/libldns-dev/*' "${missing[@]}"
  [ -z "$policy_added" ] || $SUDO rm -f /usr/sbin/policy-rc.d
fi

# The Windows build's libraries are kept here between runs, by the user who builds.
$SUDO install -d -m 0755 -o "${SUDO_USER:-$(id -un)}" /var/cache/quorvane /var/cache/quorvane/windows

if [ -f package.json ]; then
  command -v npm >/dev/null || $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq npm
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --no-audit --no-fund
  fi
fi
echo "setup: done"
