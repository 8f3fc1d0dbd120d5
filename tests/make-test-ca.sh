#!/bin/sh
# Makes a test certificate authority, a server certificate it signs for the
# names the tests use, and an unrelated authority that trusts nothing of ours.
set -eu
out=$1
mkdir -p "$out"
cd "$out"
rm -f ./*.pem ./*.key ./*.srl ./*.cnf

# The machine's own name too, for tests that need a non-loopback name that
# still resolves to this machine.
host=$(hostname 2>/dev/null || echo localhost)
cat > server.cnf <<CNF
[req]
distinguished_name = dn
[dn]
[ext]
subjectAltName = DNS:localhost, DNS:gateway.test, DNS:$host, IP:127.0.0.1
basicConstraints = CA:FALSE
keyUsage = digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
CNF

make_ca() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$1.key" -out "$1.pem" -days 2 -subj "/CN=$2" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}

make_ca ca "plenko test CA"
make_ca other-ca "unrelated test CA"
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout server.key -out server.csr -subj "/CN=localhost" -config server.cnf 2>/dev/null
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
  -out server.pem -days 2 -extfile server.cnf -extensions ext 2>/dev/null
rm -f server.csr
echo "test CA in $out"
