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
# `phase_aside NAME SECONDS` lists work that ran beside the steps (its wait, if any, is a step):
# shown in the table, left out of the sum.
phase_aside() {
  phase_rows+=("$1 (beside)|$2|aside")
  echo "== $1 ran beside: $2 s"
  if [ -n "${KORVEL_PHASE_LOG:-}" ]; then echo "$1 (beside)|$2|aside" >>"$KORVEL_PHASE_LOG"; fi
}
phase_table() {
  local row name took
  printf '\n%-60s %7s\n' "step" "seconds"
  for row in "$@"; do
    IFS='|' read -r name took _ <<<"$row"
    printf '%-60s %7d\n' "$name" "$took"
  done
}
phase_sum() {
  local row took aside total=0
  for row in "$@"; do
    IFS='|' read -r _ took aside <<<"$row"
    [ -n "$aside" ] || total=$((total + took))
  done
  echo "$total"
}
