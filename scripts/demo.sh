#!/usr/bin/env bash
# Builds the programs and shows the service at work on a private session bus, in a throw-away HOME with a
# local folder standing in for the cloud: an account switched on, its initial download, a change on each
# side, a conflict and its resolution. Nothing outside that sandbox is touched; nothing stays mounted or
# running afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" != "--inside-session" ]; then
    bash scripts/install-deps.sh
    build_dir="${KESTRUN_BUILD_DIR:-build}"
    cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build_dir" --parallel "${KESTRUN_BUILD_JOBS:-$(nproc)}" --target kestrun-cloud-syncd >/dev/null
    case "$build_dir" in
    /*) export KESTRUN_DEMO_SYNCD="$build_dir/kestrun-daemon/kestrun-cloud-syncd" ;;
    *) export KESTRUN_DEMO_SYNCD="$(pwd)/$build_dir/kestrun-daemon/kestrun-cloud-syncd" ;;
    esac

    sandbox="$(mktemp -d /tmp/quillmere-demo.XXXXXX)"
    export KESTRUN_DEMO_SANDBOX="$sandbox"
    cleanup() {
        # Never delete through a mount: with a folder still mounted, the sandbox is left for the user.
        if grep -qF "$sandbox" /proc/self/mountinfo 2>/dev/null; then
            echo "aviso: algo ainda montado sob $sandbox; sandbox mantido" >&2
        else
            rm -rf "$sandbox"
        fi
    }
    trap cleanup EXIT
    # Everything the programs read or write lives in the sandbox, and they talk on a bus of their own.
    export HOME="$sandbox/home"
    export XDG_CONFIG_HOME="$HOME/.config"
    export XDG_DATA_HOME="$HOME/.local/share"
    export XDG_CACHE_HOME="$HOME/.cache"
    export XDG_RUNTIME_DIR="$sandbox/run"
    export RCLONE_CONFIG="$XDG_CONFIG_HOME/rclone/rclone.conf"
    mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
    chmod 700 "$XDG_RUNTIME_DIR"
    # dbus-run-session ends the bus, and whatever it started, when the inner run ends.
    status=0
    # (The bus daemon's note that it may not raise its file limit, as an ordinary user, is left out.)
    dbus-run-session -- bash "$0" --inside-session 2> >(grep -v 'Failed to set fd limit' >&2) || status=$?
    exit "$status"
fi

# --- Inside the private session bus ---
syncd="$KESTRUN_DEMO_SYNCD"
sandbox="$KESTRUN_DEMO_SANDBOX"
cloud="$sandbox/cloud"
folder="$HOME/GoogleDrive"
account="demo-gdrive"
service_pid=""

stop_service() {
    if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
        # Ctrl+C's signal: the service releases what it holds and ends.
        kill -INT "$service_pid" 2>/dev/null || true
        for _ in $(seq 1 150); do
            kill -0 "$service_pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$service_pid" 2>/dev/null || true
        wait "$service_pid" 2>/dev/null || true
    fi
    service_pid=""
    if mountpoint -q "$folder" 2>/dev/null; then
        fusermount3 -u "$folder" 2>/dev/null || umount -l "$folder" 2>/dev/null || true
    fi
}
trap stop_service EXIT
trap 'exit 130' INT TERM

# One call of the service's bus interface; a JSON result is printed indented, any other text as it is.
bus() {
    local method="$1" signature="${2:-}"
    shift 2 || shift $#
    local out
    if ! out="$(busctl --user --json=short --timeout=600 call com.kestrun.CloudSync.Daemon \
        /com/kestrun/CloudSync com.kestrun.CloudSync1 "$method" $signature "$@" 2>&1)"; then
        echo "erro em $method: $out" >&2
        return 1
    fi
    [ -z "$out" ] && return 0
    python3 -c '
import json, sys
text = json.loads(sys.stdin.read())["data"][0]
try:
    print(json.dumps(json.loads(text), indent=2, ensure_ascii=False))
except ValueError:
    print(text)
' <<<"$out"
}

show() {
    local shown="$1"
    [ $# -gt 2 ] && shown="$shown ${*:3}"
    printf '\n$ %s\n' "$shown"
    bus "$@"
}

# The progress records, shortened to what a person reads.
show_progress() {
    printf '\n$ GetSyncProgress\n'
    bus GetSyncProgress | python3 -c '
import json, sys
for record in json.load(sys.stdin):
    print(json.dumps({key: record[key] for key in ("account_label", "phase", "message", "files_done",
        "files_total", "percent", "last_sync_at")}, indent=2, ensure_ascii=False))
'
}

show_accounts() {
    printf '\n$ ListAccounts\n'
    bus ListAccounts | python3 -c '
import json, sys
for record in json.load(sys.stdin):
    print(json.dumps({key: record.get(key) for key in ("id", "label", "enabled", "sync_mode", "mount_path",
        "last_error")}, indent=2, ensure_ascii=False))
'
}

tree() {
    printf '\n%s:\n' "$1"
    if [ ! -d "$2" ]; then
        echo "  (a pasta ainda não existe)"
        return
    fi
    (cd "$2" && find . \( -name .directory -o -name .kestrun-conflicts \) -prune -o -type f -printf '  %P  (%s bytes)\n' | sort)
}

trees() {
    tree "nuvem ($cloud)" "$cloud"
    tree "PC (~/GoogleDrive, sem a pasta de conflitos)" "$folder"
}

# Waits for the account's progress record to show a finished cycle.
wait_cycle_done() {
    for _ in $(seq 1 600); do
        if bus GetSyncProgress | python3 -c '
import json, sys
done = [r for r in json.load(sys.stdin) if r["account_id"] == sys.argv[1] and r["phase"] == "done"
        and r["last_sync_at"]]
sys.exit(0 if done else 1)
' "$account"; then
            # The finished cycle lets go of the account right after its last record.
            sleep 1
            return 0
        fi
        sleep 0.2
    done
    echo "o ciclo não terminou" >&2
    return 1
}

heading() { printf '\n=== %s ===\n' "$*"; }

# The "cloud": a local folder with a few files, known to rclone as the remote kestrun-gdrive.
mkdir -p "$cloud/Documentos" "$cloud/Fotos" "$XDG_CONFIG_HOME/kestrun-cloud-sync"
printf 'Lista de compras\n- café\n- pão\n' >"$cloud/Documentos/notas.txt"
printf 'Relatório trimestral\n' >"$cloud/Documentos/relatório.md"
head -c 4096 /dev/urandom >"$cloud/Fotos/praia.jpg"
rclone config create kestrun-gdrive alias remote="$cloud" >/dev/null 2>&1
cat >"$XDG_CONFIG_HOME/kestrun-cloud-sync/config.toml" <<EOF
mirror_interval_secs = 3600

[[accounts]]
id = "$account"
provider = "google_drive"
rclone_remote = "kestrun-gdrive"
label = "Google Drive"
mount_path = "$folder"
sync_mode = "mirrored"
enabled = false
EOF

"$syncd" --version
QUILLMERE_LOG=warn NO_COLOR=1 "$syncd" serve >"$sandbox/service.log" 2>&1 &
service_pid=$!
for _ in $(seq 1 150); do
    bus GetStatus >/dev/null 2>&1 && break
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.2
done
if ! bus GetStatus >/dev/null 2>&1; then
    echo "o serviço não respondeu no barramento:" >&2
    cat "$sandbox/service.log" >&2
    exit 1
fi

heading "1. O serviço no barramento privado; a conta ainda desligada"
show_accounts
trees

heading "2. Ligar a conta: download inicial"
show SetAccountEnabled sb "$account" true
wait_cycle_done
show_progress
show_accounts
trees

heading "3. Uma mudança de cada lado, depois RunMirrorNow"
printf -- '- leite\n' >>"$folder/Documentos/notas.txt"
printf 'Escrito no PC\n' >"$folder/Documentos/ideias.txt"
head -c 2048 /dev/urandom >"$cloud/Fotos/montanha.jpg"
show RunMirrorNow s "$account"
show_progress
trees

heading "4. O mesmo arquivo mudou dos dois lados: um conflito"
printf 'Relatório trimestral\nRevisado no PC\n' >"$folder/Documentos/relatório.md"
printf 'Relatório trimestral\nRevisado na nuvem por outra pessoa\n' >"$cloud/Documentos/relatório.md"
show RunMirrorNow s "$account"
show_progress
show ListConflicts
trees
tree "cópias guardadas (~/GoogleDrive/.kestrun-conflicts)" "$folder/.kestrun-conflicts"

heading "5. Resolver o conflito ficando com a versão do PC"
conflict_id="$(bus ListConflicts | python3 -c 'import json, sys; print(json.load(sys.stdin)[0]["id"])')"
show ResolveConflict xs "$conflict_id" local
show RunMirrorNow s "$account"
show ListConflicts
show_progress
show_accounts
trees
printf '\n$ cat nuvem/Documentos/relatório.md\n'
cat "$cloud/Documentos/relatório.md"

stop_service
trap - EXIT
if grep -q . "$sandbox/service.log"; then
    printf '\n(avisos do serviço)\n'
    cat "$sandbox/service.log"
fi
