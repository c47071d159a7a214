#!/usr/bin/env bash
# Makes the control-channel key fixtures: a static key (tls-auth, tls-crypt) and a tls-crypt-v2 client
# and server key. The tests read the committed files; run this only to replace them.
set -euo pipefail
cd "$(dirname "$0")"

{
  echo "# test static key"
  echo "-----BEGIN Corvane Static key V1-----"
  openssl rand -hex 256 | fold -w32
  echo "-----END Corvane Static key V1-----"
} > static.key

pem() {  # name bytes
  echo "-----BEGIN $1-----"
  openssl rand "$2" | base64 -w64
  echo "-----END $1-----"
}
# The client key: 256 key bytes, then a wrapped key of 40 bytes (at least the 32-byte tag).
pem "Corvane tls-crypt-v2 client key" 296 > v2-client.key
pem "Corvane tls-crypt-v2 server key" 128 > v2-server.key
