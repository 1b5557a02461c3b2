#!/bin/sh
# A throwaway PKI for the Windows verifier tests, made on the build machine: DER certificates plus a
# facts file with what OpenSSL says about them (pin, end of validity), which the Windows side must match.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=$1
mkdir -p "$out"
cd "$out"
# Signs again (at most 20 times) until Wine's check can verify the signature (see ecsig.py).
signed() {
  n=0
  while :; do
    "$@"
    python3 "$here/../transport/ecsig.py" "$pem" && return 0
    n=$((n + 1))
    [ "$n" -lt 20 ] || return 0
  done
}
key() { [ -f "$1.key" ] || openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null; }
ca() {
  key "$1"
  pem=$1.pem
  signed faketime '2019-01-01 00:00:00' openssl req -x509 -new -key "$1.key" -out "$1.pem" -days 7300 \
    -subj "/CN=Throwaway $1" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign
}
# issue NAME SANS SIGNER [FAKETIME] DAYS [CA]
issue() {
  key "$1"
  if [ "$6" = ca ]; then
    printf '[v3]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n' >"$1.ext"
  else
    printf '[v3]\nsubjectAltName=%s\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' "$2" >"$1.ext"
  fi
  openssl req -new -key "$1.key" -subj "/CN=$1" -out "$1.csr"
  fake=env
  [ -z "$4" ] || fake=faketime
  pem=$1.pem
  signed $fake ${4:+"$4"} openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -set_serial "$(date +%s%N | cut -c1-15)" \
    -days "$5" -extfile "$1.ext" -extensions v3 -out "$1.pem" 2>/dev/null
}
ca ca
ca ca2
issue good DNS:good.test ca "" 3650 leaf
issue expired DNS:good.test ca "2020-01-01 00:00:00" 30 leaf
issue other DNS:good.test ca2 "" 3650 leaf
issue inter "" ca "" 3650 ca
issue viainter DNS:good.test inter "" 3650 leaf
issue loopback IP:127.0.0.1,DNS:localhost ca "" 3650 leaf
: >facts
for c in ca good expired other inter viainter loopback; do
  openssl x509 -in "$c.pem" -outform DER -out "$c.der"
  pin=$(openssl x509 -in "$c.pem" -pubkey -noout | openssl pkey -pubin -outform DER | openssl dgst -sha256 -binary |
    openssl base64 -A)
  end=$(date -u -d "$(openssl x509 -in "$c.pem" -enddate -noout | cut -d= -f2)" +%s)
  echo "$c $pin $end" >>facts
done
