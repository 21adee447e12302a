# Sourced by the tests of scripts/run: free_port prints a port p with p + 1
# and p + 2 free on loopback too (the front, the remote admin API and the
# device API).
free_port() {
  local p i
  for ((i = 0; i < 100; i++)); do
    p=$((20000 + RANDOM % 10000))
    if ! (: <"/dev/tcp/127.0.0.1/$p") 2>/dev/null && ! (: <"/dev/tcp/127.0.0.1/$((p + 1))") 2>/dev/null &&
      ! (: <"/dev/tcp/127.0.0.1/$((p + 2))") 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  return 1
}
