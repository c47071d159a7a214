#!/usr/bin/env bash
# Makes the test PKI that the committed files under tests/data/pki came from. Tests read the committed
# files; nothing regenerates them during a test run. Certificates are valid until 2126, except
# expired.crt, which has fixed dates in the past.
#
#   ca.crt/.key           root CA (RSA 2048, SHA-256)
#   sub-ca.crt/.key       intermediate CA under ca
#   server.crt/.key       CN=vpn01, serverAuth, KU digitalSignature+keyEncipherment (0xa0), nsCertType server
#   server-ka.crt/.key    CN=vpn02, serverAuth, KU 0xa8 (adds keyAgreement)
#   client.crt/.key       CN=client1, clientAuth, KU digitalSignature (0x80), nsCertType client
#   client-enc.key        client.key encrypted with AES-256 under the password "testpass"
#   client-enc-trad.key   the same in the traditional PEM encryption (Proc-Type header)
#   client-ec.crt/.key    CN=client-ec, P-256 key
#   client-ed25519.crt/.key  CN=client-ed25519, Ed25519 key
#   client-rsapss.key     an RSA key for PSS signing tests
#   leaf-sub.crt/.key     CN=leaf-sub under sub-ca (chain: leaf-sub, sub-ca, ca)
#   spaced.crt/.key       subject /C=US/CN=a b (blank in the name)
#   dashes.crt/.key       subject /CN=--dash (leading hyphens)
#   selfsigned.crt/.key   self-signed leaf, CN=selfsigned
#   ca-sha1.crt/.key      root CA self-signed with SHA-1; sha1-leaf.crt/.key is signed by it with SHA-256
#   expired.crt/.key      CN=expired, valid 2020-01-01 to 2021-01-01
#   revoked.crt/.key      CN=revoked, listed in crl.pem
#   crl.pem               CRL of ca revoking revoked.crt
#   dh.pem                ffdhe2048 parameters
set -euo pipefail
cd "$(dirname "$0")"
rm -rf ca-db && mkdir ca-db && touch ca-db/index.txt && echo 1000 > ca-db/serial && echo 1000 > ca-db/crlnumber

days=36500
rsa() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1" 2>/dev/null; }

cat > ext.cnf <<'CNF'
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
nsCertType = server
subjectAltName = DNS:vpn01
[server_ka]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment, keyAgreement
extendedKeyUsage = serverAuth
nsCertType = server
[client]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = clientAuth
nsCertType = client
[plain]
basicConstraints = CA:FALSE
CNF

cat > ca.cnf <<'CNF'
[ca]
default_ca = test
[test]
dir = ca-db
database = ca-db/index.txt
serial = ca-db/serial
crlnumber = ca-db/crlnumber
new_certs_dir = ca-db
certificate = ca.crt
private_key = ca.key
default_md = sha256
default_crl_days = 36500
policy = any
copy_extensions = none
unique_subject = no
[any]
commonName = supplied
CNF

# Root and intermediate.
rsa ca.key
openssl req -new -x509 -key ca.key -subj "/C=US/O=Corvane Test/CN=Test Root CA" -days $days -sha256 \
  -config /dev/null -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" -out ca.crt 2>/dev/null
rsa sub-ca.key
openssl req -new -key sub-ca.key -subj "/C=US/O=Corvane Test/CN=Test Sub CA" -out sub-ca.csr
openssl x509 -req -in sub-ca.csr -CA ca.crt -CAkey ca.key -set_serial 2 -days $days -sha256 \
  -extfile ext.cnf -extensions ca -out sub-ca.crt 2>/dev/null

# sign <name> <subject> <section> [issuer] [serial]
sign() {
  local name=$1 subj=$2 section=$3 issuer=${4:-ca} serial=${5:-$RANDOM$RANDOM}
  openssl req -new -key "$name.key" -subj "$subj" -out "$name.csr"
  openssl x509 -req -in "$name.csr" -CA "$issuer.crt" -CAkey "$issuer.key" -set_serial "$serial" \
    -days $days -sha256 -extfile ext.cnf -extensions "$section" -out "$name.crt" 2>/dev/null
}

rsa server.key;     sign server "/C=US/O=Corvane Test/CN=vpn01" server
rsa server-ka.key;  sign server-ka "/C=US/O=Corvane Test/CN=vpn02" server_ka
rsa client.key;     sign client "/C=US/O=Corvane Test/OU=Clients/CN=client1/emailAddress=client1@example.com" client
openssl pkey -in client.key -aes256 -passout pass:testpass -out client-enc.key
openssl pkey -in client.key -traditional -aes256 -passout pass:testpass -out client-enc-trad.key
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out client-ec.key
sign client-ec "/C=US/O=Corvane Test/CN=client-ec" client
openssl genpkey -algorithm ED25519 -out client-ed25519.key
sign client-ed25519 "/C=US/O=Corvane Test/CN=client-ed25519" client
rsa client-rsapss.key
rsa leaf-sub.key;   sign leaf-sub "/C=US/O=Corvane Test/CN=leaf-sub" server sub-ca
rsa spaced.key;     sign spaced "/C=US/CN=a b" plain
rsa dashes.key;     sign dashes "/CN=--dash" plain

rsa selfsigned.key
openssl req -new -x509 -key selfsigned.key -subj "/CN=selfsigned" -days $days -sha256 -config /dev/null \
  -addext "basicConstraints=CA:FALSE" -out selfsigned.crt 2>/dev/null

rsa ca-sha1.key
openssl req -new -x509 -key ca-sha1.key -subj "/C=US/O=Corvane Test/CN=Test SHA1 Root" -days $days -sha1 \
  -config /dev/null -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -out ca-sha1.crt 2>/dev/null
rsa sha1-leaf.key;  sign sha1-leaf "/C=US/O=Corvane Test/CN=sha1-leaf" server ca-sha1

# Expired and revoked certificates go through `openssl ca` for fixed dates and the CRL.
rsa expired.key
openssl req -new -key expired.key -subj "/CN=expired" -out expired.csr
openssl ca -batch -config ca.cnf -startdate 20200101000000Z -enddate 20210101000000Z -in expired.csr \
  -out expired.crt -notext 2>/dev/null
rsa revoked.key
openssl req -new -key revoked.key -subj "/CN=revoked" -out revoked.csr
openssl ca -batch -config ca.cnf -days $days -in revoked.csr -out revoked.crt -notext 2>/dev/null
openssl ca -batch -config ca.cnf -revoke revoked.crt 2>/dev/null
openssl ca -batch -config ca.cnf -gencrl -out crl.pem 2>/dev/null

openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out dh.pem 2>/dev/null

rm -rf ca-db ./*.csr ext.cnf ca.cnf
