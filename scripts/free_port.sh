# Sourced by the tests of scripts/run: free_port [FIRST] prints a port p with
# p + 1 and p + 2 free on loopback too (the front, the remote admin API and
# the device API), from FIRST (default 20000) to FIRST + 4999. The tests
# that run at once each draw from a range of their own, so that two of them
# never pick the same port between the check and the bind.
free_port() {
  local first=${1:-20000} p i
  for ((i = 0; i < 100; i++)); do
    p=$((first + RANDOM % 4998))
    if ! (: <"/dev/tcp/127.0.0.1/$p") 2>/dev/null && ! (: <"/dev/tcp/127.0.0.1/$((p + 1))") 2>/dev/null &&
      ! (: <"/dev/tcp/127.0.0.1/$((p + 2))") 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  return 1
}
