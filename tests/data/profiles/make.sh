#!/usr/bin/env bash
# Makes the profile corpus of the client-options tests: the key material (a CA, a client certificate and
# key, a server certificate and key, a tls-auth/tls-crypt static key, private keys encrypted in the three
# PEM forms and unencrypted ones) and the profiles that carry it inline. The tests read the committed
# files; run this only to replace them. The password of every encrypted key is "corpus-pass".
set -euo pipefail
cd "$(dirname "$0")"
umask 077
mkdir -p keys
K=keys
PASS=pass:corpus-pass
DAYS=36500

# --- key material ---
openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days $DAYS -subj "/CN=Corpus CA" \
  -keyout $K/ca.key -out $K/ca.crt 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=clientAuth\n' > $K/client.ext
printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1\n' > $K/server.ext
for who in client server; do
  openssl genpkey -quiet -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out $K/$who.key
  openssl req -new -key $K/$who.key -subj "/CN=corpus-$who" -out $K/$who.csr
  openssl x509 -req -in $K/$who.csr -CA $K/ca.crt -CAkey $K/ca.key -CAcreateserial -days $DAYS -sha256 \
    -extfile $K/$who.ext -out $K/$who.crt 2>/dev/null
  rm -f $K/$who.csr $K/$who.ext
done
rm -f $K/ca.srl

# tls-auth and tls-crypt share the static-key format: 256 random bytes in hexadecimal.
{
  echo "-----BEGIN Corvane Static key V1-----"
  openssl rand -hex 256 | fold -w32
  echo "-----END Corvane Static key V1-----"
} > $K/static.key

# Private keys: PKCS #8 encrypted, traditional RSA and EC with a Proc-Type header, and plain ones.
openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out $K/rsa-plain.key
openssl genpkey -quiet -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out $K/ec-plain.key
openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -aes-256-cbc -pass $PASS -out $K/pkcs8-enc.key
openssl rsa -in $K/rsa-plain.key -traditional -aes256 -passout $PASS -out $K/rsa-trad-enc.key 2>/dev/null
openssl ec -in $K/ec-plain.key -aes256 -passout $PASS -out $K/ec-trad-enc.key 2>/dev/null
openssl rsa -in $K/rsa-plain.key -traditional -out $K/rsa-trad-plain.key 2>/dev/null
# The client key again, encrypted, for a profile whose key needs the password.
openssl pkcs8 -topk8 -in $K/client.key -v2 aes-256-cbc -passout $PASS -out $K/client-enc.key

block() {  # tag file
  echo "<$1>"
  cat "$2"
  echo "</$1>"
}
pki() {  # key file
  block ca $K/ca.crt
  block cert $K/client.crt
  block key "$1"
}

# --- profiles that build ---
{
  echo "# CRVN_PORTWAY_FRIENDLY_NAME=Corpus UDP"
  cat <<'P'
client
dev tun
proto udp
remote 127.0.0.1 1194
nobind
remote-cert-tls server
cipher AES-256-GCM
verb 3
tun-mtu 1500
mssfix-ctrl 1200
tcp-queue-limit 128
server-poll-timeout 7
route 10.8.0.0 255.255.0.0
dhcp-option DNS 10.8.0.1
dns server 0 address 10.8.0.53
redirect-gateway def1
float
P
  pki $K/client.key
  block tls-crypt $K/static.key
} > udp-tls-crypt.crvn

{
  cat <<'P'
client
dev tun
proto tcp-client
remote 127.0.0.1 1194
http-proxy 127.0.0.1 3128 auto
<http-proxy-user-pass>
proxyuser
proxypass
</http-proxy-user-pass>
http-proxy-option AGENT corpus
remote-cert-tls server
P
  pki $K/client.key
  block tls-auth $K/static.key
  echo "key-direction 1"
} > tcp-http-proxy.crvn

{
  cat <<'P'
client
dev tun
proto tls-client
remote 127.0.0.1 1443
remote-cert-tls server
P
  pki $K/client.key
  block tls-ca $K/ca.crt
} > tls-over-tcp.crvn

{
  cat <<'P'
client
dev tun
remote-random
remote-random-hostname
remote alpha.example.net 1194 udp
remote beta.example.net 443 tcp
<connection>
remote gamma.example.net 1195
proto udp
</connection>
<connection>
remote delta.example.net 8443
proto tcp-client
</connection>
remote-cert-tls server
P
  pki $K/client.key
} > multi-remote.crvn

{
  echo "# CRVN_PORTWAY_PROFILE=corpus/embedded"
  cat <<'P'
client
dev tun
proto udp
remote 127.0.0.1 1194
<auth-user-pass>
embedded-user
embedded-secret
</auth-user-pass>
static-challenge "Enter your PIN" 1
remote-cert-tls server
P
  pki $K/client-enc.key
} > embedded-password.crvn

{
  echo "# CRVN_PORTWAY_EXTERNAL_PKI=1"
  cat <<'P'
client
dev tun
proto udp
remote 127.0.0.1 1194
remote-cert-tls server
P
  block ca $K/ca.crt
} > external-pki.crvn

{
  cat <<'P'
client
dev tun
proto udp
remote 127.0.0.1 1194
push-peer-info
setenv UV_DEPARTMENT sales
setenv UV_ASSET_ID 4711
setenv UV_BAD-NAME ignored
auth-user-pass
remote-cert-tls server
P
  pki $K/client.key
} > push-peer-info.crvn

{
  cat <<'P'
client
dev tun
proto udp
remote 127.0.0.1 1194
relay-mode
remote-cert-tls server
P
  echo "relay-remote-cert-tls server"
  pki $K/client.key
  block relay-extra-ca $K/ca.crt
} > relay-mode.crvn

# --- one profile per refusal: a minimal valid profile plus the offending lines ---
base() {
  printf 'client\ndev tun\nproto udp\nremote 127.0.0.1 1194\n'
  pki $K/client.key
}
mkdir -p refuse
refuse() {  # name lines...
  local name=$1
  shift
  { base; printf '%s\n' "$@"; } > refuse/$name.crvn
}
refuse secret "secret /etc/static.key"
refuse fragment "fragment 1300"
{ printf 'tls-client\npull\ndev tun\nproto udp\nremote 127.0.0.1 1194\n'; pki $K/client.key; } > refuse/no-client.crvn
refuse mode-server "mode server"
refuse key-method "key-method 2 3"
refuse tun-mtu "tun-mtu 500"
refuse mssfix-ctrl "mssfix-ctrl 255"
refuse tcp-queue-limit "tcp-queue-limit 65537"
refuse server-poll-timeout "server-poll-timeout 10s"
refuse tap "dev tap"
refuse unknown-option "daemon"
refuse server-only "client-to-client"
refuse server-locked "setenv GENERIC_CONFIG 1"
{ printf 'client\ndev tun\n'; pki $K/client.key; } > refuse/no-remote.crvn
