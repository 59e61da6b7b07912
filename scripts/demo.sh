#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole system once in a private namespace:
# the gate under socket activation and the example configuration tools at /usr/bin; then, where
# Podman is installed (set-up installs it), the main flow on a real engine: a private Podman
# store and API service, a container run with zorv-oci-shim as its runtime, served by the gate
# through Podman's API; then the Docker example, a real runc container created through the shim
# beside a Docker Engine stand-in on /var/run/docker.sock (Debian's Docker 20.10 carries no
# annotations); and (where Debian's containerd is installed) a private containerd running a
# container with the shim as its runc binary. Nothing outside the namespace, a temporary
# directory and the demo's own cgroups (removed at the end) is touched.
#
# usage: scripts/demo.sh                  set up, build (build/release), run
#        scripts/demo.sh --prebuilt DIR   run with the binaries already built in DIR
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [ "${1:-}" = --inside ]; then
  build=$2
else
  [ "$(id -u)" = 0 ] || { echo "scripts/demo.sh: run as root (it uses namespaces, runc and cgroups)" >&2; exit 1; }
  if [ "${1:-}" = --prebuilt ]; then
    build=$(realpath "${2:?usage: scripts/demo.sh --prebuilt BUILD_DIR}")
  else
    scripts/setup.sh
    ZORV_JOBS=${ZORV_JOBS:-4} scripts/build.sh release
    build=$root/build/release
  fi
  for f in zorv-config-gate zorv-oci-shim examples/zorv-config-resolve examples/zorv-config-set \
           examples/zorv-consumer examples/zorv-demo-engine; do
    [ -x "$build/$f" ] || { echo "scripts/demo.sh: $build/$f is not built" >&2; exit 1; }
  done
  exec tests/kit/bin/nsrun -- "$root/scripts/demo.sh" --inside "$build"
fi

# ---- inside the private namespace: /run is ours, /usr/bin an overlay ----------------------
tmp=$ZORV_TEST_TMP
shim=$build/zorv-oci-shim
runtime_root=/run/runc
schema=/opt/zorv-sdk/schema/modules
identity=demo                 # the Podman container's
docker_identity=demo-docker   # the Docker example's and containerd's
id=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
short=${id:0:12}
cgroup_tag=zorv-demo-$short
gate_pid= engine_pid= created=0
ctd=$tmp/containerd ctd_pid= ctd_ns=$cgroup_tag-ctr ctd_id=demo-ctr
pm=$tmp/podman pm_pid= pm_parent=/$cgroup_tag-podman/libpod_parent

say() { printf '%s\n' "$*"; }
show() { sed 's/^/    /'; }
step() { printf '\n$ %s\n' "$*"; }

ctr_() { ctr -a "$ctd/containerd.sock" -n "$ctd_ns" "$@"; }

# podman_ ARGS: Podman with the demo's own store and configuration, never the host's.
podman_() {
  env CONTAINERS_CONF="$pm/containers.conf" CONTAINERS_STORAGE_CONF="$pm/storage.conf" \
    podman --root "$pm/root" --runroot "$pm/runroot" --tmpdir "$pm/tmp" --volumepath "$pm/volumes" "$@"
}

stop_podman() {
  [ -f "$pm/containers.conf" ] || return 0
  local -; set +e
  podman_ rm -a -f -t 0 >/dev/null 2>&1
  [ -n "$pm_pid" ] && kill "$pm_pid" 2>/dev/null && wait "$pm_pid" 2>/dev/null
  pm_pid=
  # conmon outlives the service; ours are the processes that name the demo's store.
  for d in /proc/[0-9]*; do
    case $(tr '\0' ' ' 2>/dev/null < "$d/cmdline") in
      *" $pm/"*) kill -9 "${d#/proc/}" 2>/dev/null ;;
    esac
  done
  grep -F " $pm/" /proc/self/mounts | cut -d' ' -f2 | sort -r | while read -r m; do umount -l "$m"; done
  return 0
}

