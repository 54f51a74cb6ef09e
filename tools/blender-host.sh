#!/usr/bin/env bash
# The real host on demand: the Blender releases of Debian's archive, each in
# a chroot of its own, made once and kept outside the checkout.
#
#   tools/blender-host.sh make [HOST]...        make the chroots (default: all)
#   tools/blender-host.sh run HOST FILE [ARG]... run FILE in the host, headless:
#                                               blender -b --factory-startup
#                                               --python FILE -- ARG...
#   tools/blender-host.sh path HOST             print the chroot's folder
#   tools/blender-host.sh hosts                 list the hosts
#
# HOST is a release and an architecture:
#
#   2.83-amd64  2.83-i386   Blender 2.83.5 from bullseye
#   3.4-amd64               Blender 3.4.1 from bookworm
#   4.3-amd64               Blender 4.3.2 from trixie
#   5.2-amd64               Blender 5.2.2 from sid
#
# "amd64" and "i386" alone name the 2.83 hosts, and a release alone its
# amd64 host.  The chroots live in $QUORVEL_HOST_CACHE (default
# /var/cache/quorvel) as SUITE-ARCH/, each with blender (at the release
# above: a chroot whose suite no longer carries it is not made, and the run
# says so) and python3-numpy; a fresh clone on the same machine reuses them.
# The mirror is the machine's own Debian mirror from its apt sources
# ($QUORVEL_HOST_MIRROR overrides it), else deb.debian.org, else
# archive.debian.org.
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
all_hosts="2.83-amd64 2.83-i386 3.4-amd64 4.3-amd64 5.2-amd64"

die() {
  echo "blender-host: $*" >&2
  exit 1
}

# HOST (or an alias) -> "release arch suite version"
host_facts() {
  local h=$1
  case "$h" in
    amd64 | i386) h=2.83-$h ;;
    2.83 | 3.4 | 4.3 | 5.2) h=$h-amd64 ;;
  esac
  case "$h" in
    2.83-amd64 | 2.83-i386) echo "2.83 ${h#2.83-} bullseye 2.83.5" ;;
    3.4-amd64) echo "3.4 amd64 bookworm 3.4.1" ;;
    4.3-amd64) echo "4.3 amd64 trixie 4.3.2" ;;
    5.2-amd64) echo "5.2 amd64 sid 5.2.2" ;;
    *) die "no host '$1' (one of: $all_hosts; amd64 and i386 name the 2.83 hosts)" ;;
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

root_of() {
  local release arch suite version
  read -r release arch suite version <<<"$(host_facts "$1")"
  echo "$cache/$suite-$arch"
}

ready() { [ -f "$(root_of "$1")/.quorvel-host-ready" ]; }

# apt inside a chroot that is being made: in a mount namespace of its own,
# with proc and the machine's /dev.  sid's Release files may be past their
# Valid-Until on a mirror that is not refreshed; the archive's signature is
# still checked.
chroot_apt() {
  local root=$1
  shift
  unshare --mount --propagation private sh -c '
    root=$1; shift
    mount -t proc proc "$root/proc" && mount --rbind /dev "$root/dev" &&
    exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
      apt-get -q -y -o Acquire::Check-Valid-Until=false -o Acquire::Retries=3 "$@"
  ' sh "$root" "$@"
}

# One try at making the chroot from one mirror into $tmp: a minimal base,
# then the release of blender asked for (exactly that one: another would
# have another record layout) and numpy.
make_from() {
  local arch=$1 suite=$2 version=$3 mirror=$4 tmp=$5 log=$6 have
  debootstrap --variant=minbase --arch="$arch" "$suite" "$tmp" "$mirror" >"$log" 2>&1 || return 1
  chroot_apt "$tmp" update >>"$log" 2>&1 || return 1
  if ! chroot_apt "$tmp" install --no-install-recommends "blender=$version*" python3-numpy >>"$log" 2>&1; then
    have=$(chroot "$tmp" apt-cache policy blender 2>/dev/null | awk '/Candidate:/ { print $2 }')
    echo "blender $version is not in $suite at $mirror (it has ${have:-none})" >>"$log"
    return 1
  fi
  chroot_apt "$tmp" clean >>"$log" 2>&1 || true
  [ -x "$tmp/usr/bin/blender" ]
}

# Makes the chroot of one host, once: into a scratch folder first, renamed
# into place when complete, under a lock so that parallel runs wait for one
# another instead of making it twice.
make_host() {
  local release arch suite version root tmp log mirror
  read -r release arch suite version <<<"$(host_facts "$1")"
  root=$(root_of "$1")
  mkdir -p "$cache"
  exec 9>"$root.lock"
  flock 9
  if ready "$1"; then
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
    echo "blender-host: making the Blender $release $arch host from $mirror (two minutes or so; log in $log)" >&2
    if make_from "$arch" "$suite" "$version" "$mirror" "$tmp" "$log"; then
      # The host lists mounted file systems through /etc/mtab.
      [ -e "$tmp/etc/mtab" ] || ln -s /proc/self/mounts "$tmp/etc/mtab"
      echo "$suite $arch blender=$version $mirror" >"$tmp/.quorvel-host-ready"
      rm -rf "$root"
      mv "$tmp" "$root"
      exec 9>&-
      return 0
    fi
    echo "blender-host: $mirror did not give the $release $arch host: $(tail -n 1 "$log")" >&2
  done
  rm -rf "$tmp"
  exec 9>&-
  die "cannot make the Blender $release $arch host from any mirror: $(tail -n 1 "$log") (log in $log)"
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
  local host=$1 file=$2 root binds=() dir
  shift 2
  [ -f "$file" ] || die "no such file: $file"
  file=$(cd "$(dirname "$file")" && pwd)/$(basename "$file")
  ready "$host" || make_host "$host"
  root=$(root_of "$host")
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
    [ $# -gt 0 ] || set -- $all_hosts
    for h in "$@"; do host_facts "$h" >/dev/null; done
    for h in "$@"; do make_host "$h"; done
    ;;
  run)
    [ $# -ge 3 ] || die "usage: $0 run HOST FILE [ARG]..."
    host_facts "$2" >/dev/null
    need_root
    run_host "${@:2}"
    ;;
  path)
    [ $# -eq 2 ] || die "usage: $0 path HOST"
    root_of "$2"
    ;;
  hosts)
    echo "$all_hosts" | tr ' ' '\n'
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
