#!/bin/bash
# Every benchmark once at its smallest sizes (QV_BENCH_SMALL=1), so that none
# can break unnoticed: the programs of the bench build are run directly or
# through their run.sh, SMOKE_JOBS at a time (default 6; they take free
# ports, so they do not collide). Fails when one fails, prints no figure or
# ratio line, leaves a process running or leaves anything in its temporary
# folder. The bench preset must be built already (make bench-smoke does it).
#
# Environment: BUILD_DIR (default build/bench), SMOKE_JOBS, SMOKE_TIMEOUT
# (seconds per benchmark, default 300), SMOKE_ONLY (a regular expression:
# run only the benchmarks whose name matches).
set -euo pipefail
source "$(dirname "$0")/common.sh"
SMOKE_JOBS=${SMOKE_JOBS:-6}
SMOKE_TIMEOUT=${SMOKE_TIMEOUT:-300}
SMOKE_ONLY=${SMOKE_ONLY:-}
bin="$repo/$BUILD_DIR/bench"

# name: command (from the repository). A program a run.sh runs is listed
# under helpers instead.
declare -A runs=(
  [acme]="bench/acme/run.sh"
  [agent_rest]="bench/agent/run.sh"
  [agentbuilds]="bench/agentbuilds/run.sh"
  [agent_deploy]="$bin/agent/quorvane_agent_bench_deploy"
  [agentpages]="$bin/agentpages/quorvane_agentpages_bench"
  [agents]="$bin/agents/quorvane_agents_bench"
  [agent_reports]="$bin/agents/quorvane_agent_reports_bench"
  [audit_page]="$bin/audit_page/quorvane_audit_page_bench"
  [browserpages]="bench/browserpages/run.sh"
  [maintenance]="$bin/agents/quorvane_maintenance_bench"
  [api]="bench/api/run.sh"
  [certform]="$bin/certform/quorvane_certform_bench"
  [console]="bench/console/run.sh"
  [credentials]="$bin/credentials/quorvane_credentials_bench"
  [dashboard]="bench/dashboard/run.sh"
  [deploy]="$bin/deploy/quorvane_deploy_bench"
  [discover]="$bin/discover/quorvane_discover_bench"
  [server_deploy]="$bin/deploy/quorvane_server_deploy_bench"
  [html]="$bin/html/quorvane_html_bench"
  [http]="bench/http/run.sh"
  [localca]="$bin/localca/quorvane_localca_bench"
  [localca_pages]="$bin/localca_pages/quorvane_localca_pages_bench"
  [netscan]="$bin/netscan/quorvane_netscan_bench"
  [found]="$bin/netscan/quorvane_found_bench"
  [notify]="$bin/notify/quorvane_notify_bench"
  [notify_webhook]="$bin/notify/quorvane_notify_webhook_bench"
  [notify_prtg]="$bin/notify/quorvane_notify_prtg_bench"
  [pages]="$bin/pages/quorvane_pages_bench"
  [plans]="$bin/plans/quorvane_plans_bench"
  [renew]="$bin/renew/quorvane_renew_bench"
  [server]="bench/server/run.sh"
  [selfupdate]="$bin/selfupdate/quorvane_selfupdate_bench"
  [setup]="$bin/setup/quorvane_setup_bench"
  [setupui]="$bin/setupui/quorvane_setupui_bench"
  [ssh]="$bin/ssh/quorvane_ssh_bench"
  [store]="$bin/store/quorvane_store_bench"
  [store_repos]="$bin/store_repos/quorvane_store_repos_bench"
  [views]="$bin/views/quorvane_views_bench"
  [cert_pages]="$bin/views/quorvane_cert_pages_bench"
  [web_events]="$bin/web_events/quorvane_web_events_bench"
)
helpers=(quorvane_acme_bench quorvane_agent_bench_tick quorvane_api_bench_db quorvane_browserpages_seed quorvane_console_bench
  quorvane_dashboard_bench quorvane_http_bench_server quorvane_http_bench_client quorvane_server_bench_db)

# Every program of the build is run, directly or by a script.
[ -d "$bin" ] || { echo "smoke: $bin is missing: build the bench preset first" >&2; exit 1; }
known=" ${helpers[*]} "
for cmd in "${runs[@]}"; do known+="$(basename "$cmd") "; done
missing=0
while IFS= read -r program; do
  name=$(basename "$program")
  [[ $known == *" $name "* ]] || { echo "smoke: $name is not run by bench/smoke.sh" >&2; missing=1; }
