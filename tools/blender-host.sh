#!/usr/bin/env bash
# The real host on demand: Blender 2.83 from Debian bullseye's archive, in a
# chroot per width, made once and kept outside the checkout.
#
#   tools/blender-host.sh make [amd64|i386]...   make the chroots (default: both)
#   tools/blender-host.sh run ARCH FILE [ARG]... run FILE in the host, headless:
#                                                blender -b --factory-startup
#                                                --python FILE -- ARG...
#   tools/blender-host.sh path ARCH              print the chroot's folder
#
# The chroots live in $QUORVEL_HOST_CACHE (default /var/cache/quorvel), as
# bullseye-amd64/ and bullseye-i386/, each with blender and python3-numpy;
# a fresh clone on the same machine reuses them.  The mirror is the
# machine's own Debian mirror from its apt sources ($QUORVEL_HOST_MIRROR
# overrides it), else deb.debian.org, else archive.debian.org.
#
# `run` makes the chroot first when it is missing.  Inside, the checkout is
# at the same path as outside (and every folder named in $QUORVEL_HOST_BIND,
# colon-separated), so paths given as arguments mean the same in the host.
# The environment inside is clean but for the QUORVEL_ variables.
# The mounts (proc, a small /dev, the checkout) belong to a mount namespace
# of the run's own and end with it, also when the run fails.
#
# Needs root (CI runs as root) and installs debootstrap when it is missing.
# The exit status is the host's: 1 when FILE raised an exception.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cache=${QUORVEL_HOST_CACHE:-/var/cache/quorvel}
suite=bullseye
packages=blender,python3-numpy

die() {
  echo "blender-host: $*" >&2
  exit 1
}

check_arch() {
  case "$1" in
    amd64 | i386) ;;
    *) die "no host for the architecture '$1' (amd64 or i386)" ;;
  esac
}

need_root() {
  [ "$(id -u)" = 0 ] || die "needs root to make and enter the host's chroots (run as root, as CI does)"
}

# The Debian mirror the machine's apt already uses: the first archive URI
# (not the security archive) in its sources, in either format.
machine_mirror() {
  local files=() f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && files+=("$f")
  done
  [ ${#files[@]} -gt 0 ] || return 0
  awk '
    /^[[:space:]]*#/ { next }
    /^[[:space:]]*deb[[:space:]]/ {
      for (i = 2; i <= NF; i++) if ($i !~ /^\[/ && $i !~ /\]$/) { print $i; break }
      next
    }
    /^[[:space:]]*URIs:/ { for (i = 2; i <= NF; i++) print $i }
  ' "${files[@]}" | grep -E '^https?://[^ ]*/debian/?$' | head -n 1 || true
}

mirrors() {
  if [ -n "${QUORVEL_HOST_MIRROR:-}" ]; then
    echo "$QUORVEL_HOST_MIRROR"
    return
  fi
  { machine_mirror; echo http://deb.debian.org/debian; echo http://archive.debian.org/debian; } | awk '!seen[$0]++'
}

root_of() { echo "$cache/$suite-$1"; }

ready() { [ -f "$(root_of "$1")/.quorvel-host-ready" ]; }

# Makes the chroot for one architecture, once: into a scratch folder first,
# renamed into place when complete, under a lock so that parallel runs wait
# for one another instead of making it twice.
make_host() {
  local arch=$1 root tmp log mirror
  root=$(root_of "$arch")
  mkdir -p "$cache"
  exec 9>"$root.lock"
  flock 9
  if ready "$arch"; then
    exec 9>&-
    return 0
  fi
  if ! command -v debootstrap >/dev/null 2>&1; then
    echo "blender-host: installing debootstrap" >&2
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -q install -y --no-install-recommends \
      debootstrap </dev/null >&2 || die "cannot install debootstrap"
  fi
  log="$cache/$suite-$arch.log"
  for mirror in $(mirrors); do
    tmp="$root.making"
    rm -rf "$tmp"
    echo "blender-host: making the $arch host from $mirror (about a minute; log in $log)" >&2
    if debootstrap --variant=minbase --arch="$arch" --include="$packages" "$suite" "$tmp" "$mirror" \
      >"$log" 2>&1 && [ -x "$tmp/usr/bin/blender" ]; then
      # The host lists mounted file systems through /etc/mtab.
      [ -e "$tmp/etc/mtab" ] || ln -s /proc/self/mounts "$tmp/etc/mtab"
      echo "$suite $arch $packages $mirror" >"$tmp/.quorvel-host-ready"
      rm -rf "$root"
      mv "$tmp" "$root"
      exec 9>&-
      return 0
    fi
    echo "blender-host: $mirror did not give a $arch host: $(tail -n 1 "$log")" >&2
  done
  rm -rf "$tmp"
  exec 9>&-
  die "cannot make the $arch host (debootstrap of $suite failed from every mirror; log in $log)"
}

# The mount namespace's script: mounts, then the host.  Arguments: root,
# then the folders to bind, "--", then the command.
enter() {
  local root=$1 dir n
  shift
  mount -t proc proc "$root/proc"
  mount -t tmpfs -o size=16m,mode=755 dev "$root/dev"
  for n in null zero full random urandom tty; do
    touch "$root/dev/$n"
    mount --bind "/dev/$n" "$root/dev/$n"
  done
  mkdir -p "$root/dev/shm"
  mount -t tmpfs -o mode=1777 shm "$root/dev/shm"
  while [ "$1" != -- ]; do
    dir=$1
    shift
    mkdir -p "$root$dir"
    mount --bind "$dir" "$root$dir"
  done
  shift
  # A clean environment but for the QUORVEL_ variables, which tell the
  # scripts inside what to load.
  local pass=()
  while IFS= read -r n; do pass+=("$n=${!n}"); done < <(compgen -e | grep '^QUORVEL_' || true)
  exec chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    PYTHONDONTWRITEBYTECODE=1 "${pass[@]}" "$@"
}

run_host() {
  local arch=$1 file=$2 root binds=() dir
  shift 2
  [ -f "$file" ] || die "no such file: $file"
  file=$(cd "$(dirname "$file")" && pwd)/$(basename "$file")
  ready "$arch" || make_host "$arch"
  root=$(root_of "$arch")
  binds=("$top")
  if [ -n "${QUORVEL_HOST_BIND:-}" ]; then
    IFS=: read -r -a extra <<<"$QUORVEL_HOST_BIND"
    for dir in "${extra[@]}"; do
      [ -d "$dir" ] || die "QUORVEL_HOST_BIND: no such folder: $dir"
      binds+=("$(cd "$dir" && pwd)")
    done
  fi
  case "$file" in
    "$top"/*) ;;
    *) binds+=("$(dirname "$file")") ;;
  esac
  unshare --mount --propagation private "$0" --enter "$root" "${binds[@]}" -- \
    /usr/bin/blender -b --factory-startup -noaudio --python-exit-code 1 --python "$file" -- "$@"
}

case "${1:-}" in
  make)
    shift
    need_root
    [ $# -gt 0 ] || set -- amd64 i386
    for a in "$@"; do check_arch "$a"; done
    for a in "$@"; do make_host "$a"; done
    ;;
  run)
    [ $# -ge 3 ] || die "usage: $0 run amd64|i386 FILE [ARG]..."
    check_arch "$2"
    need_root
    run_host "${@:2}"
    ;;
  path)
    [ $# -eq 2 ] || die "usage: $0 path amd64|i386"
    check_arch "$2"
    root_of "$2"
    ;;
  --enter)
    shift
    enter "$@"
    ;;
  *)
    sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0" >&2
    exit 2
    ;;
esac
