# Test certificates for the stack's TLS listeners, made with openssl.
# Sourced by scripts/stack.sh; every file lands in the folder given to
# testca_init, which is laid out as:
#
#   ca.pem ca.key            the test CA that the servers' and clients'
#                            certificates are signed by
#   other-ca.pem other-ca.key  a second CA that signed nothing the stack
#                            serves (a client that trusts only it must fail)
#   <name>.pem <name>.key    certificates issued by testca_issue
#
# Keys are unencrypted and readable by the owner only; nothing here is fit
# for anything but tests on loopback.

# testca_init DIR: makes both CAs in DIR (created when missing).
testca_init() {
  local dir=$1
  mkdir -p "$dir"
  chmod 700 "$dir"
  local ca
  for ca in ca other-ca; do
    openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 \
      -subj "/CN=status test $ca" \
      -addext "basicConstraints=critical,CA:TRUE" \
      -addext "keyUsage=critical,keyCertSign,cRLSign" \
      -keyout "$dir/$ca.key" -out "$dir/$ca.pem" >/dev/null 2>&1 ||
      { echo "testca: making $ca failed" >&2; return 1; }
  done
}

# testca_issue DIR NAME KIND [DAYS] [SAN]: issues NAME.pem/NAME.key in DIR,
# signed by DIR/ca.pem. KIND is server or client. DAYS (default 30) may be
# negative for a certificate that expired before it was made (its validity
# ends DAYS days ago). SAN defaults to "DNS:localhost,IP:127.0.0.1"; a server
# certificate for another name gives e.g. "DNS:wrong.example".
testca_issue() {
  local dir=$1 name=$2 kind=$3 days=${4:-30} san=${5:-DNS:localhost,IP:127.0.0.1}
  local usage
  case "$kind" in
    server) usage=serverAuth ;;
    client) usage=clientAuth ;;
    *) echo "testca: kind must be server or client: $kind" >&2; return 1 ;;
  esac
  openssl req -newkey rsa:2048 -nodes -sha256 -subj "/CN=status test $name" \
    -keyout "$dir/$name.key" -out "$dir/$name.csr" >/dev/null 2>&1 ||
    { echo "testca: key for $name failed" >&2; return 1; }
  local ext=$dir/$name.ext
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=%s\nsubjectAltName=%s\n' \
    "$usage" "$san" >"$ext"
  local start end
  if ((days < 0)); then
    # Valid from 60 days ago until -DAYS days ago: already expired.
    start=$(date -u -d "-60 days" +%Y%m%d%H%M%SZ)
    end=$(date -u -d "$days days" +%Y%m%d%H%M%SZ)
  else
    start=$(date -u -d "-1 hour" +%Y%m%d%H%M%SZ)
    end=$(date -u -d "$days days" +%Y%m%d%H%M%SZ)
  fi
  # "openssl x509 -req" has no start date option; "openssl ca" does, with a
  # throwaway database.
  local db=$dir/.ca-$name
  mkdir -p "$db"
  : >"$db/index.txt"
  printf '%s\n' "$(openssl rand -hex 8)" >"$db/serial"
  cat >"$db/ca.cnf" <<CNF
[ca]
default_ca = test
[test]
database = $db/index.txt
serial = $db/serial
new_certs_dir = $db
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
[any]
commonName = supplied
CNF
  openssl ca -batch -notext -config "$db/ca.cnf" -cert "$dir/ca.pem" -keyfile "$dir/ca.key" \
    -startdate "$start" -enddate "$end" -extfile "$ext" \
    -in "$dir/$name.csr" -out "$dir/$name.pem" >"$db/log" 2>&1 ||
    { echo "testca: signing $name failed; see $db/log" >&2; return 1; }
  rm -rf "$db" "$dir/$name.csr" "$ext"
  chmod 600 "$dir/$name.key"
}
