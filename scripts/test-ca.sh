#!/usr/bin/env bash
# The test run's certificate authority: a CA trusted by the machine (and so by
# Wine's WinHTTP) and a server certificate for 127.0.0.1 and localhost in
# <build>/test-ca/ca-server.{crt,key}. A second CA that is never trusted signs
# untrusted-ca-server.{crt,key}, for the refusal tests. Then the TLS front the
# tests' https servers use (scripts/tls-front.py) is started unless it runs.
# Idempotent: existing material is kept while it stays valid for a week.
#
#   scripts/test-ca.sh [build directory, default build]
set -euo pipefail
cd "$(dirname "$0")/.."
front_script="$PWD/scripts/tls-front.py"
build_dir="$(realpath -m "${1:-build}")"
out="$build_dir/test-ca"
mkdir -p "$out"
cd "$out"

# Runs a command whose output only matters when it fails; then says which step
# failed and shows that output.
quietly() { # what command...
  local what="$1" output status=0
  shift
  output="$("$@" 2>&1)" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "test-ca.sh: $what failed (exit $status):" >&2
    # Less openssl's key-generation progress lines.
    printf '%s\n' "$output" | grep -v '^[-.+*]*$' >&2 || true
    exit "$status"
  fi
}

valid_for_a_week() { [ -f "$1" ] && openssl x509 -in "$1" -noout -checkend 604800 >/dev/null 2>&1; }

make_ca() { # name subject
  if ! valid_for_a_week "$1.crt" || [ ! -f "$1.key" ]; then
    quietly "making the CA $out/$1.crt" \
      openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 825 -subj "/CN=$2" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
      -keyout "$1.key" -out "$1.crt"
    rm -f "$1-server.crt"
  fi
}

make_server() { # ca
  local cert="$1-server.crt"
  if ! valid_for_a_week "$cert" || ! openssl verify -CAfile "$1.crt" "$cert" >/dev/null 2>&1 ||
    ! openssl x509 -in "$cert" -noout -ext subjectAltName 2>/dev/null | grep -q "DNS:127.0.0.1"; then
    quietly "making the request for $out/$cert" \
      openssl req -newkey rsa:2048 -nodes -sha256 -subj "/CN=127.0.0.1" \
      -keyout "$1-server.key" -out "$1-server.csr"
    # Wine matches only DNS names of the alternative names, so 127.0.0.1 is
    # listed as a DNS name beside its IP address.
    printf '%s\n' "subjectAltName=IP:127.0.0.1,DNS:127.0.0.1,DNS:localhost" "basicConstraints=CA:FALSE" \
      "keyUsage=critical,digitalSignature,keyEncipherment" "extendedKeyUsage=serverAuth" >"$1-server.ext"
    quietly "signing $out/$cert" \
      openssl x509 -req -in "$1-server.csr" -CA "$1.crt" -CAkey "$1.key" -CAcreateserial -days 365 -sha256 \
      -extfile "$1-server.ext" -out "$cert"
    rm -f "$1-server.csr" "$1-server.ext"
  fi
}

make_ca ca "Halvern Test CA"
make_ca untrusted-ca "Halvern Untrusted Test CA"
make_server ca
make_server untrusted-ca

# One trusted file per build tree, named after its path.
tag="$(printf '%s' "$out" | sha256sum | cut -c1-12)"
installed="/usr/local/share/ca-certificates/halvern-test-ca-$tag.crt"
if ! cmp -s ca.crt "$installed"; then
  cp ca.crt "$installed"
  quietly "update-ca-certificates (trusting $installed)" update-ca-certificates
fi

# Wine's Schannel cannot accept TLS, so the tests' https server is fronted by
# a Linux TLS front that the test servers drive over a control connection.
front_alive() {
  [ -f tls-front.port ] || return 1
  local port pid
  read -r port pid <tls-front.port || return 1
  kill -0 "$pid" 2>/dev/null || return 1
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null
}
if ! front_alive; then
  rm -f tls-front.port
  # The front outlives this script, so its output goes to a file, never to
  # the caller's pipes.
  setsid /usr/bin/python3 "$front_script" "$out" </dev/null >tls-front.log 2>&1 &
  for _ in $(seq 1 50); do [ -f tls-front.port ] && break; sleep 0.1; done
  if [ ! -f tls-front.port ]; then
    echo "test-ca.sh: the TLS front did not start; the last lines of $out/tls-front.log:" >&2
    tail -n 20 tls-front.log >&2
    exit 1
  fi
fi
