#!/usr/bin/env bash
# Creates a development CA and a server certificate for localhost / 127.0.0.1 under DIR
# (default ./run/certs): ca.pem, ca.key, server.pem (leaf + CA chain), server.key.
# Existing files are kept, so clients that already trust the CA go on working.
set -euo pipefail
dir="${1:-run/certs}"
mkdir -p "$dir"
cd "$dir"
umask 077

if [ ! -s ca.pem ] || [ ! -s ca.key ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 \
    -subj "/CN=Quavel Development CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  rm -f server.pem server.key
fi

if [ ! -s server.pem ] || [ ! -s server.key ]; then
  openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=localhost" 2>/dev/null
  cat > server.ext <<'EXT'
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1
EXT
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.leaf.pem \
    -days 825 -extfile server.ext 2>/dev/null
  cat server.leaf.pem ca.pem > server.pem
  rm -f server.csr server.ext server.leaf.pem ca.srl
fi
# The CA certificate is public; only the keys stay private.
chmod 644 ca.pem server.pem
echo "$(pwd)"