stop_containerd() {
  [ -n "$ctd_pid" ] || return 0
  # Best effort, on the way out of a failed run too: nothing here may end the script.
  local -; set +e
  ctr_ task kill -s SIGKILL "$ctd_id" >/dev/null 2>&1
  for _ in $(seq 50); do
    ctr_ task delete "$ctd_id" >/dev/null 2>&1 && break
    ctr_ task ls -q 2>/dev/null | grep -qx "$ctd_id" || break
    sleep 0.1
  done
  ctr_ container delete "$ctd_id" >/dev/null 2>&1
  kill "$ctd_pid" 2>/dev/null && wait "$ctd_pid" 2>/dev/null
  ctd_pid=
  # Task shims outlive containerd; ours are the processes that name its socket.
  for d in /proc/[0-9]*; do
    case $(tr '\0' ' ' 2>/dev/null < "$d/cmdline") in
      *containerd-shim-runc-v2*"-address $ctd/containerd.sock"*) kill -9 "${d#/proc/}" 2>/dev/null ;;
    esac
  done
  grep -F " $ctd/" /proc/self/mounts | cut -d' ' -f2 | sort -r | while read -r m; do umount -l "$m"; done
  return 0
}

cleanup() {
  set +e
  stop_containerd
  stop_podman
  if ((created)); then
    runc --root "$runtime_root" kill "$id" KILL >/dev/null 2>&1
    runc --root "$runtime_root" delete -f "$id" >/dev/null 2>&1
  fi
  [ -n "$gate_pid" ] && kill "$gate_pid" 2>/dev/null && wait "$gate_pid" 2>/dev/null
  [ -n "$engine_pid" ] && kill "$engine_pid" 2>/dev/null && wait "$engine_pid" 2>/dev/null
  # runc removes the container's own cgroups; the parents it made for the path are ours.
  find /sys/fs/cgroup -maxdepth 8 -depth -type d -path "*/$cgroup_tag*" -exec rmdir {} + 2>/dev/null
}
trap cleanup EXIT

die() {
  printf '\nDEMO FAILED: %s\n' "$*" >&2
  for log in gate engine main podman; do
    [ -s "$tmp/$log.log" ] && { echo "--- $log log:" >&2; cat "$tmp/$log.log" >&2; }
  done
  exit 1
}

# expect TEXT FILE: the step's output must hold TEXT.
expect() { grep -qF -- "$1" "$2" || { cat "$2" >&2; die "expected ${3:-$1}"; }; }

# wait_for TEXT FILE: until a background process writes TEXT, within ten seconds.
wait_for() {
  for _ in $(seq 100); do grep -qF -- "$1" "$2" 2>/dev/null && return 0; sleep 0.1; done
  [ -f "$2" ] && cat "$2" >&2
  die "no '$1' in $2 after 10 s"
}

say "zorv demo: a Podman container with identity \"$identity\", a Docker example with identity \"$docker_identity\""

# Host configuration tools: the examples stand in at the paths the programs call.
install -m 0755 "$build/examples/zorv-config-resolve" "$build/examples/zorv-config-set" /usr/bin/
export ZORV_EXAMPLE_STORE=$tmp/store
mkdir -p "$ZORV_EXAMPLE_STORE"
for who in "$identity" "$docker_identity"; do
  printf '{"DEMO_GREETING":"hello","DEMO_LEVEL":"info"}\n' > "$ZORV_EXAMPLE_STORE/$who.json"
  say "configuration store for \"$who\": $(cat "$ZORV_EXAMPLE_STORE/$who.json")"
done

# The gate, activated the way its socket unit does it.
mkdir -p /run/zorv-config-gate /run/zorv-config
systemd-socket-activate -l /run/zorv-config/gate.sock -E ZORV_EXAMPLE_STORE="$ZORV_EXAMPLE_STORE" \
  "$build/zorv-config-gate" > /dev/null 2> "$tmp/gate.log" &
