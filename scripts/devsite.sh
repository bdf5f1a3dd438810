# shellcheck shell=bash
# Starting the local website (the Linux build's devsite) on loopback, talking
# to it and ending the processes started beside it; sourced by scripts/demo,
# scripts/exe-wine-test and bench/job/run, which define fail MESSAGE and
# waitfor SECONDS WHAT COMMAND... first (and, for site and press, certs: the
# folder of the website's certificate).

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

# stop_child PID SIGNAL SECONDS: signal, wait, then kill; nothing for an
# empty PID or a process that has ended.
stop_child() {
  local pid=$1 sig=$2 secs=$3
  [ -n "$pid" ] || return 0
  kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
  kill "-$sig" "$pid" 2>/dev/null || true
  for _ in $(seq $((secs * 10))); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "process $pid did not stop on SIG$sig; killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}

# site PATH: a page or JSON of the website, trusting only its certificate.
site() { curl -sS --fail --cacert "$certs/cert.pem" "$url$1"; }

# press_button PATH FIELD...: a button's form post, as the page sends it; the answer
# page is kept in $press_page, and anything but a redirect fails.
press_button() {
  local path=$1 code args=(--data '')  # always a form body, if an empty one, as a browser sends it
  shift
  for f in "$@"; do args+=(--data-urlencode "$f"); done
  code=$(curl -sS --cacert "$certs/cert.pem" -o "$press_page" -w '%{http_code}' \
    -X POST "${args[@]}" "$url$path")
  [ "$code" = 303 ] || { sed 's/<[^>]*>//g' "$press_page" >&2; fail "pressing $path answered $code"; }
}
