#!/usr/bin/env bash
# Drives the tolvane-server executable as an operator would: flags, user creation, start-up
# errors, and that no password or token reaches its output.
set -uo pipefail
server=$1
work=$(mktemp -d)
trap 'kill $pid 2>/dev/null; rm -rf "$work"' EXIT
pid=
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

expect_error() { # expected-exit-code expected-text command...
  local code=$1 text=$2; shift 2
  "$@" >"$work/out" 2>&1 </dev/null
  local rc=$?
  [ "$rc" -eq "$code" ] || fail "$* exited $rc, expected $code"
  grep -qF -- "$text" "$work/out" || { fail "$* did not say: $text"; cat "$work/out"; }
}

expect_error 2 'unknown flag "--bogus"' "$server" serve --db "$work/a.db" --bogus
expect_error 2 '--db is required' "$server" serve
expect_error 2 '--listen: expected HOST:PORT' "$server" serve --db "$work/a.db" --listen 127.0.0.1
expect_error 2 '--turn needs --turn-secret-file' "$server" serve --db "$work/a.db" --turn turn:x
expect_error 2 'unknown command "frobnicate"' "$server" frobnicate
expect_error 1 'cannot open database' "$server" serve --db /proc/no-such-dir/x.db
# A database file the server may read but not write. Root writes anyway, so then run as nobody.
ro=$(mktemp -d) && chmod 755 "$ro" && touch "$ro/readonly.db" && chmod 444 "$ro/readonly.db"
as_user=()
[ "$(id -u)" -eq 0 ] && as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
expect_error 1 'the file is not writable' "${as_user[@]}" "$server" serve --db "$ro/readonly.db" --listen 127.0.0.1:0
rm -rf "$ro"
expect_error 1 'cannot load TLS certificate' "$server" serve --db "$work/a.db" --listen 127.0.0.1:0 \
  --tls-cert "$work/missing.pem" --tls-key "$work/missing.key"
expect_error 2 '--phone: expected an international number' \
  "$server" user add --db "$work/a.db" --username zed --display-name Zed --phone 12

echo 'a fine password' | "$server" user add --db "$work/a.db" --username zed --display-name "Zed Z" \
  --phone "+1 555 010 9999" >"$work/out" 2>&1 || fail "user add failed: $(cat "$work/out")"
echo 'another password' | "$server" user add --db "$work/a.db" --username ZED --display-name Z \
  --phone +15550108888 >"$work/out" 2>&1 && fail "duplicate username accepted"
grep -q 'already exists' "$work/out" || fail "duplicate user: $(cat "$work/out")"

port=$((20000 + RANDOM % 20000))
"$server" serve --listen "127.0.0.1:$port" --db "$work/a.db" --demo >"$work/log" 2>&1 &
pid=$!
for _ in $(seq 100); do grep -q listening "$work/log" && break; sleep 0.1; done
grep -q listening "$work/log" || fail "server did not start: $(cat "$work/log")"
grep -q 'Demo users' "$work/log" && fail "demo users seeded into a database that had a user"

expect_error 1 "cannot listen on 127.0.0.1:$port" "$server" serve --listen "127.0.0.1:$port" --db "$work/b.db"

# Sign in over a plain socket and check that neither the password nor the token is logged.
body='{"username":"zed","password":"a fine password"}'
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s' \
  "${#body}" "$body" >&3
reply=$(cat <&3)
exec 3<&-
token=$(sed -n 's/.*"token":"\([0-9a-f]*\)".*/\1/p' <<<"$reply")
[ -n "$token" ] || fail "login failed: $reply"
kill -TERM $pid; wait $pid; rc=$?
[ "$rc" -eq 0 ] || fail "server exited $rc on SIGTERM"
grep -q 'a fine password' "$work/log" && fail "password in the server output"
[ -n "$token" ] && grep -q "$token" "$work/log" && fail "token in the server output"

"$server" serve --listen 127.0.0.1:0 --db "$work/demo.db" --demo >"$work/demo" 2>&1 &
pid=$!
for _ in $(seq 100); do grep -q listening "$work/demo" && break; sleep 0.1; done
grep -qE '^  alice  [a-z0-9]{12}' "$work/demo" || fail "demo credentials not printed: $(cat "$work/demo")"
kill -TERM $pid; wait $pid
"$server" serve --listen 127.0.0.1:0 --db "$work/demo.db" --demo >"$work/demo2" 2>&1 &
pid=$!
for _ in $(seq 100); do grep -q listening "$work/demo2" && break; sleep 0.1; done
grep -q 'Demo users' "$work/demo2" && fail "demo users printed twice"
kill -TERM $pid; wait $pid

# TLS: a self-signed certificate, and a sign-in over HTTPS.
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1 || fail "openssl could not make a certificate"
"$server" serve --listen 127.0.0.1:0 --db "$work/a.db" --tls-cert "$work/cert.pem" --tls-key "$work/key.pem" \
  >"$work/tls" 2>&1 &
pid=$!
for _ in $(seq 100); do grep -q listening "$work/tls" && break; sleep 0.1; done
tls_port=$(sed -n 's|.*https://127.0.0.1:\([0-9]*\).*|\1|p' "$work/tls")
[ -n "$tls_port" ] || fail "TLS server did not start: $(cat "$work/tls")"
reply=$(printf 'POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s' \
  "${#body}" "$body" | timeout 20 openssl s_client -quiet -connect "127.0.0.1:$tls_port" 2>/dev/null)
grep -q '"token":"' <<<"$reply" || fail "no sign-in over TLS: $reply"
kill -TERM $pid; wait $pid

[ $failures -eq 0 ] && echo "all CLI checks passed"
exit $((failures > 0))
