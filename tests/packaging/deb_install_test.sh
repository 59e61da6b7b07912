#!/usr/bin/env bash
# The Debian package passes lintian without an error, and installed with dpkg into a throw-away
# root it puts every file where the README says, with the modes a host expects; the programs
# and manual pages it installs work from there.
# usage: deb_install_test.sh BUILD_DIR
set -euo pipefail
build=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
out=$(mktemp -d); trap 'rm -rf "$out"' EXIT
(cd "$out" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >/dev/null) || fail "cpack -G DEB failed"
deb=$(ls "$out"/zorv_*.deb) || fail "no package written"

# lintian refuses to judge as root only with a warning; errors fail the test, the rest is shown.
report=$(lintian --fail-on error "$deb" 2>&1 | grep -v '^running with root privileges' || true)
lintian --fail-on error "$deb" >/dev/null 2>&1 || fail "lintian reports errors:
$report"
[ -z "$report" ] || echo "lintian: $report"

# dpkg with its own database under the root: the host's packages and files stay out of it.
# The maintainer scripts run outside the root with DPKG_ROOT pointing at it (Debian's systemd
# helpers honour it), in a mount namespace whose /run has no systemd, so no host service is
# asked anything (with SYSTEMD=1 that /run holds the directory systemd makes when it is PID 1,
# and nothing else). The dependencies are the host's, not the root's.
root=$out/root
mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info"
: > "$root/var/lib/dpkg/status"
rootdpkg() {
  unshare --mount --propagation private -- sh -c \
    'mount -n -t tmpfs zorv-run /run && if [ "${SYSTEMD:-}" = 1 ]; then mkdir -p /run/systemd/system; fi && exec "$@"' \
    rootdpkg dpkg --root="$root" --force-script-chrootless --force-depends "$@"
}
# The lines the maintainer scripts printed (dpkg's own lines are not theirs).
said() { grep '^zorv: ' "$out/dpkg.log" || true; }
rootdpkg --install "$deb" >"$out/dpkg.log" 2>&1 || fail "dpkg --install failed: $(cat "$out/dpkg.log")"
# Without systemd nothing will listen: the postinst says so, once, and where to read how to start the gate.
[ "$(said)" = 'zorv: systemd is not running, so nothing listens on /run/zorv-config/gate.sock; to start the gate without it, see "Without systemd" in /usr/share/doc/zorv/README.md' ] ||
  fail "the postinst without systemd said: $(said)"
installed=$(dpkg --root="$root" -s zorv)
grep -qx 'Status: install ok installed' <<<"$installed" || fail "dpkg does not list zorv as installed"
# The postinst enabled the socket the way systemctl enable would.
[ "$(readlink "$root/etc/systemd/system/sockets.target.wants/zorv-config-gate.socket")" = \
  /usr/lib/systemd/system/zorv-config-gate.socket ] || fail "the socket unit was not enabled: $(find "$root/etc" 2>&1)"

# FILE MODE: each file the README names, owned by root.
while read -r f mode; do
  [ -f "$root$f" ] || fail "$f not installed"
  got=$(stat -c '%a %U:%G' "$root$f")
  [ "$got" = "$mode root:root" ] || fail "$f is $got, want $mode root:root"
done <<'FILES'
/usr/bin/zorv-oci-shim 755
/usr/sbin/zorv-config-gate 755
/usr/lib/systemd/system/zorv-config-gate.socket 644
/usr/lib/systemd/system/zorv-config-gate.service 644
/usr/share/doc/zorv/README.md 644
/usr/share/doc/zorv/copyright 644
/usr/share/doc/zorv/changelog.gz 644
/usr/share/doc/zorv/examples/daemon.json 644
/usr/share/man/man8/zorv-config-gate.8.gz 644
/usr/share/man/man8/zorv-oci-shim.8.gz 644
FILES
# dpkg's own list of the package agrees with what landed.
listed=$(dpkg --root="$root" -L zorv)
grep -qx /usr/share/man/man8/zorv-oci-shim.8.gz <<<"$listed" || fail "dpkg -L does not list the manual page"
# Nothing at the paths of the host's own configuration tools, nothing outside /usr.
[ ! -e "$root/usr/bin/zorv-config-resolve" ] && [ ! -e "$root/usr/bin/zorv-config-set" ] ||
  fail "the package installs a configuration tool"
