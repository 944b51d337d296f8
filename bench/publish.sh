#!/usr/bin/env bash
# Time of `velmora publish` to an SFTP server on 127.0.0.1 (OpenSSH's sshd started here, stopped
# at the end): a first publish of a whole site, then one after a single profile's edit.
#   bash bench/publish.sh VELMORA_EXECUTABLE [PROFILES]
# The site has the shape of a generation run's output for PROFILES profiles (default 4000):
# per profile a page, a small photo and three pages with a large photo each, plus the gallery
# pages; about 28,000 files and 840 MB for 4000 profiles. Runs as root (sshd wants it) or as a
# user that sshd lets log in as itself.
set -euo pipefail
exe="$(realpath "${1:?usage: bench/publish.sh VELMORA_EXECUTABLE [PROFILES]}")"
profiles="${2:-4000}"
work="$(mktemp -d "${TMPDIR:-/tmp}/velmora-publish-bench-XXXXXX")"
sshd_pid=""
cleanup() {
  if [ -n "$sshd_pid" ]; then
    pkill -KILL -P "$sshd_pid" 2>/dev/null || true
    kill -KILL "$sshd_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "making a site of $profiles profiles in $work/app/out ..."
mkdir -p "$work/app/out" "$work/www"
/usr/bin/python3 - "$work/app/out" "$profiles" <<'EOF'
import os, sys
out, profiles = sys.argv[1], int(sys.argv[2])
def write(name, size, seed):
    with open(os.path.join(out, name), 'wb') as f:
        f.write(os.urandom(size))
for p in range(1, profiles + 1):
    write('ID%d.htm' % p, 4000, p)
    write('ID_S_%d.jpg' % p, 9000, p)
    for k in range(1, 4):
        write('ID%d_%d.htm' % (p, k), 3000, p)
        write('ID_%d_%d.jpg' % (p, k), 62000, p)
for g in range(1, (profiles + 2) // 3 + 1):
    write('gallery%d.htm' % g, 5000, g)
EOF
echo "$(ls "$work/app/out" | wc -l) files, $(du -sm "$work/app/out" | cut -f1) MB"

ssh-keygen -q -t ed25519 -N '' -f "$work/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$work/user_key"
cp "$work/user_key.pub" "$work/authorized_keys"
port="$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
cat >"$work/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $work/host_key
AuthorizedKeysFile $work/authorized_keys
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
PidFile $work/sshd.pid
Subsystem sftp internal-sftp
EOF
[ "$(id -u)" -eq 0 ] && mkdir -p /run/sshd
/usr/sbin/sshd -D -e -f "$work/sshd_config" 2>"$work/sshd.log" &
sshd_pid=$!
disown "$sshd_pid"
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.05
done
echo "[127.0.0.1]:$port $(cut -d' ' -f1,2 "$work/host_key.pub")" >"$work/known_hosts"
printf '[PUBLISH]\r\nTarget=sftp://%s@127.0.0.1:%s%s/www/\r\nKeyFile=%s/user_key\r\nKnownHosts=%s/known_hosts\r\n' \
  "$(id -un)" "$port" "$work" "$work" "$work" >"$work/app/Velmora.ini"

timed() {
  local start end
  start=$(date +%s.%N)
  "$exe" publish --app-dir "$work/app" >"$work/publish.out"
  end=$(date +%s.%N)
  awk -v what="$1" -v s="$start" -v e="$end" -v line="$(tail -n 1 "$work/publish.out")" \
    'BEGIN { printf "%s: %.2f s (%s)\n", what, e - s, line }'
}
timed "first publish, $profiles profiles"
# One profile edited: its page and one of its large photos change.
head -c 4100 /dev/urandom >"$work/app/out/ID17.htm"
head -c 61000 /dev/urandom >"$work/app/out/ID_17_2.jpg"
timed "after one profile's edit"
diff -r "$work/app/out" "$work/www" >/dev/null && echo "host and out/ agree"
