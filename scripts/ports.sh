# Sourced by the test and benchmark scripts.
#
# free_port: a loopback port in 20000-32767 (below the kernel's range for
# outgoing connections) with no TCP or UDP socket now, that no test process
# of this machine was handed in the last ten minutes. The claim goes, under
# a lock, into the file the C++ tests' allocator keeps
# (internal/base/ports_testing.cpp), so a script and a test running side by
# side never take one port, and two calls in $(...) never return the same.
free_port() {
  local file="${TMPDIR:-/tmp}/quorvane-test-ports" p
  while :; do
    p=$((20000 + RANDOM % 12768))
    [ -z "$(ss -Htuan "sport = :$p")" ] || continue
    if _claim_port "$file" "$p"; then
      echo "$p"
      return
    fi
  done
}

# _claim_port FILE PORT: notes PORT with the time unless it was noted within
# ten minutes (then false). The file is rewritten in place, never replaced:
# the lock is held on it.
_claim_port() (
  exec 9<>"$1"
  flock 9
  now=$(date +%s)
  kept=$(awk -v now="$now" -v p="$2" 'now - $2 < 600 { print; if ($1 == p) taken = 1 } END { exit taken }' "$1") ||
    exit 1
  if [ -n "$kept" ]; then printf '%s\n' "$kept"; fi >"$1"
  printf '%s %s\n' "$2" "$now" >>"$1"
)