stray=$(cd "$root" && find . ! -type d ! -path './usr/*' ! -path './var/lib/dpkg/*' ! -path './etc/systemd/system/*' \
  ! -path './var/lib/systemd/deb-systemd-helper-enabled/*')
[ -z "$stray" ] || fail "files outside /usr besides the socket's enablement: $stray"

# The installed programs run: the shim refuses `run` before it looks for runc, the gate refuses
# to start without socket activation.
set +e
msg=$("$root/usr/bin/zorv-oci-shim" run x 2>&1 </dev/null); status=$?
set -e
[ "$status" = 1 ] || fail "installed shim: exit status $status for run"
[ "$msg" = 'zorv-oci-shim: `runc run` is not supported by the ZORV runtime; use create + start' ] ||
  fail "installed shim said: $msg"
set +e
msg=$(env -u LISTEN_PID -u LISTEN_FDS "$root/usr/sbin/zorv-config-gate" 2>&1 </dev/null); status=$?
set -e
[ "$status" = 1 ] || fail "installed gate: exit status $status without activation"
[ "$msg" = 'zorv-config-gate: no listening socket (run via zorv-config-gate.socket): LISTEN_PID="" is not this process' ] ||
  fail "installed gate said: $msg"

# The manual pages render without a single warning from groff.
for page in zorv-config-gate zorv-oci-shim; do
  text=$(MANWIDTH=80 man --warnings -l "$root/usr/share/man/man8/$page.8.gz" 2>"$out/warn") || fail "man $page failed"
  [ ! -s "$out/warn" ] || fail "man $page: $(cat "$out/warn")"
  grep -q '^EXIT STATUS' <<<"$text" || fail "man $page has no EXIT STATUS section"
done
# Purging takes away every file and the enablement, leaving only dpkg's own records and the
# engines' configuration, which is the administrator's: the postrm names each file there that
# still names the shim, at remove and again at purge, and leaves every one as it was.
mkdir -p "$root/etc/docker" "$root/etc/containerd" "$root/etc/containers/containers.conf.d"
cp "$root/usr/share/doc/zorv/examples/daemon.json" "$root/etc/docker/daemon.json"
printf 'version = 2\n' > "$root/etc/containerd/config.toml"
printf '[engine.runtimes]\nzorv = ["/usr/bin/zorv-oci-shim"]\n' > "$root/etc/containers/containers.conf.d/zorv.conf"
engines=$(cd "$root/etc" && find docker containerd containers -type f -exec md5sum {} +)
rootdpkg --purge zorv >"$out/dpkg.log" 2>&1 || fail "dpkg --purge failed: $(cat "$out/dpkg.log")"
line='zorv: /usr/bin/zorv-oci-shim is gone but still named in /etc/docker/daemon.json /etc/containers/containers.conf.d/zorv.conf: remove its runtime entry there and restart the engine'
[ "$(said)" = "$line"$'\n'"$line" ] || fail "the postrm with engine entries left said: $(said)"
[ "$(cd "$root/etc" && find docker containerd containers -type f -exec md5sum {} +)" = "$engines" ] ||
  fail "the purge changed the engines' configuration"
rm -r "$root/etc/docker" "$root/etc/containerd" "$root/etc/containers"
left=$(cd "$root" && find . ! -type d ! -path './var/lib/dpkg/*')
[ -z "$left" ] || fail "left after purge: $left"
# With systemd running, and no engine entry left, the scripts have nothing to say.
SYSTEMD=1 rootdpkg --install "$deb" >"$out/dpkg.log" 2>&1 || fail "dpkg --install with systemd failed: $(cat "$out/dpkg.log")"
[ -z "$(said)" ] || fail "the postinst with systemd running said: $(said)"
SYSTEMD=1 rootdpkg --purge zorv >"$out/dpkg.log" 2>&1 || fail "dpkg --purge failed: $(cat "$out/dpkg.log")"
[ -z "$(said)" ] || fail "the postrm with no engine entry said: $(said)"
echo "deb install: all checks passed"
