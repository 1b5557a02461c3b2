#!/usr/bin/env bash
# Runs the HTTPS cases of the Windows tests against two OpenSSL servers on loopback.
# tls-run.sh WINE-RUN WIN_TESTS CERT-FOLDER
set -eu
run=$1 exe=$2 certs=$3
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# -HTTP sends the file as it stands: a response with a length, which ends the body without a close.
cd "$certs"
printf 'HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok' >ok.http
a=$(free_port)
b=$(free_port)
openssl s_server -quiet -HTTP -accept "127.0.0.1:$a" -cert "$certs/loopback.pem" -key "$certs/loopback.key" \
  </dev/null >/dev/null 2>&1 &
pa=$!
openssl s_server -quiet -HTTP -accept "127.0.0.1:$b" -cert "$certs/viainter.pem" -key "$certs/viainter.key" \
  -cert_chain "$certs/inter.pem" </dev/null >/dev/null 2>&1 &
pb=$!
trap 'kill $pa $pb 2>/dev/null' EXIT
for p in $a $b; do
  i=0
  until (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; do
    i=$((i + 1))
    if [ $i -ge 100 ]; then echo "tls-run: no server on port $p" >&2; exit 1; fi
    sleep 0.05
  done
done
rc=0
out=$(TALVORN_TLS_PORTS="$a $b" "$run" "$exe" --gtest_brief=1 --gtest_filter='Tls.*' 2>&1) || rc=$?
printf '%s\n' "$out"
[ $rc -eq 0 ] || exit $rc
# A filter that matches nothing passes in gtest: the run counts only when cases ran.
if ! grep -Eq '\[  PASSED  \] [1-9][0-9]* tests?' <<<"$out"; then echo "tls-run: no TLS case ran" >&2; exit 1; fi
