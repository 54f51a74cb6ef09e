# What both benchmark scripts of quorvel-transfer share; sourced, not run.

# One line on the machine and how busy it is.
machine_line() {
  echo "machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) cores, $(free -g | awk '/^Mem:/ {print $2}') GB;" \
       "load average $(cut -d' ' -f1-3 /proc/loadavg)"
}

# Seconds of one command, to standard output; its own output is dropped.
wall() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f\n", b - a}'
}

# "median min" of the lines of one kind in times.txt ("KIND SECONDS"), with
# DIGITS decimals (default 3).
stats() {
  awk -v p="$1" '$1 == p {print $2}' times.txt | sort -n |
    awk -v d="${2:-3}" '{v[NR] = $1} END {if (NR) printf "%.*f %.*f", d, v[int((NR + 1) / 2)], d, v[1]}'
}
