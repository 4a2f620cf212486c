#!/bin/sh
# TLS servers on the build machine for the Windows build's TLS tests under
# Wine, with certificates made here and now by the openssl command.
#
#   tls_fixture.sh start DIR    makes DIR/ca.pem (the test CA), DIR/other_ca.pem
#                               (a CA that signed nothing of these), client.pem
#                               with client.key (PKCS #8) and client_rsa.key
#                               (PKCS #1), intermediate.pem (a CA issued by the
#                               test CA), the folders cas/ (the test CA) and
#                               other_cas/ (the other CA), pin.txt (sha256//...
#                               of the server's key), and starts one `openssl s_server -rev`
#                               per server below, its port in DIR/NAME.port
#   tls_fixture.sh start DIR QVSWITCH MESSAGE_CFG [qvswitch options...]
#                               the same, and two switches as switch_fixture.sh
#                               starts them: DIR/switch speaks TLS itself with
#                               the server certificate; DIR/plain speaks plain
#                               TCP behind stunnel, whose TLS port (the same
#                               certificate) is in DIR/stunnel.port
#   tls_fixture.sh stop DIR     stops them
#
# Servers (each echoes every line it receives, reversed):
#   good         certificate for localhost and 127.0.0.1 from the test CA
#   tls12        the same, TLS 1.2 only
#   tls11        the same, TLS 1.1 only (a client must refuse it)
#   othername    certificate for other.example from the test CA
#   expired      certificate for localhost from the test CA, out of date
#   clientauth   as good, and it requires a client certificate of the test CA
#   chained      certificate for localhost and 127.0.0.1 from an intermediate CA
#                of the test CA, which the server sends along
#   sni          othername's certificate, and good's to a client that asks for
#                localhost by SNI
set -eu
action=$1
dir=$2

here=$(dirname "$0")

stop() {
  "$here/switch_fixture.sh" stop "$dir/switch"
  "$here/switch_fixture.sh" stop "$dir/plain"
  for f in "$dir"/*.pid; do
    [ -f "$f" ] || continue
    kill "$(cat "$f")" 2>/dev/null || true
    rm -f "$f"
  done
}

# leaf NAME SUBJECT_ALT_NAMES DAYS [EXTENDED_KEY_USAGE [ISSUER]]: NAME.pem,
# NAME.key, issued by the test CA or ISSUER (ISSUER.pem, ISSUER.key)
leaf() {
  issuer=${5:-ca}
  openssl req -newkey rsa:2048 -nodes -keyout "$dir/$1.key" -out "$dir/$1.csr" -subj "/CN=$1" 2>/dev/null
  {
    if [ "${4:-}" = CA ]; then
      echo "basicConstraints=critical,CA:TRUE"
      echo "keyUsage=critical,keyCertSign,cRLSign"
    else
      echo "basicConstraints=CA:FALSE"
      [ -n "$2" ] && echo "subjectAltName=$2"
      echo "extendedKeyUsage=${4:-serverAuth}"
    fi
  } >"$dir/$1.ext"
  # Negative days give a certificate that ended before it began: out of date now.
  openssl x509 -req -in "$dir/$1.csr" -CA "$dir/$issuer.pem" -CAkey "$dir/$issuer.key" \
    -CAserial "$dir/serial" -CAcreateserial -days "$3" -extfile "$dir/$1.ext" -out "$dir/$1.pem" 2>/dev/null
}

# serve NAME CERT [s_server options...]
serve() {
  name=$1
  cert=$2
  shift 2
  # Every descriptor to a file: ctest waits for the test's pipes to close.
  openssl s_server -accept 127.0.0.1:0 -cert "$dir/$cert.pem" -key "$dir/$cert.key" -rev "$@" \
    </dev/null >"$dir/$name.out" 2>&1 &
  echo $! >"$dir/$name.pid"
  tries=0
  while ! grep -q '^ACCEPT ' "$dir/$name.out" 2>/dev/null; do
    tries=$((tries + 1))
    if [ $tries -gt 100 ] || ! kill -0 "$(cat "$dir/$name.pid")" 2>/dev/null; then
      echo "openssl s_server ($name) did not start:" >&2
      cat "$dir/$name.out" >&2
      exit 1
    fi
    sleep 0.1
  done
  sed -n 's/^ACCEPT .*:\([0-9]*\)$/\1/p' "$dir/$name.out" >"$dir/$name.port"
  echo "$name: openssl s_server $(cat "$dir/$name.pid") on port $(cat "$dir/$name.port")"
}

# stunnel in front of the plain switch, on a port of its own choosing, which
# it names in its log.
tunnel() {
  program=$(command -v stunnel4 || command -v stunnel)
  cat >"$dir/stunnel.conf" <<EOF
foreground = yes
pid =
debug = 6
[qv]
accept = 127.0.0.1:0
connect = 127.0.0.1:$(cat "$dir/plain/port")
cert = $dir/server.pem
key = $dir/server.key
EOF
  "$program" "$dir/stunnel.conf" </dev/null >"$dir/stunnel.out" 2>&1 &
  echo $! >"$dir/stunnel.pid"
  tries=0
  while ! grep -q 'bound to 127.0.0.1:' "$dir/stunnel.out" 2>/dev/null; do
    tries=$((tries + 1))
    if [ $tries -gt 100 ] || ! kill -0 "$(cat "$dir/stunnel.pid")" 2>/dev/null; then
      echo "stunnel did not start:" >&2
      cat "$dir/stunnel.out" >&2
      exit 1
    fi
    sleep 0.1
  done
  sed -n 's/.*bound to 127.0.0.1:\([0-9]*\).*/\1/p' "$dir/stunnel.out" | head -n 1 >"$dir/stunnel.port"
  echo "stunnel $(cat "$dir/stunnel.pid") on port $(cat "$dir/stunnel.port") before the plain switch"
}