gate_pid=$!
for _ in $(seq 100); do [ -S /run/zorv-config/gate.sock ] && break; sleep 0.1; done
[ -S /run/zorv-config/gate.sock ] || die "systemd-socket-activate did not listen"
chmod 0666 /run/zorv-config/gate.sock   # the unit's SocketMode
say "gate socket /run/zorv-config/gate.sock (the gate starts on its first connection)"

# A busybox root file system for every container of the demo; the consumer is mounted in.
rootfs=$tmp/rootfs
mkdir -p "$rootfs"/{bin,proc,sys,dev,run/zorv-config,usr/local/bin}
cp /bin/busybox "$rootfs/bin/"
for applet in sh env grep sort sed cat sleep mv; do ln -s busybox "$rootfs/bin/$applet"; done

# ---- the main flow on a real engine: Podman -------------------------------------------------
# Podman writes `--annotation` into the bundle and runs the shim as the container's runtime, at
# create and at every exec; the gate asks Podman's API service (podman.socket's
# /run/podman/podman.sock) for the annotation and the container's main process.
if command -v podman >/dev/null && command -v conmon >/dev/null; then
  mkdir -p "$pm"/{root,runroot,tmp,volumes} "$tmp/podman-out" /run/podman
  # The shim registered as a runtime, as a host's containers.conf would. This machine may not
  # raise rlimits and has no container network; file locks keep the demo's state its own. The
  # example tools read their store from the environment, which conmon hands the runtime.
  cat > "$pm/containers.conf" <<EOF
