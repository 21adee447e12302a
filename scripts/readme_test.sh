#!/usr/bin/env bash
# The README's first hour, run as it is written: every line of its code
# blocks under "The first hour", in order, in one shell, from a clone root
# whose .run is a fresh `scripts/run` (on an existing korvel built with
# -DKORVEL_TPM_SIMULATOR=ON, which ctest passes: the test build's) and whose
# build/dev korvel is that one. Only what a reader fills in is filled in:
# the run's ports for the default ones, and each <its …> from the answer
# that gave it. What a person types (the PINs, the join's question) is typed
# at a terminal that script(1) gives the command.
#   scripts/readme_test.sh [korvel]   (default: $KORVEL_BIN)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
KORVEL=$(realpath "${1:-${KORVEL_BIN:?usage: scripts/readme_test.sh <korvel>}}")
T=$(mktemp -d /tmp/korvel-readme-test.XXXXXX)
chmod 711 "$T" # PostgreSQL runs as postgres below it when we are root
RUN=$T/run
fail() {
  echo "FAIL: $*" >&2
  [[ -f $T/out.run ]] && { echo "--- scripts/run" >&2; cat "$T/out.run" >&2; }
  for f in "$RUN"/log/*.log; do [[ -f $f ]] && { echo "--- $f" >&2; tail -30 "$f" >&2; }; done
  exit 1
}
cleanup() {
  KORVEL_RUN_DIR=$RUN "$ROOT/scripts/run" stop >/dev/null 2>&1 || true
  rm -rf "$T"
}
trap cleanup EXIT

# The first hour's code blocks, one command a line (a line ending in a
# backslash joined to the next).
hour=$(awk '
  /^## / { in_hour = ($0 == "## The first hour"); next }
  in_hour && /^```/ { block = !block; next }
  in_hour && block { if (sub(/\\$/, "")) { held = held $0; next } print held $0; held = "" }
' "$ROOT/README.md")
[[ -n $hour ]] || fail "README.md has no commands under \"The first hour\""
for want in "org create" "profile init" "signup" "login" "user invite" "join" "code create" "edge code"; do
  grep -qE "korvel $want( |$)" <<<"$hour" || fail "the first hour has no korvel $want"
done

source "$ROOT/scripts/free_port.sh"
PORT=$(free_port 25000) || fail "no free port"

# A run, as the README's first terminal has it.
KORVEL_RUN_DIR=$RUN KORVEL_RUN_PORT=$PORT KORVEL_RUN_BIN=$KORVEL "$ROOT/scripts/run" >"$T/out.run" 2>&1 &
for ((i = 0; i < 1800; i++)); do
  grep -q '^Stop with Ctrl-C here' "$T/out.run" && break
  kill -0 $! 2>/dev/null || fail "scripts/run ended before it was up"
  sleep 0.1
done
grep -q '^Stop with Ctrl-C here' "$T/out.run" || fail "scripts/run not up in 180 s"

# The first hour points a person's profile at the URL the run prints for it
# (control's first URL, the front), not at a listener behind it.
want_api=$(sed -n 's/^  a profile: .* profile init --api \([^ ]*\) .*/\1/p' "$T/out.run")
[[ -n $want_api ]] || fail "scripts/run printed no profile command"

# The clone root as the README's second terminal sees it.
mkdir -p "$T/root/build/dev/src/cmd"
ln -s "$RUN" "$T/root/.run"
ln -s "$KORVEL" "$T/root/build/dev/src/cmd/korvel"
cd "$T/root"

PIN=246810
ANN_PIN=135790
# What a person types for the command (its last newline is the caller's), or
# nothing for one no one types for.
typed() {
  case $1 in
  *"korvel signup "*) printf '%s\n%s\n' "$PIN" "$PIN" ;;
  *"korvel login"*) printf '%s\n' "$PIN" ;;
  *"korvel join "*) printf 'y\n%s\n%s\n' "$ANN_PIN" "$ANN_PIN" ;;
  esac
}
# Each line as the reader runs it: the run's ports for the defaults, each
# <its …> from the last answer that had it.
answer=
field() { sed -n "s/^ *\"$1\": \"\\([^\"]*\\)\".*/\\1/p" <<<"$answer" | head -1; }
declare -A its=()
keep() {
  local f v
  for f in id owner_invite link; do
    v=$(field "$f")
    [[ -z $v ]] || its[$f]=$v
  done
}
set -a # what the lines set reaches the commands run at a terminal too
while IFS= read -r line; do
  [[ -n ${line// /} ]] || continue
  line=${line//28443/$((PORT + 2))}
  line=${line//28442/$((PORT + 1))}
  line=${line//28441/$PORT}
  for p in "its id:id" "its owner_invite:owner_invite" "its link:link"; do
    if [[ $line == *"<${p%%:*}>"* ]]; then
      v=${its[${p#*:}]:-}
      [[ -n $v ]] || fail "no answer before had a ${p#*:}: $line"
      line=${line//"<${p%%:*}>"/$v}
    fi
  done
  [[ $line != *"<its "* ]] || fail "a placeholder the test doesn't fill: $line"
  if [[ $line == *"profile init "*"--api "* ]]; then
    api=${line#*--api }
    [[ ${api%% *} == "$want_api" ]] || fail "the first hour's profile names ${api%% *}, scripts/run prints $want_api"
  fi
  if [[ $line != *korvel* ]]; then
    eval "$line" || fail "$line"
    continue
  fi
  keys=$(typed "$line")
  if [[ -n $keys ]]; then
    answer=$(printf '%s\n' "$keys" | SHELL=/bin/bash script -qec "$line" /dev/null) || fail "$line"$'\n'"$answer"
    [[ $answer == *'{"ok":true'* ]] || fail "$line"$'\n'"$answer"
  else
    answer=$(eval "$line") || fail "$line"$'\n'"$answer"
    [[ $answer == *'"ok": true'* ]] || fail "$line"$'\n'"$answer"
  fi
  keep
  echo "ok: $line"
done <<<"$hour"
set +a

# What the first hour made: the Owner signed in with keys in the people's
# TPM, Ann joined with keys of her own, and the gateway's infra code.
[[ -n $(ls -A "$RUN/people/passkeys") && -n $(ls -A "$RUN/people/tpm-keys") ]] || fail "no Owner key files in $RUN/people"
[[ -f $RUN/ann/ann.json && -n $(ls -A "$RUN/ann/passkeys") ]] || fail "no profile or passkey of Ann's in $RUN/ann"
[[ $answer == *'"kind": "infra"'* ]] || fail "the last step made no infra code: $answer"
echo PASS
