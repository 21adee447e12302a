#!/usr/bin/env bash
# The README's first hour, run as it is written: every line of its code
# blocks under "The first hour", in order, in one shell, from a clone root
# whose .run is a fresh `scripts/run` (on an existing korvel built with
# -DKORVEL_TPM_SIMULATOR=ON, which ctest passes: the test build's) and whose
# build/dev korvel is that one. Only what a reader fills in is filled in:
# the run's ports for the default ones, and each <its …> from the answer
# that gave it. What a person types (the PINs, the join's question) is typed
# at a terminal that script(1) gives the command. As root, where network
# namespaces, nft and a tun device are at hand, the gateway the lines enrol
# then runs as docs/gateway.md runs it, and a connection from the org's range
# reaches the LAN host through it; elsewhere that part is skipped.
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
NODE_PID=
NETNS=()
HOSTLINK=
cleanup() {
  [[ -z $NODE_PID ]] || { kill "$NODE_PID" 2>/dev/null && wait "$NODE_PID" 2>/dev/null; } || true
  # The veth pairs go with their namespaces, the host's end too once its
  # peer is inside one.
  for ns in "${NETNS[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  [[ -z $HOSTLINK ]] || ip link del "$HOSTLINK" 2>/dev/null || true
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
for want in "org create" "profile init" "signup" "login" "user invite" "join" "admin-device approve" \
  "code create" "site add" "edge code"; do
  grep -qE "korvel $want( |$)" <<<"$hour" || fail "the first hour has no korvel $want"
done
# It ends with the second person signed in on her approved computer.
grep -qE "korvel login .*--profile \.run/ann/" <<<"$hour" || fail "the first hour doesn't sign Ann in"

source "$ROOT/scripts/free_port.sh"
PORT=$(free_port 25000) || fail "no free port"

# The gateway's namespaces, as docs/gateway.md makes them (names of this
# test's own, the interfaces inside as the page names them), when this
# machine lets us: its own with a veth pair to the host, whose host end the
# run's front listens on, and the LAN behind it; and one more, standing for
# the overlay, with an address of the org's range routed through the gateway.
gateway_skip=
if ((EUID != 0)); then
  gateway_skip="not root"
elif ! command -v nft >/dev/null || ! command -v ip >/dev/null; then
  gateway_skip="no nft or ip"
elif [[ ! -c /dev/net/tun ]]; then
  gateway_skip="no /dev/net/tun"
fi
LISTEN=
if [[ -z $gateway_skip ]]; then
  id=$(($$ % 100000))
  GW=kr$id-gw LAN=kr$id-lan OV=kr$id-ov
  # A /30 of 10.201.0.0/16 that no interface of this machine holds.
  for ((i = 0; i < 64; i++)); do
    n=$((RANDOM % 16384))
    cand=10.201.$((n / 64)).$((n % 64 * 4 + 1))
    ip -4 -o addr show | grep -qF " ${cand%.*}." || { LISTEN=$cand; break; }
  done
  if [[ -z $LISTEN ]]; then
    gateway_skip="no free 10.201.x.x/30"
  elif ! ip netns add "$GW" 2>/dev/null; then
    gateway_skip="no network namespaces here"
  fi
fi
net() { "$@" >>"$T/netns.log" 2>&1 || fail "the gateway's namespaces: $*"$'\n'"$(cat "$T/netns.log")"; }
if [[ -z $gateway_skip ]]; then
  NETNS+=("$GW")
  net ip netns add "$LAN" && NETNS+=("$LAN")
  net ip netns add "$OV" && NETNS+=("$OV")
  HOSTLINK=kr${id}h
  GW_ADDR=${LISTEN%.*}.$((${LISTEN##*.} + 1))
  net ip link add "$HOSTLINK" type veth peer name "kr${id}u"
  net ip link set "kr${id}u" netns "$GW"
  net ip -n "$GW" link set "kr${id}u" name gw-up
  net ip addr add "$LISTEN/30" dev "$HOSTLINK"
  net ip link set "$HOSTLINK" up
  net ip -n "$GW" addr add "$GW_ADDR/30" dev gw-up
  net ip -n "$GW" link set gw-up up
  net ip -n "$GW" link set lo up
  # A veth pair kr<id><a>/kr<id><b>: end a in the gateway's namespace named
  # $3, end b in namespace $4 named $5.
  gw_link() {
    net ip link add "kr${id}$1" type veth peer name "kr${id}$2"
    net ip link set "kr${id}$1" netns "$GW"
    net ip -n "$GW" link set "kr${id}$1" name "$3"
    net ip link set "kr${id}$2" netns "$4"
    net ip -n "$4" link set "kr${id}$2" name "$5"
  }
  gw_link l m gw-lan "$LAN" lan0
  net ip -n "$GW" addr add 192.168.77.1/24 dev gw-lan
  net ip -n "$GW" link set gw-lan up
  net ip -n "$LAN" addr add 192.168.77.10/24 dev lan0
  net ip -n "$LAN" link set lan0 up
  net ip -n "$LAN" link set lo up
  net ip -n "$LAN" route add default via 192.168.77.1
  gw_link o p gw-ov "$OV" ov0
  net ip -n "$GW" addr add 10.62.0.1/32 dev gw-ov
  net ip -n "$GW" link set gw-ov up
  net ip -n "$GW" route add 10.60.0.250/32 dev gw-ov
  net ip -n "$OV" addr add 10.60.0.250/32 dev ov0
  net ip -n "$OV" link set ov0 up
  net ip -n "$OV" route add 10.62.0.1/32 dev ov0
  net ip -n "$OV" route add 10.61.0.0/28 via 10.62.0.1
fi

# A run, as the README's first terminal has it (with the gateway's address
# as docs/gateway.md starts it, when there is a gateway).
env KORVEL_RUN_DIR="$RUN" KORVEL_RUN_PORT="$PORT" KORVEL_RUN_BIN="$KORVEL" ${LISTEN:+KORVEL_RUN_LISTEN=$LISTEN} \
  "$ROOT/scripts/run" >"$T/out.run" 2>&1 &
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
# nothing for one no one types for. Ann's lines name her folders; the others
# are the Owner's.
typed() {
  local pin=$PIN
  [[ $1 != *".run/ann/"* ]] || pin=$ANN_PIN
  case $1 in
  *"korvel signup "*) printf '%s\n%s\n' "$pin" "$pin" ;;
  *"korvel join "*) printf 'y\n%s\n%s\n' "$pin" "$pin" ;;
  *"korvel login"* | *"korvel admin-device approve "*) printf '%s\n' "$pin" ;;
  esac
}
# What the answer of a line must hold besides "ok": Ann's computer waits
# after her join, and is approved when she signs in.
wants() {
  case $1 in
  *"korvel join "*) echo '"admin_device_state":"pending"' ;;
  *"korvel login "*"--profile .run/ann/"*) echo '"admin_device":"approved"' ;;
  esac
}
# Each line as the reader runs it: the run's ports for the defaults, each
# <its …> from the last answer that had it (indented, or on one line as the
# commands at a terminal answer).
answer=
field() { { grep -o "\"$1\": *\"[^\"]*\"" <<<"$answer" || true; } | head -1 | sed 's/.*: *"\(.*\)"$/\1/'; }
declare -A its=()
keep() {
  local f v
  for f in id owner_invite link admin_device; do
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
  for p in "its id:id" "its owner_invite:owner_invite" "its link:link" "its admin_device:admin_device"; do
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
  else
    answer=$(eval "$line") || fail "$line"$'\n'"$answer"
  fi
  [[ $answer == *'{"ok":true'* || $answer == *'"ok": true'* ]] || fail "$line"$'\n'"$answer"
  want=$(wants "$line")
  [[ -z $want || $answer == *"$want"* ]] || fail "$line: the answer has no $want"$'\n'"$answer"
  keep
  echo "ok: $line"
done <<<"$hour"
set +a

# What the first hour made: the Owner signed in with keys in the people's
# TPM, Ann joined with keys of her own, and the gateway's infra code.
[[ -n $(ls -A "$RUN/people/passkeys") && -n $(ls -A "$RUN/people/tpm-keys") ]] || fail "no Owner key files in $RUN/people"
[[ -f $RUN/ann/ann.json && -n $(ls -A "$RUN/ann/passkeys") ]] || fail "no profile or passkey of Ann's in $RUN/ann"
[[ $answer == *'"kind": "infra"'* ]] || fail "the last step made no infra code: $answer"
code=$(field code)

# The gateway, as docs/gateway.md runs it with the README's org, site and
# code: it enrols, takes a NAT resource at a check-in, and forwards a
# connection from the org's range to the LAN host, whose refusal comes back.
if [[ -n $gateway_skip ]]; then
  echo "skip: the gateway ($gateway_skip)"
  echo PASS
  exit 0
fi
kv() { "$KORVEL" "$@" --socket "$RUN/admin.sock"; }
org=$(kv org show --org team) || fail "org show: $org"
ORG=$(grep -o '"id": "org_[^"]*"' <<<"$org" | head -1 | cut -d'"' -f4)
ANCHOR=$(grep -o '"anchor_kid": "[^"]*"' <<<"$org" | cut -d'"' -f4)
mkdir -p "$T/gw"
cat >"$T/gw/node.json" <<EOF
{"control_url": "http://$LISTEN:$PORT", "org": "$ORG", "anchor": "$ANCHOR", "name": "gw-1",
 "kind": "gateway", "site": "hq", "controller_id": "ctl_local", "lan_iface": "gw-lan"}
EOF
printf '%s\n' "$code" >"$T/gw/infra-code"
ip netns exec "$GW" "$KORVEL" edge --mode node --params "$T/gw/node.json" \
  --enrol-code-file "$T/gw/infra-code" --state-dir "$T/gw/state" --interval 2s >"$T/gw/node.log" 2>&1 &
NODE_PID=$!
gw_fail() { fail "$*"$'\n'"--- the node's log"$'\n'"$(tail -30 "$T/gw/node.log")"; }
for ((i = 0; i < 600; i++)); do
  [[ -e $T/gw/infra-code ]] || break # deleted once enrolled
  kill -0 $NODE_PID 2>/dev/null || gw_fail "the gateway node ended"
  sleep 0.1
done
[[ ! -e $T/gw/infra-code ]] || gw_fail "the gateway didn't enrol in 60 s"
nat=$(kv nat add --org team --site hq --lan_ip 192.168.77.10 --ipv4 --ports 80) || gw_fail "nat add: $nat"
[[ $nat == *'"nat_ip": "10.61.0.1"'* ]] || gw_fail "nat add: $nat"
rules=
for ((i = 0; i < 600; i++)); do
  rules=$(ip netns exec "$GW" nft list table inet dadaze_nat 2>/dev/null) || rules=
  [[ $rules == *"dnat ip to 192.168.77.10"* ]] && break
  kill -0 $NODE_PID 2>/dev/null || gw_fail "the gateway node ended"
  sleep 0.1
done
[[ $rules == *"ip daddr 10.61.0.1 tcp dport 80 dnat ip to 192.168.77.10"* ]] ||
  gw_fail "no dnat of the NAT resource in 60 s: $rules"
[[ $rules == *'oifname "gw-lan" ip saddr 10.60.0.0/24 masquerade'* ]] || gw_fail "no masquerade out of gw-lan: $rules"
[[ $(ip netns exec "$GW" cat /proc/sys/net/ipv4/ip_forward) == 1 ]] || gw_fail "the gateway's forwarding is off"
ip netns exec "$LAN" nft -f - <<'NFT' || fail "the LAN host's counter"
table inet seen {
  chain input {
    type filter hook input priority 0; policy accept;
    ip saddr 192.168.77.1 tcp dport 80 counter
  }
}
NFT
# Nothing listens on the LAN host: its refusal, back through the gateway,
# is the whole round trip (a drop would time out instead).
if reach=$(ip netns exec "$OV" timeout 10 bash -c ': <>/dev/tcp/10.61.0.1/80' 2>&1); then
  gw_fail "something took a connection to 10.61.0.1:80"
fi
[[ $reach == *"Connection refused"* ]] || gw_fail "10.61.0.1:80 from 10.60.0.250: $reach"
seen=$(ip netns exec "$LAN" nft list table inet seen)
[[ $seen =~ counter\ packets\ [1-9] ]] || gw_fail "the LAN host saw nothing from the gateway: $seen"
echo "ok: the gateway takes 10.60.0.250's connection to 10.61.0.1:80 on to 192.168.77.10"
echo PASS
