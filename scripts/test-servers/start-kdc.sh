#!/usr/bin/env bash
# Starts a throw-away MIT Kerberos KDC on a loopback port for the Kerberos login tests.
# Usage: start-kdc.sh <state-dir>. Leaves <state-dir>/kdc.env (variables for the tests) and
# <state-dir>/kdc.stop (stops the KDC). Exits 0 without an env file when the KDC is not installed,
# so the tests that need it say that it is missing.
set -euo pipefail
state=$1
dir=$state/kdc
mkdir -p "$dir"
if ! command -v krb5kdc >/dev/null || ! command -v kdb5_util >/dev/null; then
  echo "start-kdc: krb5kdc not installed; Kerberos tests will report it missing" >&2
  exit 0
fi
realm=QAR.TEST
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$dir/krb5.conf" <<CONF
[libdefaults]
  default_realm = $realm
  dns_lookup_kdc = false
  dns_lookup_realm = false
  dns_canonicalize_hostname = false
  rdns = false
  udp_preference_limit = 1
[realms]
  $realm = {
    kdc = 127.0.0.1:$port
  }
CONF
cat > "$dir/kdc.conf" <<CONF
[kdcdefaults]
  kdc_listen = 127.0.0.1:$port
  kdc_tcp_listen = 127.0.0.1:$port
[realms]
  $realm = {
    database_name = $dir/principal
    key_stash_file = $dir/stash
    acl_file = $dir/kadm5.acl
    kdc_listen = 127.0.0.1:$port
    kdc_tcp_listen = 127.0.0.1:$port
  }
[logging]
  kdc = FILE:$dir/kdc.log
CONF
: > "$dir/kadm5.acl"
export KRB5_CONFIG=$dir/krb5.conf KRB5_KDC_PROFILE=$dir/kdc.conf
kdb5_util create -s -r "$realm" -P "master-$(date +%s%N)" >/dev/null
user_password="user-$(date +%s%N)"
kadmin.local -q "addprinc -pw $user_password tester@$realm" >/dev/null
kadmin.local -q "addprinc -randkey qar/testmaster@$realm" >/dev/null
kadmin.local -q "ktadd -k $dir/qar.keytab qar/testmaster@$realm" >/dev/null
# A second service key, so a test can show that a master with the wrong key is refused.
kadmin.local -q "addprinc -randkey qar/othermaster@$realm" >/dev/null
kadmin.local -q "ktadd -k $dir/other.keytab qar/othermaster@$realm" >/dev/null
krb5kdc -n -P "$dir/kdc.pid" > "$dir/krb5kdc.out" 2>&1 &
kdc_pid=$!
for _ in $(seq 50); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  sleep 0.1
done
cat > "$state/kdc.env" <<ENV
QAR_TEST_KRB5_CONFIG=$dir/krb5.conf
QAR_TEST_KRB5_REALM=$realm
QAR_TEST_KRB5_USER=tester@$realm
QAR_TEST_KRB5_USER_PASSWORD=$user_password
QAR_TEST_KRB5_SERVICE_HOST=testmaster
QAR_TEST_KRB5_KEYTAB=$dir/qar.keytab
QAR_TEST_KRB5_OTHER_KEYTAB=$dir/other.keytab
ENV
echo "kill $kdc_pid 2>/dev/null || true" > "$state/kdc.stop"
echo "start-kdc: realm $realm on 127.0.0.1:$port"
