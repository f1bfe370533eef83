# Step timing for scripts/setup and scripts/test (sourced). `phase NAME` closes a step: it prints
# "== NAME (seconds since start)" as it goes, and a table of every step's own seconds is printed
# when the script exits, on failure too. With KORVEL_PHASE_LOG set (.ci/run), the steps are also
# appended there, so the run's closing table covers both scripts.
phase_start=$SECONDS
phase_last=$SECONDS
phase_rows=()
phase() {
  local took=$((SECONDS - phase_last))
  phase_last=$SECONDS
  phase_rows+=("$1|$took")
  echo "== $1 ($((SECONDS - phase_start)) s)"
  if [ -n "${KORVEL_PHASE_LOG:-}" ]; then echo "$1|$took" >>"$KORVEL_PHASE_LOG"; fi
}
phase_table() {
  local row
  printf '\n%-60s %7s\n' "step" "seconds"
  for row in "$@"; do printf '%-60s %7d\n' "${row%|*}" "${row##*|}"; done
}
phase_sum() {
  local row total=0
  for row in "$@"; do total=$((total + ${row##*|})); done
  echo "$total"
}
