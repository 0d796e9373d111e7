#!/usr/bin/env bash
# Builds the programs and shows the service program at work, in a throw-away HOME with a local folder
# standing in for the cloud. Nothing outside that sandbox is touched, and nothing stays mounted.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build_dir="${KESTRUN_BUILD_DIR:-build}"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" --parallel "$(nproc)" >/dev/null
syncd="$(pwd)/$build_dir/kestrun-daemon/kestrun-cloud-syncd"

"$syncd" --version

sandbox="$(mktemp -d /tmp/quillmere-demo.XXXXXX)"
mount_pid=""
folder="$sandbox/home/GoogleDrive"

cleanup() {
    if [ -n "$mount_pid" ] && kill -0 "$mount_pid" 2>/dev/null; then
        kill -INT "$mount_pid" 2>/dev/null || true
        for _ in $(seq 1 100); do
            kill -0 "$mount_pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$mount_pid" 2>/dev/null || true
    fi
    if mountpoint -q "$folder" 2>/dev/null; then
        fusermount3 -u "$folder" 2>/dev/null || umount -l "$folder" 2>/dev/null || true
    fi
    # Never delete through a mount: with the folder still mounted, the sandbox is left for the user.
    if mountpoint -q "$folder" 2>/dev/null; then
        echo "aviso: $folder ainda montado; sandbox mantido em $sandbox" >&2
    else
        rm -rf "$sandbox"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Everything the programs read or write lives in the sandbox. Without a session bus, no desktop
# service of the real user records anything about the sandbox's folders.
export HOME="$sandbox/home"
export XDG_CONFIG_HOME="$HOME/.config"
export XDG_DATA_HOME="$HOME/.local/share"
export XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$sandbox/run"
export RCLONE_CONFIG="$XDG_CONFIG_HOME/rclone/rclone.conf"
export QUILLMERE_LOG=warn
export NO_COLOR=1
unset DBUS_SESSION_BUS_ADDRESS
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME/kestrun-cloud-sync"
chmod 700 "$XDG_RUNTIME_DIR"

# The "cloud": a local folder with a few files, known to rclone as the remote kestrun-gdrive.
cloud="$sandbox/cloud"
mkdir -p "$cloud/Documentos" "$cloud/Fotos"
printf 'Lista de compras\n- café\n- pão\n' >"$cloud/Documentos/notas.txt"
printf 'Relatório trimestral\n' >"$cloud/Documentos/relatório.md"
head -c 4096 /dev/urandom >"$cloud/Fotos/praia.jpg"
rclone config create kestrun-gdrive alias remote="$cloud" >/dev/null 2>&1

cat >"$XDG_CONFIG_HOME/kestrun-cloud-sync/config.toml" <<EOF
[[accounts]]
id = "demo-gdrive"
provider = "google_drive"
rclone_remote = "kestrun-gdrive"
label = "Google Drive"
mount_path = "$folder"
sync_mode = "mirrored"
enabled = false
EOF

step() { printf '\n$ kestrun-cloud-syncd %s\n' "$*"; }

step list-remotes
"$syncd" list-remotes
step pin --account demo-gdrive --path Documentos
"$syncd" pin --account demo-gdrive --path Documentos
step list-pins
"$syncd" list-pins
step resolve-path --path "$folder/Documentos/notas.txt"
"$syncd" resolve-path --path "$folder/Documentos/notas.txt"

if [ ! -e /dev/fuse ] || ! command -v fusermount3 >/dev/null; then
    printf '\n(FUSE indisponível aqui: a montagem em primeiro plano fica de fora)\n'
    exit 0
fi

# The same remote-control credentials for the mount and for stats; the password is never printed.
RCLONE_RC_USER="demo"
RCLONE_RC_PASS="$(head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n')"
export RCLONE_RC_USER RCLONE_RC_PASS

step mount --remote kestrun-gdrive
"$syncd" mount --remote kestrun-gdrive >"$sandbox/mount.out" 2>&1 &
mount_pid=$!
address=""
for _ in $(seq 1 600); do
    address="$(sed -n 's/^Montado .* (RC \(.*\))$/\1/p' "$sandbox/mount.out")"
    [ -n "$address" ] && break
    kill -0 "$mount_pid" 2>/dev/null || break
    sleep 0.1
done
cat "$sandbox/mount.out"
if [ -z "$address" ]; then
    echo "a montagem não subiu" >&2
    exit 1
fi
printf '\n$ ls -R ~/GoogleDrive\n'
ls -R "$folder"
printf '\n$ cat ~/GoogleDrive/Documentos/notas.txt\n'
cat "$folder/Documentos/notas.txt"
step stats --rc-addr "$address"
"$syncd" stats --rc-addr "$address"
sleep 2

printf '\n(Ctrl+C para a montagem)\n'
kill -INT "$mount_pid"
for _ in $(seq 1 300); do
    kill -0 "$mount_pid" 2>/dev/null || break
    sleep 0.1
done
if ! kill -0 "$mount_pid" 2>/dev/null; then
    wait "$mount_pid" || true
    mount_pid=""
fi
tail -n 1 "$sandbox/mount.out"
