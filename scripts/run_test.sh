#!/usr/bin/env bash
# scripts/run end to end, on an existing korvel built with
# -DKORVEL_TPM_SIMULATOR=ON (ctest passes the test build's): a first run in a
# fresh folder on a free port, an org and a join code made with the commands
# it prints, the join link's URL (the front) answering discovery and taking
# a machine's enrolment and check-ins, a first Owner signed up and in with
# the commands it prints (the keys in the run's software TPM for people, the
# PIN typed at a terminal that script(1) gives the client), a second person
# joined by the invite link as the answer shows it, `korvel db status`, a
# slow header, an idle keep-alive and a slow body closed by the front at
# control's 10 s, the interrupt; a second run that keeps the controller
# key, the org and the Owner's sign-in, stopped with `scripts/run stop`; a
# run logged through a pipe whose reader is gone when the interrupt comes;
# a folder of the layout before the front, moved over; a run whose script
# is killed and control stopped, where a person's client says control
# didn't answer behind the front, and the next run that clears what it
# left, whose control then crashes; no restart costing a PIN try (the
# people's TPM's lock-out counter and the prompt's tries left unchanged);
# a stop that finds nothing; a run on another listen address whose script
# and control die, and the next run that clears what they left; `--help`;
# and the bad states it refuses without changing anything.
#   scripts/run_test.sh [korvel]   (default: $KORVEL_BIN)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
KORVEL=$(realpath "${1:-${KORVEL_BIN:?usage: scripts/run_test.sh <korvel>}}")
T=$(mktemp -d /tmp/korvel-run-test.XXXXXX)
chmod 711 "$T" # PostgreSQL runs as postgres below it when we are root
RUN=$T/run
fail() {
  echo "FAIL: $*" >&2
  for f in "$T"/out.*; do [[ -f $f ]] && { echo "--- $f" >&2; cat "$f" >&2; }; done
  for f in "$RUN"/log/*.log; do [[ -f $f ]] && { echo "--- $f" >&2; tail -30 "$f" >&2; }; done
  exit 1
}
cleanup() {
  for r in "$T/run" "$T/listen"; do
    KORVEL_RUN_DIR=$r "$ROOT/scripts/run" stop >/dev/null 2>&1 || true
  done
  rm -rf "$T"
}
trap cleanup EXIT
# Background jobs in process groups of their own, taking the interrupt as a
# terminal's Ctrl-C delivers it.
set -m

source "$ROOT/scripts/free_port.sh"
PORT=$(free_port) || fail "no free port"
LISTEN=127.0.0.1

runit() { KORVEL_RUN_DIR=$RUN KORVEL_RUN_PORT=$PORT KORVEL_RUN_BIN=$KORVEL "$ROOT/scripts/run" "$@"; }
# A printed command run at a terminal of its own, its keyboard typing the
# given lines: what the terminal showed (the client's output and error).
PIN=246810
at_terminal() {
  local lines=$1
  shift
  printf '%s' "$lines" | SHELL=/bin/bash script -qec "$*" /dev/null
}

# Starts scripts/run in the background (output in $T/out.$1) and waits for
# control's start line and the next steps after it.
start() {
  OUT=$T/out.$1
  runit >"$OUT" 2>&1 &
  PID=$!
  for ((i = 0; i < 1800; i++)); do
    grep -q '^Stop with Ctrl-C here' "$OUT" && break
    kill -0 "$PID" 2>/dev/null || { wait "$PID" || true; fail "run $1: scripts/run ended before it was up"; }
    sleep 0.1
  done
  grep -q '^Stop with Ctrl-C here' "$OUT" || fail "run $1: not up in 180 s"
  grep -q "^korvel control ctl_local: device API on 127.0.0.1:$((PORT + 2)), admin socket $RUN/admin.sock$" "$OUT" ||
    fail "run $1: no start line of control"
  grep -q "^  control:         http://localhost:$PORT[ ,]" "$OUT" || fail "run $1: no line naming the front"
  # A run in a folder of its own names it in its stop line.
  grep -qxF "Stop with Ctrl-C here, or with KORVEL_RUN_DIR=$(printf %q "$RUN") scripts/run stop." "$OUT" ||
    fail "run $1: the stop line doesn't name KORVEL_RUN_DIR: $(grep '^Stop with' "$OUT")"
}
# A command of the printed next steps, by its label.
printed() { sed -n "s/^  $1: *//p" "$OUT"; }
# Every process of the run: the front's master and workers, control, signer,
# both swtpm, the postmaster.
procs() {
  echo "$(pgrep -g "$(cat "$RUN/front.pid")") $(cat "$RUN/control.pid" "$RUN/signer.pid" "$RUN/swtpm.pid" "$RUN/ptpm.pid") $(head -1 "$RUN/db/pg/postmaster.pid")"
}
# (A zombie has ended: only its parent's reaping is left.)
gone() {
  local st
  st=$(sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) || return 0
  [[ -z $st || $st == Z ]]
}
all_gone() {
  for p in $1; do
    gone "$p" || fail "$2: process $p ($(tr '\0' ' ' <"/proc/$p/cmdline")) is still there"
  done
  return 0
}
# The controller key id from the device API's signed discovery, through the
# front on $LISTEN:$PORT, or at the URL given.
discovery_kid() {
  sed -n 's/.*{"tv":1,"p":"disc","kid":"\([^"]*\)".*/\1/p' <<<"$(curl -sS "${1:-http://$LISTEN:$PORT}/.well-known/korvel")"
}
digest() { (cd "$RUN" && sha256sum "$@"); }
# The people's TPM's lock-out counter (TPM2_PT_LOCKOUT_COUNTER) at a TCTI.
lockout_at() {
  tpm2_getcap -T "$1" properties-variable 2>/dev/null | sed -n 's/^TPM2_PT_LOCKOUT_COUNTER: *//p' | grep .
}
lockout() { lockout_at "swtpm:path=$RUN/ptpm/sock"; }
# The counter as a stopped run left the people's TPM: its state started
# on a copy as the next run starts it, which counts one failed
# authorisation when the TPM ended without its shutdown after a passkey
# was used.
lockout_left() {
  local d=$T/ptpm-copy n='' tpm i
  rm -rf "$d"
  mkdir -p "$d"
  cp -a "$RUN/ptpm/state" "$d/state"
  swtpm socket --tpm2 --server "type=unixio,path=$d/sock" --ctrl "type=unixio,path=$d/sock.ctrl" \
    --tpmstate "dir=$d/state" --flags not-need-init,startup-clear </dev/null >/dev/null 2>&1 &
  tpm=$!
  for ((i = 0; i < 100; i++)); do
    [[ -S $d/sock ]] && n=$(lockout_at "swtpm:path=$d/sock") && break
    sleep 0.1
  done
  kill "$tpm" 2>/dev/null || true
  wait "$tpm" 2>/dev/null || true
  echo "$n"
}
# The wrong tries a PIN prompt says are left.
tries() { sed -n 's/.* \([0-9]*\) wrong tr[a-z]* left before this computer locks.*/\1/p' <<<"$1" | head -1; }
# A later run's sign-in of the Owner with the printed command: her keys
# still sign, and the prompt says the wrong tries left that run 1's did.
sign_in_again() {
  local in
  in=$(at_terminal "$PIN"$'\n' "$(printed 'signing in')") || fail "run $1: login: $in"
  [[ $in == *'{"ok":true'* ]] || fail "run $1: login: $in"
  [[ $(tries "$in") == "$TRIES" ]] || fail "run $1: the prompt says $(tries "$in") wrong tries left, run 1's $TRIES: $in"
}
# Milliseconds until the front closed a connection that is slow in one way:
# a header that never ends (a line every 2 s), an idle keep-alive after one
# answer, a body that trickles (a byte every 2 s). Control closes each at
# 10 s; nginx's own defaults hold them 60 s or more. "open" when it was
# still open after 40 s. What the front sent is in $T/front.<kind>.
front_closes() {
  local kind=$1 fd t0 t1 feed='' rc=0
  exec {fd}<>"/dev/tcp/127.0.0.1/$PORT"
  t0=${EPOCHREALTIME/./}
  case $kind in
  header)
    printf 'GET /.well-known/korvel HTTP/1.1\r\nHost: localhost\r\n' 1>&"$fd"
    (for ((i = 0; i < 30; i++)); do sleep 2 && printf 'X-Slow-%d: 1\r\n' "$i" || exit 0; done) 1>&"$fd" 2>/dev/null &
    feed=$!
    ;;
  idle) printf 'GET /.well-known/korvel HTTP/1.1\r\nHost: localhost\r\n\r\n' 1>&"$fd" ;;
  body)
    printf 'POST /v1/checkin HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{' 1>&"$fd"
    (for ((i = 0; i < 30; i++)); do sleep 2 && printf ' ' || exit 0; done) 1>&"$fd" 2>/dev/null &
    feed=$!
    ;;
  esac
  timeout 40 cat <&"$fd" >"$T/front.$kind" 2>&1 || rc=$?
  t1=${EPOCHREALTIME/./}
  if [[ -n $feed ]]; then
    kill "$feed" 2>/dev/null || true
    wait "$feed" 2>/dev/null || true
  fi
  exec {fd}>&-
  if ((rc == 124)); then echo open; else echo $(((t1 - t0) / 1000)); fi
}

