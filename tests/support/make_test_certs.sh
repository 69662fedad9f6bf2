#!/usr/bin/env bash
# Writes a small PKI for TLS tests into DIR (created when missing):
#   ca.pem ca.key                 the test CA
#   other-ca.pem other-ca.key     a second CA that signed nothing here ("wrong CA")
#   server.pem server.key         server certificate for DNS:localhost and IP:127.0.0.1
#   other.pem other.key           server certificate for DNS:other.example only
#   client.pem client.key         client certificate (CN vorn-test-client, clientAuth)
#   server-encrypted.key          server.key encrypted with AES-256 under PASSPHRASE
#   passphrase.txt                the passphrase (default "vorn-test-passphrase")
# Keys are P-256 EC keys, so generation takes well under a second.
# Usage: make_test_certs.sh DIR [PASSPHRASE]
set -euo pipefail

dir=${1:?usage: make_test_certs.sh DIR [PASSPHRASE]}
passphrase=${2:-vorn-test-passphrase}
openssl=${OPENSSL:-openssl}
mkdir -p "$dir"
cd "$dir"

newkey() { "$openssl" genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

ca() {  # name subject
  newkey "$1.key"
  "$openssl" req -x509 -new -key "$1.key" -out "$1.pem" -days 3650 -subj "$2" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}

leaf() {  # name subject extensions serial
  newkey "$1.key"
  "$openssl" req -new -key "$1.key" -out "$1.csr" -subj "$2" 2>/dev/null
  printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature" "$3" > "$1.ext"
  "$openssl" x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -set_serial "$4" -days 825 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}

ca ca "/CN=VORN Test CA"
ca other-ca "/CN=VORN Other Test CA"
leaf server "/CN=localhost" $'extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1' 1001
leaf other "/CN=other.example" $'extendedKeyUsage=serverAuth\nsubjectAltName=DNS:other.example' 1002
leaf client "/CN=vorn-test-client" $'extendedKeyUsage=clientAuth' 1003
"$openssl" pkey -in server.key -aes256 -passout "pass:$passphrase" -out server-encrypted.key
printf '%s' "$passphrase" > passphrase.txt
chmod 600 ./*.key passphrase.txt
