# shellcheck shell=bash
# Starting the local website (the Linux build's devsite) on loopback, sourced
# by scripts/demo and scripts/exe-wine-test, which define fail MESSAGE and
# waitfor SECONDS WHAT COMMAND... first.

# start_devsite BIN DIR [ARG...]: starts BIN/devsite in the background on a
# free port with its state in DIR/site, its output in DIR/devsite.out and
# DIR/devsite.err and the ARGs after its own, and waits up to 20 seconds for
# its start line. Sets site_pid, devsite_line (the start line), url (its
# https://localhost:PORT address) and pin.
# shellcheck disable=SC2034  # the variables are the sourcing script's
start_devsite() {
  local bin=$1 dir=$2
  shift 2
  "$bin/devsite" --port 0 --state "$dir/site" "$@" >"$dir/devsite.out" 2>"$dir/devsite.err" &
  site_pid=$!
  waitfor 20 "start line from devsite" grep -q '^devsite: https://' "$dir/devsite.out"
  devsite_line=$(head -n1 "$dir/devsite.out")
  [[ $devsite_line =~ ^devsite:\ (https://localhost:[0-9]+)\ \(pin\ ([A-Za-z0-9_-]+)\)$ ]] ||
    fail "devsite said: $devsite_line"
  url=${BASH_REMATCH[1]}
  pin=${BASH_REMATCH[2]}
}