# ---- A first run.
start 1
grep -q '^korvel: first run: korvel signer init' "$OUT" || fail "run 1: no signer init"
# Through the front a caller meets control's bounds: the slow connections
# are watched while the run goes on, and looked at before its end.
probes=
for kind in header idle body; do
  front_closes "$kind" >"$T/closed.$kind" &
  probes+=" $!"
done
grep -qF "the recovery private key is $RUN/recovery-key.pem (0600). A real installation keeps it offline" "$OUT" ||
  fail "run 1: no line about the recovery key"
org=$(eval "$(printed 'a first org')") || fail "org create: $org"
[[ $org == *'"ok": true'* && $org == *'"handle": "demo"'* ]] || fail "org create: $org"
org_id=$(sed -n 's/^ *"id": "\(org_[^"]*\)".*/\1/p' <<<"$org")
code=$(eval "$(printed 'a join code')") || fail "code create: $code"
[[ $code == *'"ok": true'* && $code =~ \"code\":\ \"[A-Z0-9-]+\" ]] || fail "code create: $code"
# The machine's join link names control's first URL, the front: discovery
# answers there, and a machine enrols and checks in there (a relay node,
# which runs without a tun device; its engine's UDP port may be another's,
# which it reports and which touches neither).
u=$(sed -n 's/^ *"link": "korvel:\/\/join?.*\\u0026u=\([^"]*\)".*/\1/p' <<<"$code" | sed 's/%3A/:/g; s/%2F/\//g')
[[ $u == "http://localhost:$PORT" ]] || fail "code create: the join link names another URL than the front: $code"
kid=$(discovery_kid "$u")
[[ -n $kid ]] || fail "no controller key id in the discovery answer at the join link's $u"
anchor=$(sed -n 's/^ *"anchor_kid": "\([^"]*\)".*/\1/p' <<<"$org")
infra=$("$KORVEL" edge code --socket "$RUN/admin.sock" --org demo --kind relay --name r1) || fail "edge code: $infra"
mkdir -p "$T/relay"
sed -n 's/^ *"code": "\([^"]*\)".*/\1/p' <<<"$infra" >"$T/relay/code"
printf '{"control_url": "%s", "org": "%s", "anchor": "%s", "name": "r1", "kind": "relay", "controller_id": "ctl_local"}\n' \
  "$u" "$org_id" "$anchor" >"$T/relay/node.json"
"$KORVEL" edge --mode node --params "$T/relay/node.json" --enrol-code-file "$T/relay/code" \
  --state-dir "$T/relay/state" --interval 1s >"$T/out.relay" 2>&1 &
RELAY=$!
# Enrolled once the spent code is gone; checked in once control shows the
# health the node reports at each check-in.
for ((i = 0; i < 600; i++)); do
  listed=$("$KORVEL" edge list --socket "$RUN/admin.sock" --org demo 2>&1) || true
  [[ ! -e $T/relay/code && $listed == *'"name": "r1"'*'"health": {'* ]] && break
  kill -0 "$RELAY" 2>/dev/null || fail "the relay node ended: $(cat "$T/out.relay")"
  sleep 0.1
done
kill -INT "$RELAY"
wait "$RELAY" || true
[[ ! -e $T/relay/code ]] || fail "the relay did not enrol at $u: $(cat "$T/out.relay")"
[[ $listed == *'"name": "r1"'*'"status": "active"'*'"health": {'* ]] ||
  fail "the relay enrolled at $u never checked in there: $listed"
status=$(eval "$(printed 'the database')") || fail "db status: $status"
[[ $status == *'"ok": true'* && $status =~ \"schema_version\":\ [1-9] ]] || fail "db status: $status"
kid=$(discovery_kid)
[[ -n $kid ]] || fail "no controller key id in the discovery answer"
grep -qF "  controller key:  $kid" "$OUT" || fail "the printed controller key isn't discovery's $kid"

# A first Owner with the printed commands: the org's invite, a profile whose
# device key is in the people's software TPM, the sign-up (a new PIN, twice)
# and a login (the PIN once).
owned=$(eval "$(printed 'an owned org')") || fail "owned org: $owned"
owned_id=$(sed -n 's/^ *"id": "\(org_[^"]*\)".*/\1/p' <<<"$owned")
invite=$(sed -n 's/^ *"owner_invite": "\([^"]*\)".*/\1/p' <<<"$owned")
[[ -n $owned_id && -n $invite ]] || fail "owned org: $owned"
made=$(eval "$(printed 'a profile' | sed "s/<its id>/$owned_id/")") || fail "profile init: $made"
[[ $made == *'"key": "tpm"'* ]] || fail "profile init: no key in the TPM: $made"
up=$(at_terminal "$PIN"$'\n'"$PIN"$'\n' "$(printed 'the sign-up' | sed "s/<its owner_invite>/$invite/")") ||
  fail "signup: $up"
[[ $up == *"Creating your Korvel passkey: this terminal asks you to set its PIN."* && $up == *'{"ok":true'* ]] ||
  fail "signup: $up"
in=$(at_terminal "$PIN"$'\n' "$(printed 'signing in')") || fail "login: $in"
[[ $in == *"Signing in to Korvel: this terminal asks for your PIN."* && $in == *'{"ok":true'* ]] || fail "login: $in"
TRIES=$(tries "$in")
[[ -n $TRIES ]] && ((TRIES > 1)) || fail "login: no wrong tries left in its prompt: $in"
[[ $(lockout) == 0x0 ]] || fail "run 1: the people's TPM's lock-out counter is $(lockout)"
[[ -n $(ls -A "$RUN/people/tpm-keys") && -n $(ls -A "$RUN/people/passkeys") ]] ||
  fail "no key files in $RUN/people"
# A second person joins by the invite link pasted as the operator's answer
# shows it ("&" written \u0026): it names the admin API by a name a passkey
# takes. Her keys are in folders of her own, as on a computer of her own.
invited=$("$KORVEL" user invite --socket "$RUN/admin.sock" --org "$owned_id" --name Ann --handle ann --role admin) ||
  fail "user invite: $invited"
link=$(sed -n 's/^ *"link": "\([^"]*\)".*/\1/p' <<<"$invited")
[[ $link == *'\u0026'*"u=http://localhost:$PORT" ]] || fail "user invite: the link names another control URL than the front: $invited"
mkdir -p "$T/ann/keys" "$T/ann/passkeys"
joined=$(at_terminal "$PIN"$'\n'"$PIN"$'\n' "source $(printf %q "$RUN/people.env") && unset KORVEL_PROFILE &&
  KORVEL_TPM_KEY_DIR=$T/ann/keys KORVEL_TPM_PASSKEY_DIR=$T/ann/passkeys $(printf %q "$KORVEL") join '$link' \
  --profile $T/ann/ann.json --yes --name Ann --device-name laptop") || fail "join: $joined"
[[ $joined == *"✓ joined as Admin"* && $joined == *'{"ok":true'* ]] || fail "join: $joined"
# The operator's printed commands act as the operator even where a person's
# environment (its profile) is sourced: their --socket wins over the profile.
op=$(source "$RUN/people.env" && eval "$(printed 'a join code')" 2>&1) || fail "code create beside a profile: $op"
[[ $op == *'"ok": true'* && $op =~ \"code\":\ \"[A-Z0-9-]+\" ]] || fail "code create beside a profile: $op"

# Nothing below the folder is open to other users (the folder itself only
# lets them pass through, for postgres; what lies deeper is reached only
# through its entries); what holds a key or a password is the owner's alone.
open=$(find "$RUN" -mindepth 1 -maxdepth 1 -perm /o=rwx)
[[ -z $open ]] || fail "open to other users: $open"
[[ -z $(find "$RUN" -maxdepth 0 -perm /o=rw) ]] || fail "$RUN is readable by other users"
secret=$(cd "$RUN" && find role-passwords env people.env recovery-key.pem signer escrow tpm/state ptpm/state people db/pg log -perm /g=rwx,o=rwx)
[[ -z $secret ]] || fail "keys or passwords open to the group: $secret"

# While it runs: a second start on the same folder, and one elsewhere on the
# same port, are refused and change nothing.
again=$(runit 2>&1) && fail "a second scripts/run on a running folder started"
[[ $again == *"a run is already up in $RUN"* ]] || fail "second start: $again"
taken=$(KORVEL_RUN_DIR=$T/other KORVEL_RUN_PORT=$PORT KORVEL_RUN_BIN=$KORVEL "$ROOT/scripts/run" 2>&1) &&
  fail "a run on a port in use started"
[[ $taken == *"127.0.0.1:$PORT, the front's port, is in use by another program"* ]] || fail "port in use: $taken"
[[ ! -e $T/other ]] || fail "a refused start wrote $T/other"

for p in $probes; do wait "$p" || true; done
slow=
for kind in header idle body; do
  ms=$(cat "$T/closed.$kind")
  [[ $ms =~ ^[0-9]+$ ]] && ((ms >= 5000 && ms <= 20000)) ||
    slow+="a slow $kind closed after $ms ms ($(head -c 200 "$T/front.$kind")); "
done
[[ -z $slow ]] || fail "through the front, not closed at control's 10 s: ${slow%; }"
grep -q '^HTTP/1.1 200 ' "$T/front.idle" || fail "the idle keep-alive got no answer first: $(head -c 300 "$T/front.idle")"

kept=$(digest signer-init.json recovery-key.pem signer.json control.json pcr-map.json role-passwords signer/kek.tpm)
pids=$(procs)
kill -INT -- "-$PID"
rc=0
wait "$PID" || rc=$?
((rc == 0)) || fail "run 1: exit code $rc after the interrupt"
grep -q '^korvel: stopped$' "$OUT" || fail "run 1: no stop line"
all_gone "$pids" "run 1"
# Ctrl-C shut the people's TPM down in order: the passkeys used in the run
# cost no try at its next start.
[[ $(lockout_left) == 0x0 ]] || fail "run 1: Ctrl-C left the people's TPM to count a failed authorisation ($(lockout_left))"

# ---- A later run reuses everything.
start 2
grep -q 'first run' "$OUT" && fail "run 2 initialised again"
grep -q 'recovery private key is' "$OUT" && fail "run 2 made a new recovery key"
[[ $(digest signer-init.json recovery-key.pem signer.json control.json pcr-map.json role-passwords signer/kek.tpm) == "$kept" ]] ||
  fail "run 2 changed the state written by the first"
[[ $(discovery_kid) == "$kid" ]] || fail "run 2: another controller key"
shown=$(KORVEL_ADMIN_SOCKET=$RUN/admin.sock "$KORVEL" org show --org demo) || fail "org show: $shown"
[[ $shown == *"\"id\": \"$org_id\""* ]] || fail "run 2: org demo ($org_id) is gone: $shown"
# The people's TPM kept its state: the Owner's keys still sign, and the
# restart cost no try.
[[ $(lockout) == 0x0 ]] || fail "run 2: the restart after Ctrl-C raised the lock-out counter to $(lockout)"
sign_in_again 2
pids=$(procs)
stopped=$(runit stop 2>&1) || fail "scripts/run stop: $stopped"
rc=0
wait "$PID" || rc=$?
((rc == 0)) || fail "run 2: exit code $rc after scripts/run stop"
all_gone "$pids" "run 2"
[[ ! -e $RUN/run.pid && ! -e $RUN/control.pid && ! -e $RUN/front.pid ]] || fail "pid files left after the stop"
[[ $(lockout_left) == 0x0 ]] || fail "run 2: scripts/run stop left the people's TPM to count a failed authorisation ($(lockout_left))"

# ---- Logged through a pipe: the interrupt reaches the whole pipeline, and
# its reader (tee) is gone before the script writes its stop lines, as at a
# terminal's Ctrl-C on `scripts/run | tee log`. The stop goes on all the
# same and leaves nothing of the run.
OUT=$T/out.pipe
{
  # (Records the script's exit code once it ends; the interrupt doesn't end
  # this shell first.)
  trap : INT
  rc=0
  runit 2>&1 || rc=$?
  echo "$rc" >"$T/rc.pipe"
} | tee "$OUT" >/dev/null &
TEE=$!
for ((i = 0; i < 1800; i++)); do
  grep -qs '^Stop with Ctrl-C here' "$OUT" && break
  kill -0 "$TEE" 2>/dev/null || fail "pipe run: scripts/run ended before it was up"
  sleep 0.1
done
grep -q '^Stop with Ctrl-C here' "$OUT" || fail "pipe run: not up in 180 s"
pids="$(procs) $(cat "$RUN/run.pid")"
group=$(ps -o pgid= "$TEE" | tr -d ' ')
kill -INT "$TEE"
for ((i = 0; i < 600; i++)); do gone "$TEE" && break; sleep 0.1; done
gone "$TEE" || fail "pipe run: tee did not end on the interrupt"
kill -INT -- "-$group"
for ((i = 0; i < 1200; i++)); do [[ -s $T/rc.pipe ]] && break; sleep 0.1; done
[[ -s $T/rc.pipe ]] || fail "pipe run: scripts/run did not end in 120 s after the interrupt"
rc=$(cat "$T/rc.pipe")
((rc == 0)) || fail "pipe run: exit code $rc after the interrupt (141: ended by the closed pipe)"
all_gone "$pids" "pipe run"

# ---- A folder of the layout before the front, as that script left it
# (control's device API on the run's address itself, listed in control's
# urls after the remote admin API), is moved over: the front takes the
# address, the device API moves behind it, and what was made there stays.
sed -i -e "s|^  \"urls\": .*|  \"urls\": [\"http://localhost:$((PORT + 1))\", \"http://127.0.0.1:$PORT\"],|" \
  -e "s|^  \"listen\": .*|  \"listen\": \"127.0.0.1:$PORT\",|" "$RUN/control.json"
echo "korvel-run 2" >"$RUN/layout"
rm -rf "$RUN/front"
start 5
grep -qF "korvel: moved $RUN over from the earlier scripts/run: the front (nginx) now takes 127.0.0.1:$PORT, control's device API moved to 127.0.0.1:$((PORT + 2)) behind it" "$OUT" ||
  fail "run 5: no line about the move"
grep -qF "\"urls\": [\"http://localhost:$PORT\"]," "$RUN/control.json" || fail "run 5: control.json: $(cat "$RUN/control.json")"
[[ $(cat "$RUN/layout") == "korvel-run 3" ]] || fail "run 5: layout $(cat "$RUN/layout")"
[[ $(discovery_kid) == "$kid" ]] || fail "run 5: another controller key"
sign_in_again 5
pids=$(procs)
kill -INT -- "-$PID"
rc=0
wait "$PID" || rc=$?
((rc == 0)) || fail "run 5: exit code $rc after the interrupt"
all_gone "$pids" "run 5"

# ---- The front up while control is down: the script killed (a crash; a
# closed terminal's hang-up makes it stop the whole run), then control
# stopped. A person's client says control didn't answer behind the front
# instead of showing the front's error page.
start 6
sign_in_again 6
pids=$(procs)
control=$(cat "$RUN/control.pid")
kill -KILL "$(cat "$RUN/run.pid")"
wait "$PID" 2>/dev/null || true
kill -INT "$control"
for ((i = 0; i < 300; i++)); do gone "$control" && break; sleep 0.1; done
gone "$control" || fail "run 6: control did not stop in 30 s"
for cmd in "device list --org team" "version --server"; do
  rc=0
  said=$(source "$RUN/people.env" && eval "$(printf %q "$KORVEL") $cmd" </dev/null 2>&1) || rc=$?
  ((rc == 1)) || fail "korvel $cmd with control down behind the front: exit code $rc: $said"
  shopt -s nocasematch
  [[ $said != *html* && $said != *nginx* ]] || fail "korvel $cmd with control down shows the front's page: $said"
  shopt -u nocasematch
  [[ $said == *"didn't answer"* ]] || fail "korvel $cmd with control down doesn't say control didn't answer: $said"
done
# The next start stops what the killed run left, its TPMs shut down in
# order: the passkey used before costs no try.
start 7
grep -q "^korvel: the last run in $RUN ended without its control and left front pid [0-9]*, signer pid [0-9]*, swtpm pid [0-9]*, ptpm pid [0-9]*, PostgreSQL pid [0-9]* behind: stopping them first$" "$OUT" ||
  fail "run 7: no line about what the killed run left"
all_gone "$pids" "run 7 (the processes of run 6)"
[[ $(lockout) == 0x0 ]] || fail "run 7: the clean-up of the killed run raised the lock-out counter to $(lockout)"
sign_in_again 7
# Control crashes: the run says so with the end of control's log from this
# run only (the log keeps every run's), and stops the rest, the TPMs in
# order.
pids=$(procs)
kill -KILL "$(cat "$RUN/control.pid")"
rc=0
wait "$PID" || rc=$?
((rc == 1)) || fail "run 7: exit code $rc after control crashed"
all_gone "$pids" "run 7"
shown=$(sed -n '/^korvel: korvel control ended by itself (exit code 137); the end of its log from this run /,$p' "$OUT")
[[ -n $shown ]] || fail "run 7: no line about control's end"
(($(grep -c '^korvel control ctl_local: device API on ' <<<"$shown") == 1)) && ! grep -q '^=== ' <<<"$shown" ||
  fail "run 7: the end of control's log shows more than this run: $shown"
[[ $(lockout_left) == 0x0 ]] || fail "run 7: the stop after control's crash left the people's TPM to count a failed authorisation ($(lockout_left))"

# ---- A stop that finds nothing says where it looked and fails.
rc=0
msg=$(runit stop 2>&1) || rc=$?
((rc == 1)) || fail "a stop of a stopped run: exit code $rc"
[[ $msg == "korvel: nothing runs in $RUN (no process its pid files name is alive): nothing was stopped"* ]] ||
  fail "a stop of a stopped run: $msg"
rc=0
msg=$(KORVEL_RUN_DIR=$T/nowhere "$ROOT/scripts/run" stop 2>&1) || rc=$?
((rc == 1)) || fail "a stop in an empty folder: exit code $rc"
[[ $msg == "korvel: nothing runs in $T/nowhere (no state folder there): nothing was stopped"* ]] ||
  fail "a stop in an empty folder: $msg"
[[ ! -e $T/nowhere ]] || fail "a stop wrote $T/nowhere"

# ---- Another listen address, and a run whose script and control died.
# The front on 127.0.0.2 (loopback, as a veth's host end would be) besides
# 127.0.0.1 and nowhere else, the device API on 127.0.0.1 only; 0.0.0.0,
# which no URL can name, is refused first.
MAIN_RUN=$RUN MAIN_PORT=$PORT
RUN=$T/listen
PORT=$(free_port) || fail "no free port"
rc=0
msg=$(KORVEL_RUN_LISTEN=0.0.0.0 runit 2>&1) || rc=$?
((rc == 1)) || fail "listen 0.0.0.0: exit code $rc"
[[ $msg == *"KORVEL_RUN_LISTEN must be one IPv4 address of this machine"* ]] || fail "listen 0.0.0.0: $msg"
[[ ! -e $RUN ]] || fail "a refused listen address wrote $RUN"
LISTEN=127.0.0.2
export KORVEL_RUN_LISTEN=$LISTEN
start 3
unset KORVEL_RUN_LISTEN
grep -qF "\"urls\": [\"http://localhost:$PORT\", \"http://127.0.0.2:$PORT\"]," "$RUN/control.json" ||
  fail "run 3: control.json: $(cat "$RUN/control.json")"
grep -qF "  control:         http://localhost:$PORT, and http://127.0.0.2:$PORT for machines that reach 127.0.0.2 (" "$OUT" ||
  fail "run 3: no line naming the front on 127.0.0.2"
[[ -n $(discovery_kid) ]] || fail "run 3: no discovery on 127.0.0.2:$PORT"
[[ -n $(discovery_kid "http://127.0.0.1:$PORT") ]] || fail "run 3: no discovery on 127.0.0.1:$PORT"
(: <"/dev/tcp/127.0.0.3/$PORT") 2>/dev/null && fail "run 3: the front listens on every address"
(: <"/dev/tcp/127.0.0.2/$((PORT + 2))") 2>/dev/null && fail "run 3: the device API listens beside the front"
# The script and control die without stopping anything; the signer, both
# software TPMs and PostgreSQL are left running.
control=$(cat "$RUN/control.pid")
pids=$(procs)
kill -KILL "$(cat "$RUN/run.pid")"
wait "$PID" 2>/dev/null || true
kill -KILL "$control"
for ((i = 0; i < 100; i++)); do [[ -d /proc/$control ]] || break; sleep 0.1; done
start 4
grep -q "^korvel: the last run in $RUN ended without its control and left front pid [0-9]*, signer pid [0-9]*, swtpm pid [0-9]*, ptpm pid [0-9]*, PostgreSQL pid [0-9]* behind: stopping them first$" "$OUT" ||
  fail "run 4: no line about what the dead run left"
all_gone "$pids" "run 4 (the processes of run 3)"
[[ -n $(discovery_kid) ]] || fail "run 4: no discovery on 127.0.0.2:$PORT"
stopped=$(runit stop 2>&1) || fail "run 4: scripts/run stop: $stopped"
wait "$PID" || true
rc=0
msg=$(KORVEL_RUN_LISTEN=127.0.0.3 runit 2>&1) || rc=$?
((rc == 1)) || fail "another listen address on a later run: exit code $rc"
[[ $msg == *"KORVEL_RUN_LISTEN is 127.0.0.3 but $RUN/control.json names the front on 127.0.0.2: nothing was changed"* ]] ||
  fail "another listen address on a later run: $msg"
RUN=$MAIN_RUN PORT=$MAIN_PORT LISTEN=127.0.0.1

# ---- --help names every setting the script reads, one line each, and the
# default ports stay below the ephemeral range (32768-60999).
help=$("$ROOT/scripts/run" --help) || fail "scripts/run --help failed"
for v in $(grep -o '\${KORVEL_[A-Z_]*' "$ROOT/scripts/run" | sed 's/^\${//' | sort -u); do
  [[ $(grep -c "^$v " <<<"$help") == 1 ]] || fail "scripts/run --help: no line of its own for $v: $help"
done
default=$(sed -n 's/^KORVEL_RUN_PORT .*(default \([0-9]*\);.*/\1/p' <<<"$help")
[[ -n $default ]] && ((default + 1 < 32768)) || fail "scripts/run --help: default ports $default and +1"

# ---- Bad states: a clear refusal, nothing overwritten, nothing left running.
# A PCR map that no longer matches the software TPM.
sed -i 's/"10": "[0-9a-f]*"/"10": "'"$(printf 'ab%.0s' {1..32})"'"/' "$RUN/pcr-map.json"
before=$(digest pcr-map.json signer/kek.tpm signer-init.json signer.json)
OUT=$T/out.3
rc=0
runit >"$OUT" 2>&1 || rc=$?
((rc == 1)) || fail "a mismatched PCR map: exit code $rc"
grep -qF "korvel: the signer's PCR map ($RUN/pcr-map.json) no longer matches the software TPM in $RUN/tpm: PCR 10 doesn't match pcr map \"development image (software TPM of scripts/run)\". Nothing was changed" "$OUT" ||
  fail "a mismatched PCR map: no clear message"
[[ $(digest pcr-map.json signer/kek.tpm signer-init.json signer.json) == "$before" ]] || fail "a mismatched PCR map changed the state"
left=$(pgrep -af -- "$RUN/" || true)
[[ -z $left ]] || fail "left running after the refused start: $left"

# The folder of the earlier script, which kept only a database there.
OLD=$T/old
mkdir -p "$OLD/pg" "$OLD/sock"
echo 15 >"$OLD/pg/PG_VERSION"
echo "export KORVEL_PG_PW_KORVEL_CONTROL=x" >"$OLD/role-passwords"
listing=$(cd "$OLD" && find . -printf '%p %s %T@\n' | sort)
rc=0
msg=$(KORVEL_RUN_DIR=$OLD KORVEL_RUN_BIN=$KORVEL "$ROOT/scripts/run" 2>&1) || rc=$?
((rc == 1)) || fail "an older layout: exit code $rc"
[[ $msg == *"$OLD is from an earlier scripts/run, which kept only a database there"* ]] || fail "an older layout: $msg"
[[ $(cd "$OLD" && find . -printf '%p %s %T@\n' | sort) == "$listing" ]] || fail "an older layout was changed"

# A folder of the layout before the front whose control.json was edited by
# hand: not moved over, and left as it is.
OLD=$T/old2
p=$(free_port) || fail "no free port"
mkdir -p "$OLD"
echo "korvel-run 2" >"$OLD/layout"
printf '{\n  "urls": ["https://control.example"],\n  "listen": "127.0.0.1:%s",\n  "admin_socket": "%s",\n  "admin_listen": "127.0.0.1:%s",\n}\n' \
  "$p" "$OLD/admin.sock" "$((p + 1))" >"$OLD/control.json"
listing=$(cd "$OLD" && find . -printf '%p %s %T@\n' | sort)
rc=0
msg=$(KORVEL_RUN_DIR=$OLD KORVEL_RUN_BIN=$KORVEL "$ROOT/scripts/run" 2>&1) || rc=$?
((rc == 1)) || fail "an edited folder of the layout before the front: exit code $rc"
[[ $msg == *"$OLD/control.json (from an earlier scripts/run, without the front) is not as that script wrote it, so it can't be moved over: nothing was changed"* ]] ||
  fail "an edited folder of the layout before the front: $msg"
[[ $(cd "$OLD" && find . -printf '%p %s %T@\n' | sort) == "$listing" ]] || fail "an edited folder of the layout before the front was changed"
echo "PASS"
