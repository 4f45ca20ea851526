# Sourced by the fake clip tools: appends "name<TAB>arg<TAB>arg..." to
# $FAKE_TOOLS_LOG, one line per run.
fake_log() {
  [ -n "${FAKE_TOOLS_LOG:-}" ] || return 0
  name=$1
  shift
  line=$name
  for a in "$@"; do line="$line	$a"; done
  printf '%s\n' "$line" >>"$FAKE_TOOLS_LOG"
}
