#!/bin/sh
# Makes the certificates of the test build in DIR (created when missing):
#   ca.pem                         a test CA
#   server.pem, server-key.pem     a server certificate for IP 127.0.0.1, signed by ca.pem
#   other-ca.pem, other-ca-key.pem an unrelated CA, for tests that expect verification to fail
# Keys are P-256; everything is valid for ten years. Existing files are replaced.
set -eu
dir=${1:?usage: make-test-certs.sh DIR}
mkdir -p "$dir"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

ca() {  # ca NAME SUBJECT
  openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$tmp/$1-key.pem" -out "$tmp/$1.pem" -days 3650 -subj "$2" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}
ca ca "/CN=dulm test CA"
ca other-ca "/CN=dulm unrelated test CA"

openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$tmp/server-key.pem" -out "$tmp/server.csr" -subj "/CN=127.0.0.1" 2>/dev/null
cat > "$tmp/server.ext" <<EXT
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=IP:127.0.0.1
EXT
openssl x509 -req -in "$tmp/server.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca-key.pem" \
  -CAcreateserial -out "$tmp/server.pem" -days 3650 -extfile "$tmp/server.ext" 2>/dev/null

chmod 644 "$tmp"/*.pem
for f in ca.pem server.pem server-key.pem other-ca.pem other-ca-key.pem; do
  mv "$tmp/$f" "$dir/$f"
done