case $action in
start)
  if [ -d "$dir" ]; then stop; fi
  rm -rf "$dir"
  mkdir -p "$dir"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/ca.key" -out "$dir/ca.pem" -days 30 \
    -subj "/CN=qvapi32a test CA" 2>/dev/null
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/other_ca.key" -out "$dir/other_ca.pem" -days 30 \
    -subj "/CN=qvapi32a other CA" 2>/dev/null
  leaf server "DNS:localhost,IP:127.0.0.1" 30
  leaf othername "DNS:other.example" 30
  leaf expired "DNS:localhost,IP:127.0.0.1" -1
  leaf client "" 30 clientAuth
  leaf intermediate "" 30 CA
  leaf chained "DNS:localhost,IP:127.0.0.1" 30 serverAuth intermediate
  # CA folders: the test CA's, and one with only the other CA.
  mkdir "$dir/cas" "$dir/other_cas"
  cp "$dir/ca.pem" "$dir/cas/"
  cp "$dir/other_ca.pem" "$dir/other_cas/"
  openssl rsa -in "$dir/client.key" -traditional -out "$dir/client_rsa.key" 2>/dev/null
  printf 'sha256//%s\n' "$(openssl x509 -in "$dir/server.pem" -pubkey -noout |
    openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | openssl base64 -A)" >"$dir/pin.txt"

  serve good server
  serve tls12 server -tls1_2
  serve tls11 server -tls1_1 -cipher 'DEFAULT:@SECLEVEL=0'
  serve othername othername
  serve expired expired
  serve clientauth server -Verify 1 -CAfile "$dir/ca.pem"
  serve chained chained -cert_chain "$dir/intermediate.pem"
  serve sni othername -servername localhost -cert2 "$dir/server.pem" -key2 "$dir/server.key"

  if [ $# -ge 4 ]; then
    qvswitch=$3
    catalogue=$4
    shift 4
    "$here/switch_fixture.sh" start "$dir/switch" "$qvswitch" "$catalogue" \
      --tls-cert "$dir/server.pem" --tls-key "$dir/server.key" "$@"
    "$here/switch_fixture.sh" start "$dir/plain" "$qvswitch" "$catalogue" "$@"
    tunnel
  fi
  ;;
stop)
  stop
  ;;
*)
  echo "usage: $0 start DIR | stop DIR" >&2
  exit 2
  ;;
esac