done < <(find "$bin" -mindepth 2 -maxdepth 2 -type f -perm -u+x -name 'quorvane_*')
[ "$missing" = 0 ] || exit 1

# Not named after the product: a path holding its name keeps the deployment
# benchmark's reload command out of its batch.
out=$(mktemp -d "${TMPDIR:-/tmp}/bench-smoke.XXXXXX")
# Every benchmark's temporary files go below this folder, and every process
# it starts inherits the folder's name in TMPDIR: what is left of either
# after the run was left by a benchmark.
tmp="$out/tmp"
mkdir -p "$tmp" "$out/logs"
chmod 755 "$out" "$tmp"

# The processes (other than this script's) that carry the folder's name in
# their environment, working folder or command line.
leftovers() {
  local proc pid
  for proc in /proc/[0-9]*; do
    pid=${proc#/proc/}
    [ "$pid" = $$ ] && continue
    if tr '\0' '\n' 2>/dev/null < "$proc/environ" | grep -qxF "TMPDIR=$tmp" ||
       [[ $(readlink "$proc/cwd" 2>/dev/null) == "$tmp"* ]] ||
       [[ $(tr '\0' ' ' 2>/dev/null < "$proc/cmdline") == *"$tmp"* ]]; then
      echo "$pid"
    fi
  done
}

# run_one NAME: the benchmark, its log in $out/logs; timeout stops its whole
# process group when it overruns.
run_one() {
  local name=$1 start status=0
  start=$(date +%s)
  (cd "$repo" && QV_BENCH_SMALL=1 BENCH_PREBUILT=1 TMPDIR="$tmp" BUILD_DIR="$BUILD_DIR" \
     exec timeout -k 10 "$SMOKE_TIMEOUT" ${runs[$name]}) > "$out/logs/$name.log" 2>&1 < /dev/null || status=$?
  echo "$name $status $(( $(date +%s) - start ))" > "$out/logs/$name.status"
}

names=()
for name in $(printf '%s\n' "${!runs[@]}" | sort); do
  [ -z "$SMOKE_ONLY" ] || [[ $name =~ $SMOKE_ONLY ]] && names+=("$name")
done
echo "smoke: ${#names[@]} benchmarks, $SMOKE_JOBS at a time; logs in $out/logs"
started=$(date +%s)
for name in "${names[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$SMOKE_JOBS" ]; do wait -n || true; done
  run_one "$name" &
done
wait

failed=0
for name in "${names[@]}"; do
  read -r _ status seconds < "$out/logs/$name.status"
  lines=$(grep -cE '^(figure|ratio) [A-Za-z0-9_]+: ' "$out/logs/$name.log" || true)
  if [ "$status" != 0 ]; then
    echo "FAIL $name: exit $status after ${seconds}s" >&2
  elif [ "$lines" = 0 ]; then
    echo "FAIL $name: no figure or ratio line" >&2
    status=1
  else
    echo "ok   $name: $lines lines, ${seconds}s"
    # What a benchmark could not measure in this tree is said here, not only in its log.
    grep -E '^[^ ]+: left out' "$out/logs/$name.log" | sed 's/^/     /' || true
  fi
  if [ "$status" != 0 ]; then
    failed=1
    sed 's/^/    /' "$out/logs/$name.log" | tail -n 40 >&2
  fi
done

# A daemon may need a moment to go after its benchmark signalled it.
for _ in $(seq 20); do [ -z "$(leftovers)" ] && break; sleep 0.5; done
left=$(leftovers)
if [ -n "$left" ]; then
  failed=1
  for pid in $left; do
    echo "FAIL still running after its benchmark: pid $pid: $(tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null)" >&2
    kill -KILL "$pid" 2>/dev/null || true
  done
fi
# The shared port register of the test peers may stay; nothing else may.
rm -f "$tmp/quorvane-test-ports"
if [ -n "$(ls -A "$tmp")" ]; then
  failed=1
  echo "FAIL left in the temporary folder:" >&2
  ls -A "$tmp" | sed 's/^/    /' >&2
fi
rm -rf "$tmp"
echo "smoke: $(( $(date +%s) - started ))s, load $(cut -d' ' -f1-3 /proc/loadavg)"
if [ "$failed" = 0 ]; then
  rm -rf "$out"
else
  echo "smoke: logs kept in $out/logs" >&2
  exit 1
fi