[containers]
default_ulimits = []
netns = "none"
log_driver = "k8s-file"
[engine]
cgroup_manager = "cgroupfs"
events_logger = "file"
lock_type = "file"
conmon_env_vars = ["PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "ZORV_EXAMPLE_STORE=$ZORV_EXAMPLE_STORE"]
[engine.runtimes]
zorv = ["$shim"]
EOF
  printf '[storage]\ndriver = "vfs"\nrunroot = "%s"\ngraphroot = "%s"\n' "$pm/runroot" "$pm/root" > "$pm/storage.conf"
  # The service itself is the background job, so that its pid is the one stopped at the end.
  env CONTAINERS_CONF="$pm/containers.conf" CONTAINERS_STORAGE_CONF="$pm/storage.conf" \
    podman --root "$pm/root" --runroot "$pm/runroot" --tmpdir "$pm/tmp" --volumepath "$pm/volumes" \
    system service --time 0 unix:///run/podman/podman.sock > "$tmp/podman.log" 2>&1 &
  pm_pid=$!
  for _ in $(seq 100); do [ -S /run/podman/podman.sock ] && break; sleep 0.1; done
  [ -S /run/podman/podman.sock ] || die "podman system service did not listen"
  tar -C "$rootfs" --numeric-owner --owner=0 --group=0 -cf - . |
    podman_ import -q -c 'ENV PATH=/usr/local/bin:/bin' -c 'ENV DEMO_LEVEL=from-image' - localhost/zorv-demo/busybox:1 > /dev/null ||
    die "podman import failed"
  say "Podman's API service on /run/podman/podman.sock; the shim registered as runtime \"zorv\""

  step "podman run -d --runtime zorv --annotation se.zorv.config-id=$identity -v /run/zorv-config:/run/zorv-config:ro … IMAGE sh -c '…; exec zorv-consumer watch'"
  podman_ run -d --runtime zorv --cgroup-parent "$pm_parent" --annotation "se.zorv.config-id=$identity" \
    -v /run/zorv-config:/run/zorv-config:ro -v "$build/examples/zorv-consumer:/usr/local/bin/zorv-consumer:ro" \
    -v "$tmp/podman-out:/demo" localhost/zorv-demo/busybox:1 \
    sh -c "exec > /demo/main.log 2>&1; env | grep ^DEMO_ | sort | sed 's/^/main process: /'; exec zorv-consumer watch" \
    > "$tmp/podman-run.out" 2>&1 || die "podman run failed: $(cat "$tmp/podman-run.out")"
  pm_id=$(tail -1 "$tmp/podman-run.out")
  pm_main=$tmp/podman-out/main.log
  wait_for '{"reply":"get"' "$pm_main"
  show < "$pm_main"
  expect 'main process: DEMO_GREETING=hello' "$pm_main" "the injected variables in the main process"
  expect 'main process: DEMO_LEVEL=info' "$pm_main" "the resolved value over the image's DEMO_LEVEL=from-image"
  expect '"fields":{"DEMO_GREETING":"hello","DEMO_LEVEL":"info"}' "$pm_main" "the watcher's first get to be answered through Podman's API"

  step "podman exec --user 65534 ${pm_id:0:12} env   (Podman's exec process carries only the image's env)"
  podman_ exec --user 65534 "$pm_id" env > "$tmp/podman-exec.out" 2>&1 || die "podman exec failed: $(cat "$tmp/podman-exec.out")"
  grep '^DEMO_' "$tmp/podman-exec.out" | sort | show
  expect 'DEMO_GREETING=hello' "$tmp/podman-exec.out" "the injected variables replayed into the exec"
  expect 'DEMO_LEVEL=info' "$tmp/podman-exec.out" "the injected variables replayed into the exec"

  step "podman exec --user 65534 ${pm_id:0:12} zorv-consumer get '[\"DEMO_GREETING\"]'"
  podman_ exec --user 65534 "$pm_id" zorv-consumer get '["DEMO_GREETING"]' > "$tmp/podman-get.out" 2>&1 ||
    die "get failed: $(cat "$tmp/podman-get.out")"
  show < "$tmp/podman-get.out"
  expect '{"reply":"get","id":"1","fields":{"DEMO_GREETING":"hello"}}' "$tmp/podman-get.out" "the get reply"

  step "podman exec --user 65534 ${pm_id:0:12} zorv-consumer set '{\"DEMO_GREETING\":\"hej\"}'"
  podman_ exec --user 65534 "$pm_id" zorv-consumer set '{"DEMO_GREETING":"hej"}' > "$tmp/podman-set.out" 2>&1 ||
    die "set failed: $(cat "$tmp/podman-set.out")"
  show < "$tmp/podman-set.out"
  expect '{"reply":"set","id":"1"}' "$tmp/podman-set.out" "the set reply"
  say "  the set tool told the internal leg; the live consumer (the main process) received:"
  wait_for '"fields":{"DEMO_GREETING":"hej"}' "$pm_main"
  grep -F '"fields":{"DEMO_GREETING":"hej"}' "$pm_main" | show

  step "(on the host, as root) echo '{\"DEMO_LEVEL\":\"debug\"}' | zorv-config-set --identity $identity --stdin-json --schema-dir $schema"
  echo '{"DEMO_LEVEL":"debug"}' | /usr/bin/zorv-config-set --identity "$identity" --stdin-json --schema-dir "$schema" \
    > "$tmp/podman-hostset.out" 2>&1 || die "host set failed: $(cat "$tmp/podman-hostset.out")"
  say "  the gate's answer on the internal leg:"; show < "$tmp/podman-hostset.out"
  expect '{"written":1}' "$tmp/podman-hostset.out" "one live consumer to take the pushed line"
  wait_for '"fields":{"DEMO_LEVEL":"debug"}' "$pm_main"
  say "  the live consumer received:"; grep -F '"fields":{"DEMO_LEVEL":"debug"}' "$pm_main" | show
  stop_podman
  say "  the container, conmon and Podman's service stopped and removed"
else
  step "(Podman is not installed: the main flow on a real engine is skipped; scripts/setup.sh installs it)"
fi

# ---- the Docker example, beside a Docker Engine stand-in ------------------------------------
# Docker Engine 24 and later carries annotations; Debian's 20.10 does not, so a stand-in answers
# the gate's inspect call on /var/run/docker.sock, and runc runs the container through the shim
# as the engine would.
mkdir -p "$tmp/engine"
printf '{"Id":"%s","HostConfig":{"Annotations":{"se.zorv.config-id":"%s"}}}\n' "$id" "$docker_identity" > "$tmp/engine/$id.json"
"$build/examples/zorv-demo-engine" /var/run/docker.sock "$tmp/engine" > "$tmp/engine.ready" 2> "$tmp/engine.log" &
engine_pid=$!
wait_for ready "$tmp/engine.ready"
say "a Docker Engine stand-in on /var/run/docker.sock; container $short, identity \"$docker_identity\""

# A busybox bundle: the gate socket's directory and the static consumer are mounted in; the
# cgroup path carries the engine's /docker/<id> form, below a parent of the demo's own.
bundle=$tmp/bundle
mkdir -p "$bundle"
cp -a "$rootfs" "$bundle/rootfs"
cat > "$bundle/config.json" <<EOF
{
  "ociVersion": "1.0.2",
  "process": {
    "terminal": false,
    "user": {"uid": 0, "gid": 0},
    "args": ["sh", "-c", "env | grep ^DEMO_ | sort | sed 's/^/main process: /'; exec zorv-consumer watch"],
    "env": ["PATH=/usr/local/bin:/bin", "DEMO_LEVEL=from-image"],
    "cwd": "/",
    "capabilities": {"bounding": ["CAP_KILL"], "effective": ["CAP_KILL"], "permitted": ["CAP_KILL"]},
    "noNewPrivileges": true
  },
  "root": {"path": "rootfs", "readonly": true},
  "hostname": "zorv-demo",
  "mounts": [
    {"destination": "/proc", "type": "proc", "source": "proc"},
    {"destination": "/dev", "type": "tmpfs", "source": "tmpfs", "options": ["nosuid", "mode=755", "size=1m"]},
    {"destination": "/sys", "type": "sysfs", "source": "sysfs", "options": ["nosuid", "noexec", "nodev", "ro"]},
    {"destination": "/run/zorv-config", "type": "bind", "source": "/run/zorv-config", "options": ["bind", "ro"]},
    {"destination": "/usr/local/bin/zorv-consumer", "type": "bind", "source": "$build/examples/zorv-consumer", "options": ["bind", "ro"]}
  ],
  "annotations": {"se.zorv.config-id": "$docker_identity"},
  "linux": {
    "cgroupsPath": "$cgroup_tag/docker/$id",
    "namespaces": [{"type": "pid"}, {"type": "network"}, {"type": "ipc"}, {"type": "uts"}, {"type": "mount"}],
    "maskedPaths": ["/proc/kcore", "/sys/firmware"],
    "readonlyPaths": ["/proc/sys", "/proc/sysrq-trigger"]
  }
}
EOF

# exec_spec NAME UID ARGS_JSON: an exec process spec as the engine writes it.
exec_spec() {
  printf '{"args":%s,"cwd":"/","env":["PATH=/usr/local/bin:/bin"],"user":{"uid":%s,"gid":%s},"terminal":false}\n' \
    "$3" "$2" "$2" > "$tmp/$1.json"
}

step "zorv-oci-shim create --bundle BUNDLE $short…   (config.json carries se.zorv.config-id=$docker_identity)"
"$shim" --root "$runtime_root" create --bundle "$bundle" "$id" > "$tmp/main.log" 2>&1 < /dev/null ||
  die "create failed: $(cat "$tmp/main.log")"
created=1
# Once created, the engine reports the container's main process: the gate admits only the
# processes that share its container cgroup.
main_pid=$(/usr/bin/runc --root "$runtime_root" state "$id" | grep -o '"pid": *[0-9]*' | grep -o '[0-9]*$')
[ -n "$main_pid" ] || die "runc state names no pid for the container"
printf '{"Id":"%s","State":{"Running":true,"Pid":%s},"HostConfig":{"Annotations":{"se.zorv.config-id":"%s"}}}\n' \
  "$id" "$main_pid" "$docker_identity" > "$tmp/engine/$id.json"
grep -o '"se.zorv.injected-keys":"[^"]*"' "$bundle/config.json" > "$tmp/create.out" || true
grep -o '"DEMO_[A-Z_]*=[^"]*"' "$bundle/config.json" >> "$tmp/create.out" || true
say "  the shim rewrote config.json (the image had DEMO_LEVEL=from-image):"; show < "$tmp/create.out"
expect '"se.zorv.injected-keys":"DEMO_GREETING,DEMO_LEVEL"' "$tmp/create.out" "the injected keys recorded in the bundle"
expect '"DEMO_LEVEL=info"' "$tmp/create.out" "the resolved value to replace the image's DEMO_LEVEL"

step "zorv-oci-shim start $short…   (its main process prints its env, then runs: zorv-consumer watch)"
"$shim" --root "$runtime_root" start "$id" || die "start failed"
wait_for '{"reply":"get"' "$tmp/main.log"
show < "$tmp/main.log"
expect 'main process: DEMO_GREETING=hello' "$tmp/main.log"
expect '"fields":{"DEMO_GREETING":"hello","DEMO_LEVEL":"info"}' "$tmp/main.log" "the watcher's first get to be answered"

step "zorv-oci-shim exec --process SPEC $short…   (SPEC runs: env, as uid 65534)"
exec_spec exec-env 65534 '["env"]'
"$shim" --root "$runtime_root" exec --process "$tmp/exec-env.json" "$id" > "$tmp/exec.out" 2>&1 || die "exec failed: $(cat "$tmp/exec.out")"
grep '^DEMO_' "$tmp/exec.out" | sort | show
expect 'DEMO_GREETING=hello' "$tmp/exec.out" "the injected variables replayed into the exec"
expect 'DEMO_LEVEL=info' "$tmp/exec.out" "the injected variables replayed into the exec"

step "(in the container, uid 65534) zorv-consumer get '[\"DEMO_GREETING\"]'"
exec_spec exec-get 65534 '["zorv-consumer","get","[\"DEMO_GREETING\"]"]'
"$shim" --root "$runtime_root" exec --process "$tmp/exec-get.json" "$id" > "$tmp/get.out" 2>&1 || die "get failed: $(cat "$tmp/get.out")"
show < "$tmp/get.out"
expect '{"reply":"get","id":"1","fields":{"DEMO_GREETING":"hello"}}' "$tmp/get.out" "the get reply"

step "(in the container, uid 65534) zorv-consumer set '{\"DEMO_GREETING\":\"hej\"}'"
exec_spec exec-set 65534 '["zorv-consumer","set","{\"DEMO_GREETING\":\"hej\"}"]'
"$shim" --root "$runtime_root" exec --process "$tmp/exec-set.json" "$id" > "$tmp/set.out" 2>&1 || die "set failed: $(cat "$tmp/set.out")"
show < "$tmp/set.out"
expect '{"reply":"set","id":"1"}' "$tmp/set.out" "the set reply"
say "  the set tool told the internal leg; the live consumer (the main process) received:"
wait_for '{"request":"set","fields":{"DEMO_GREETING":"hej"},"id":"push-' "$tmp/main.log"
grep -F '"fields":{"DEMO_GREETING":"hej"}' "$tmp/main.log" | show

step "(on the host, as root) echo '{\"DEMO_LEVEL\":\"debug\"}' | zorv-config-set --identity $docker_identity --stdin-json --schema-dir $schema"
echo '{"DEMO_LEVEL":"debug"}' | /usr/bin/zorv-config-set --identity "$docker_identity" --stdin-json --schema-dir "$schema" \
  > "$tmp/hostset.out" 2>&1 || die "host set failed: $(cat "$tmp/hostset.out")"
say "  the gate's answer on the internal leg:"; show < "$tmp/hostset.out"
expect '{"written":1}' "$tmp/hostset.out" "one live consumer to take the pushed line"
wait_for '"fields":{"DEMO_LEVEL":"debug"}' "$tmp/main.log"
say "  the live consumer received:"; grep -F '"fields":{"DEMO_LEVEL":"debug"}' "$tmp/main.log" | show

step "(on the host) zorv-consumer get   (a host process is no container: the gate serves it nothing)"
set +e; "$build/examples/zorv-consumer" get > "$tmp/host.out" 2>&1; status=$?; set -e
show < "$tmp/host.out"
[ "$status" = 4 ] || die "a host process was not turned away (zorv-consumer exit status $status)"
wait_for 'is not a container process' "$tmp/gate.log"

# ---- the same shim under containerd ---------------------------------------------------------
# containerd writes the annotation into the bundle itself (`ctr run --annotation`) and calls the
# shim in runc's place (`--runc-binary`, the task shim's BinaryName). The gate serves
# containerd's Kubernetes pods (the CRI plugin's, in namespace k8s.io); a container ctr runs by
# itself is no pod, and the gate does not attest it.
if command -v containerd >/dev/null && command -v ctr >/dev/null && [ -x /usr/bin/containerd-shim-runc-v2 ]; then
  # Every path containerd would take is under $ctd; the opt plugin's default is /opt/containerd.
  mkdir -p "$ctd"/{root,state,tmp,opt,image/blobs/sha256}
  printf '%s\n' 'version = 2' "root = \"$ctd/root\"" "state = \"$ctd/state\"" \
    'disabled_plugins = ["io.containerd.grpc.v1.cri"]' \
    '[grpc]' "  address = \"$ctd/containerd.sock\"" '[ttrpc]' "  address = \"$ctd/containerd.sock.ttrpc\"" \
    '[debug]' "  address = \"$ctd/debug.sock\"" '[metrics]' '  address = ""' \
    '[plugins."io.containerd.internal.v1.opt"]' "  path = \"$ctd/opt\"" > "$ctd/config.toml"
  TMPDIR=$ctd/tmp containerd --config "$ctd/config.toml" > "$tmp/containerd.log" 2>&1 &
  ctd_pid=$!
  for _ in $(seq 100); do ctr -a "$ctd/containerd.sock" version >/dev/null 2>&1 && break; sleep 0.1; done
  ctr -a "$ctd/containerd.sock" version >/dev/null 2>&1 || die "containerd did not start: $(tail -1 "$tmp/containerd.log")"

  # An OCI image of the demo's busybox rootfs, imported offline.
  blob() {
    local h; h=$(sha256sum "$1" | cut -d' ' -f1)
    mv "$1" "$ctd/image/blobs/sha256/$h"; echo "sha256:$h $(stat -c %s "$ctd/image/blobs/sha256/$h")"
  }
  tar -C "$rootfs" --numeric-owner --owner=0 --group=0 -cf "$ctd/layer" .
  read -r layer layer_size < <(blob "$ctd/layer")
  printf '{"architecture":"amd64","os":"linux","config":{"Env":["PATH=/usr/local/bin:/bin","DEMO_LEVEL=from-image"]},"rootfs":{"type":"layers","diff_ids":["%s"]}}' \
    "$layer" > "$ctd/config"
  read -r config config_size < <(blob "$ctd/config")
  printf '{"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"%s","size":%s},"layers":[{"mediaType":"application/vnd.oci.image.layer.v1.tar","digest":"%s","size":%s}]}' \
    "$config" "$config_size" "$layer" "$layer_size" > "$ctd/manifest"
  read -r manifest manifest_size < <(blob "$ctd/manifest")
  printf '{"schemaVersion":2,"manifests":[{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":"%s","size":%s,"annotations":{"io.containerd.image.name":"docker.io/zorv-demo/busybox:1"}}]}' \
    "$manifest" "$manifest_size" > "$ctd/image/index.json"
  echo '{"imageLayoutVersion":"1.0.0"}' > "$ctd/image/oci-layout"
  tar -C "$ctd/image" -cf "$ctd/image.tar" .
  ctr_ image import "$ctd/image.tar" > /dev/null || die "ctr image import failed"

  step "ctr run -d --runc-binary zorv-oci-shim --annotation se.zorv.config-id=$docker_identity IMAGE $ctd_id …"
  ctr_ run -d --runc-binary "$shim" --annotation "se.zorv.config-id=$docker_identity" \
    --mount "type=bind,src=$tmp,dst=/demo,options=rbind:rw" \
    --mount "type=bind,src=/run/zorv-config,dst=/run/zorv-config,options=rbind:ro" \
    --mount "type=bind,src=$build/examples/zorv-consumer,dst=/usr/local/bin/zorv-consumer,options=rbind:ro" \
    docker.io/zorv-demo/busybox:1 "$ctd_id" \
    sh -c "env | grep ^DEMO_ | sort | sed 's/^/main process: /' > /demo/ctr-main.tmp && mv /demo/ctr-main.tmp /demo/ctr-main.log; exec sleep 300" \
    > "$tmp/ctr-run.out" 2>&1 || die "ctr run failed: $(cat "$tmp/ctr-run.out")"
  wait_for 'main process: DEMO_' "$tmp/ctr-main.log"
  show < "$tmp/ctr-main.log"
  expect 'main process: DEMO_LEVEL=debug' "$tmp/ctr-main.log" "the stored value over the image's DEMO_LEVEL=from-image"
  grep -o '"se.zorv.injected-keys":"[^"]*"' "$ctd/state/io.containerd.runtime.v2.task/$ctd_ns/$ctd_id/config.json" > "$tmp/ctr-create.out" || true
  say "  the bundle containerd wrote, as the shim left it:"; show < "$tmp/ctr-create.out"
  expect '"se.zorv.injected-keys":"DEMO_GREETING,DEMO_LEVEL"' "$tmp/ctr-create.out" "the injected keys recorded in containerd's bundle"

  step "ctr task exec --exec-id demo-env $ctd_id env   (ctr's exec process carries only the image's env)"
  ctr_ task exec --exec-id demo-env "$ctd_id" env > "$tmp/ctr-exec.out" 2>&1 || die "ctr task exec failed: $(cat "$tmp/ctr-exec.out")"
  grep '^DEMO_' "$tmp/ctr-exec.out" | sort | show
  expect 'DEMO_GREETING=hej' "$tmp/ctr-exec.out" "the injected variables replayed into ctr's exec"
  expect 'DEMO_LEVEL=debug' "$tmp/ctr-exec.out" "the injected variables replayed into ctr's exec"

  step "ctr task exec --exec-id demo-get $ctd_id zorv-consumer get   (no pod: the gate refuses it)"
  set +e; ctr_ task exec --exec-id demo-get "$ctd_id" zorv-consumer get > "$tmp/ctr-get.out" 2>&1; status=$?; set -e
  show < "$tmp/ctr-get.out"
  [ "$status" != 0 ] || die "the gate served a container it cannot attest"
  for _ in $(seq 100); do [ "$(grep -c 'is not a container process' "$tmp/gate.log")" -ge 2 ] && break; sleep 0.1; done
  [ "$(grep -c 'is not a container process' "$tmp/gate.log")" -ge 2 ] || die "the gate never logged the containerd peer"
  stop_containerd
  say "  containerd, its task and its container stopped and removed"
else
  step "(containerd is not installed: the containerd leg is skipped)"
fi

step "the gate's log"
if grep -q '^zorv-config-gate: ' "$tmp/gate.log"; then grep '^zorv-config-gate: ' "$tmp/gate.log" | show
else say "    (empty: nothing went wrong)"; fi
say "  the Docker Engine stand-in's log:"; show < "$tmp/engine.log"

cleanup
trap - EXIT
printf '\ndemo passed; containers, gate and engines stopped, cgroups removed\n'
