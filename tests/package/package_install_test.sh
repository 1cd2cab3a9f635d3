#!/usr/bin/env bash
# The Debian packages installed for real on this machine, as a site installs them, and
# removed again: lintian finds no error in them; the files stand where the README says,
# with their owners, modes and the service's capability; an operator who is not root
# (a user made for the test, in the operators' group and in dialout) runs the installed
# service on a private X server against an embedded database made by
# "subsidy-setup create-database --sample" and a simulated terminal line; a card is
# served and its record saved; the event log and the settings file stand in the files
# folder. No operator can change the program folder, and a site of the earlier layout
# (the program folder the operators' group's, their files beside the executable) is
# taken over on upgrade: an operator's link in place of the executable leaves the file
# it leads to as it was, and the operators' files move to the files folder. The man pages, the README, the user unit and the udev
# rule are installed; the autostart entry starts the service as the operator's systemd
# user unit, and after a SIGKILL of it a new service serves the terminals, each card
# paid and saved once. Then the packages are purged.
#
#   tests/package/package_install_test.sh PACKAGE_DIR VERSION
#
# A screenshot of the running service goes to $CORVANE_SCREENSHOT_DIR when it is set.
# Needs root (it installs packages, adds a user and a group): exit code 77 (skipped)
# without it, and also where the service is installed already by someone else, so that
# a site's installation is never touched. Whatever it made is undone on every exit,
# also when it fails half-way. Runs of it on one machine take turns (a lock file).
set -euo pipefail

PACKAGES=$(realpath "${1:?package folder}")
VERSION=${2:?package version}
SHOTS=${CORVANE_SCREENSHOT_DIR:-}
GROUP=corvane
PROGRAM=/opt/subsidy
FILES_DIR=/var/opt/subsidy
STORE_DIR=/etc/corvane
DATA_DIR=/var/lib/corvane
OPERATOR=subsidy-test-op
TITLE=补助通讯服务
# What this test leaves behind when it is killed: the next run may take it away.
MARKER=/var/lib/subsidy-package-test.marker
EVENT=package_test_$$

say() { echo "package test: $*"; }
fail() {
    echo "package test: FAILED: $*" >&2
    exit 1
}

if [ "$(id -u)" -ne 0 ]; then
    say "skipped: needs root to install packages and add users"
    exit 77
fi
shopt -s nullglob
service_deb=("$PACKAGES"/subsidy-service_"$VERSION"_*.deb)
termsim_deb=("$PACKAGES"/subsidy-termsim_"$VERSION"_*.deb)
shopt -u nullglob
[ ${#service_deb[@]} -eq 1 ] || fail "no subsidy-service package $VERSION in $PACKAGES"
[ ${#termsim_deb[@]} -eq 1 ] || fail "no subsidy-termsim package $VERSION in $PACKAGES"

exec 9>/var/lock/subsidy-package-test.lock
flock -w 900 9 || fail "another package test holds the lock for too long"

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'ok installed'; }
if [ ! -e "$MARKER" ]; then
    for thing in "$PROGRAM" "$FILES_DIR" "$STORE_DIR" "$DATA_DIR"; do
        if [ -e "$thing" ]; then
            say "skipped: $thing exists; a site's installation is not touched"
            exit 77
        fi
    done
    if installed subsidy-service || installed subsidy-termsim || getent group "$GROUP" >/dev/null ||
        getent passwd "$OPERATOR" >/dev/null; then
        say "skipped: the service, its group or the test's operator exists already"
        exit 77
    fi
fi

WORK=$(mktemp -d /tmp/subsidy-package-XXXXXX)
chmod 755 "$WORK"
PIDS=()
SERVICE_PID=""
display=""
MANAGER_PID=""
MANAGER_UNIT=""
CGROUPS=()
cleanup() {
    local rc=$?
    trap - EXIT
    set +e
    if [ -n "$SERVICE_PID" ]; then
        kill "$SERVICE_PID" 2>/dev/null
        for _ in $(seq 50); do kill -0 "$SERVICE_PID" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$SERVICE_PID" 2>/dev/null
    fi
    # The operator's user manager stops its units as it ends.
    [ -n "$MANAGER_UNIT" ] && systemctl stop "$MANAGER_UNIT"
    if [ -n "$MANAGER_PID" ]; then
        kill "$MANAGER_PID" 2>/dev/null
        for _ in $(seq 100); do kill -0 "$MANAGER_PID" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$MANAGER_PID" 2>/dev/null
        wait "$MANAGER_PID" 2>/dev/null
    fi
    exec 8>&-
    for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do kill "${PIDS[i]}" 2>/dev/null; done
    for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null; done
    if [ -e "$MARKER" ]; then
        local left=0
        if getent passwd "$OPERATOR" >/dev/null; then
            # Only what this test started runs as its own operator.
            for pid in $(ps -o pid= -u "$OPERATOR"); do kill -9 "$pid" 2>/dev/null; done
            userdel -r "$OPERATOR" >/dev/null 2>&1 || left=1
        fi
        # What a killed X server of the operator's left behind.
        [ -n "$display" ] && rm -f "/tmp/.X${display#:}-lock" "/tmp/.X11-unix/X${display#:}"
        if installed subsidy-service || installed subsidy-termsim; then
            apt-get purge -y -qq -o DPkg::Lock::Timeout=300 subsidy-service subsidy-termsim \
                >/dev/null 2>&1 || dpkg --purge subsidy-service subsidy-termsim >/dev/null 2>&1 ||
                left=1
        fi
        if dpkg-statoverride --list "$FILES_DIR" >/dev/null 2>&1; then
            dpkg-statoverride --remove "$FILES_DIR" || left=1
        fi
        for cg in "${CGROUPS[@]}"; do
            [ -d "$cg" ] && { find "$cg" -depth -type d -exec rmdir {} + 2>/dev/null || left=1; }
        done
        if getent group "$GROUP" >/dev/null; then groupdel "$GROUP" || left=1; fi
        rm -rf "$PROGRAM" "$FILES_DIR" "$STORE_DIR" "$DATA_DIR" "/dev/shm/$EVENT"
        # Kept when something could not be undone, so that the next run finishes it.
        if [ $left -eq 0 ]; then
            rm -f "$MARKER"
        else
            echo "package test: could not undo everything; the next run goes on with it" >&2
        fi
    fi
    rm -rf "$WORK"
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
: >"$MARKER"

# --- the packages ---------------------------------------------------------------------
say "lintian ${service_deb[0]##*/} ${termsim_deb[0]##*/}"
lintian --fail-on error "${service_deb[0]}" "${termsim_deb[0]}" 2>&1 |
    grep -v 'running with root privileges' || true
lintian --fail-on error "${service_deb[0]}" "${termsim_deb[0]}" >/dev/null 2>&1 ||
    fail "lintian reports errors"

say "installing"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    -o DPkg::Lock::Timeout=300 "${service_deb[0]}" "${termsim_deb[0]}" >"$WORK/apt.log" 2>&1 ||
    { cat "$WORK/apt.log" >&2; fail "the packages did not install"; }

# owner:group mode of each installed path, as stat prints them.
expect_stat() {
    local path=$1 want=$2 got
    got=$(stat -c '%U:%G %a' "$path" 2>/dev/null) || fail "$path is missing"
    [ "$got" = "$want" ] || fail "$path is $got, not $want"
}
gid=$(getent group "$GROUP" | cut -d: -f3)
[ -n "$gid" ] || fail "no group $GROUP"
[ "$gid" -lt 1000 ] || fail "$GROUP is no system group (gid $gid)"
expect_layout() {
    expect_stat "$PROGRAM" "root:root 755"
    expect_stat "$PROGRAM/subsidy-service" "root:$GROUP 750"
    [ -f "$PROGRAM/subsidy-service" ] && [ ! -L "$PROGRAM/subsidy-service" ] ||
        fail "$PROGRAM/subsidy-service is no file"
    expect_stat "$FILES_DIR" "root:$GROUP 2770"
    expect_stat "$STORE_DIR" "root:$GROUP 2770"
    expect_stat "$DATA_DIR" "root:$GROUP 2770"
}
expect_layout
for tool in subsidy-setup subevent termsim; do expect_stat "/usr/bin/$tool" "root:root 755"; done
for file in /usr/share/corvane/sql/sqlite/schema.sql /usr/share/corvane/sql/sqlserver/schema.sql \
    /usr/share/applications/subsidy-service.desktop \
    /usr/share/corvane/autostart/subsidy-service.desktop \
    /usr/share/icons/hicolor/scalable/apps/subsidy-service.svg \
    /usr/share/doc/subsidy-service/copyright; do
    expect_stat "$file" "root:root 644"
done
grep -qx "Exec=$PROGRAM/subsidy-service" /usr/share/applications/subsidy-service.desktop ||
    fail "the menu entry does not start $PROGRAM/subsidy-service"
# A user who may not run the service gets neither a menu entry nor an autostart.
for entry in /usr/share/applications/subsidy-service.desktop \
    /usr/share/corvane/autostart/subsidy-service.desktop; do
    grep -qx "TryExec=$PROGRAM/subsidy-service" "$entry" || fail "$entry has no TryExec"
done
# What a Debian administrator reads: the man pages with their sections, the README, the
# SQL scripts' README of the installed files.
for page in subsidy-service subsidy-setup subevent; do
    text=$(zcat "/usr/share/man/man1/$page.1.gz") || fail "no man page $page(1)"
    for section in NAME FILES "EXIT STATUS" "SEE ALSO"; do
        grep -q "^\.SH \"\{0,1\}$section" <<<"$text" || fail "$page(1) has no $section"
    done
    man -l "/usr/share/man/man1/$page.1.gz" 2>&1 >/dev/null | grep . &&
        fail "$page(1) does not render cleanly"
done
# (grep reads to the end: with -q it would leave zcat writing into a closed pipe.)
zgrep "^\.SH SIGNALS" /usr/share/man/man1/subsidy-service.1.gz >/dev/null ||
    fail "subsidy-service(1) has no SIGNALS"
zgrep "^## Installing on a site" /usr/share/doc/subsidy-service/README.md.gz >/dev/null ||
    fail "the README is not in /usr/share/doc/subsidy-service"
grep -q /usr/share/corvane/sql/sqlserver/schema.sql /usr/share/corvane/sql/README.md ||
    fail "the SQL scripts' README does not name the installed scripts"
grep -qE "src/|tests/|sql/sqlserver/schema.sql" <(sed 's|/usr/share/corvane/sql/sqlserver/schema.sql||g' \
    /usr/share/corvane/sql/README.md) && fail "the SQL scripts' README speaks of source paths"
expect_stat /usr/lib/systemd/user/subsidy-service.service "root:root 644"
# systemd reads the unit without a complaint.
mkdir -m 700 "$WORK/verify-runtime"
verify=$(XDG_RUNTIME_DIR="$WORK/verify-runtime" systemd-analyze verify --user --man=no \
    /usr/lib/systemd/user/subsidy-service.service 2>&1) || fail "the user unit is refused: $verify"
[ -z "$verify" ] || fail "systemd finds fault with the user unit: $verify"
expect_stat /usr/lib/udev/rules.d/60-subsidy-serial.rules "root:root 644"
expect_stat "$PROGRAM/subsidy-service-session" "root:root 755"
grep -q 'ENV{ID_MM_DEVICE_IGNORE}="1"' /usr/lib/udev/rules.d/60-subsidy-serial.rules ||
    fail "the udev rule does not keep ModemManager off the lines"
# Where this machine's file system keeps no file capabilities, the package says so and
# goes on; so does this test, and then expects check to say so too.
probe="$PROGRAM/.capability-probe"
cp /bin/true "$probe"
if setcap cap_sys_time+ep "$probe" 2>/dev/null; then
    CAPS=1
    caps=$(getcap "$PROGRAM/subsidy-service")
    [[ "$caps" == *cap_sys_time=ep* ]] || fail "the service has no cap_sys_time+ep: '$caps'"
else
    CAPS=""
    say "note: the file system of $PROGRAM keeps no file capabilities"
fi
rm -f "$probe"

# --- the operator and the site ----------------------------------------------------------
useradd --create-home --shell /bin/bash --groups "$GROUP" "$OPERATOR"
as_operator() { setpriv --reuid "$OPERATOR" --regid "$OPERATOR" --init-groups -- "$@"; }
OP_HOME=$(getent passwd "$OPERATOR" | cut -d: -f6)

# The operator can neither put anything beside the executable nor move it away.
as_operator sh -c "echo x >$PROGRAM/planted" 2>/dev/null && fail "the operator can write $PROGRAM"
as_operator mv "$PROGRAM/subsidy-service" "$PROGRAM/moved" 2>/dev/null &&
    fail "the operator can move the executable"
as_operator ln -s /bin/sh "$PROGRAM/subsidy-service.new" 2>/dev/null &&
    fail "the operator can put a link in $PROGRAM"
as_operator sh -c "echo x >$FILES_DIR/probe && rm $FILES_DIR/probe" ||
    fail "the operator cannot write $FILES_DIR"

say "setting up the site with subsidy-setup"
subsidy-setup create-database "$DATA_DIR/corvane.db" --sample --use
subsidy-setup workstation DEMO-PC
expect_stat "$DATA_DIR/corvane.db" "root:$GROUP 660"
expect_stat "$STORE_DIR/registry.reg" "root:$GROUP 660"

# The simulated terminals stand behind a line that looks like a real serial port: root's,
# of group dialout, which only the operators' membership of dialout lets them open.
last_month=$(date -d "$(date +%Y-%m-15) -1 month" +%-m)
cat >"$WORK/termsim.script" <<EOF
sleep 1500
card 1 1001 --balance 2350 --count 12 --month $last_month
EOF
args=()
for n in 1 2 3 4 5 6 7 8; do args+=(--terminal "$n:$n"); done
# Its further commands come through a pipe that this test holds open (descriptor 8).
mkfifo "$WORK/termsim.in"
termsim "${args[@]}" --baud 19200 --keep --script "$WORK/termsim.script" \
    --ledger "$WORK/ledger.jsonl" <"$WORK/termsim.in" >"$WORK/termsim.out" 2>"$WORK/termsim.err" 9>&- &
PIDS+=($!)
exec 8>"$WORK/termsim.in"
device=""
for _ in $(seq 100); do
    device=$(head -n 1 "$WORK/termsim.out" 2>/dev/null || true)
    [ -n "$device" ] && break
    sleep 0.1
done
[ -n "$device" ] || fail "termsim did not start: $(cat "$WORK/termsim.err")"
chown root:dialout "$device"
chmod 660 "$device"
# termsim fills every reply's header and check bytes: the port checks them.
subsidy-setup port COM1 "$device" --check strict

# An upgrade from the earlier layout: its program folder was the operators' group's, with
# their event log and settings file beside the executable. An operator has moved the
# executable away and put a link to a file of root's in its place, which root's
# maintainer script once followed (chown, chmod).
reapply() {
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --reinstall -o DPkg::Lock::Timeout=300 \
        "${service_deb[0]}" >"$WORK/apt.log" 2>&1 ||
        { cat "$WORK/apt.log" >&2; fail "the package did not install again"; }
}
before=$(cat "$STORE_DIR/registry.reg" "$STORE_DIR/workstation.ini" | md5sum)
secret="$WORK/secret"
echo "root's own" >"$secret"
chmod 600 "$secret"
rmdir "$FILES_DIR"
chgrp "$GROUP" "$PROGRAM"
chmod 2775 "$PROGRAM"
old_entry="20260101080000000=an entry of the earlier layout"
as_operator sh -c "printf '[Error]\r\n%s\r\n' '$old_entry' >$PROGRAM/subsidy-service.log
    printf '[Delay Time]\r\nDelay WaitFor=120\r\n' >$PROGRAM/subsidy-service.ini
    chmod 660 $PROGRAM/subsidy-service.log $PROGRAM/subsidy-service.ini
    mv $PROGRAM/subsidy-service $PROGRAM/moved-away && ln -s $secret $PROGRAM/subsidy-service" ||
    fail "the earlier layout could not be set up"
# The maintainer script run again on its own (as a reconfiguration does) refuses the link.
postinst=/var/lib/dpkg/info/subsidy-service.postinst
"$postinst" configure >"$WORK/postinst.out" 2>&1 && fail "the maintainer script took the link"
grep -q "symbolic link" "$WORK/postinst.out" || fail "no word of the link: $(cat "$WORK/postinst.out")"
expect_stat "$secret" "root:root 600"
expect_stat "$PROGRAM" "root:root 755"
# The upgrade puts the executable back, with its group and capability, and moves the
# operators' files.
reapply
rm -f "$PROGRAM/moved-away"
expect_layout
expect_stat "$secret" "root:root 600"
[ "$(cat "$secret")" = "root's own" ] || fail "the upgrade changed root's file"
if [ -n "$CAPS" ]; then
    [[ "$(getcap "$PROGRAM/subsidy-service")" == *cap_sys_time=ep* ]] ||
        fail "the service lost cap_sys_time in the upgrade"
fi
for file in subsidy-service.log subsidy-service.ini; do
    [ -e "$PROGRAM/$file" ] && fail "$PROGRAM/$file is left in the program folder"
    expect_stat "$FILES_DIR/$file" "$OPERATOR:$GROUP 660"
done
grep -qF "$old_entry" "$FILES_DIR/subsidy-service.log" || fail "the event log lost its entries"
[ "$(cat "$STORE_DIR/registry.reg" "$STORE_DIR/workstation.ini" | md5sum)" = "$before" ] ||
    fail "the upgrade changed the site's settings"
# A site's dpkg-statoverride of a folder stands through an upgrade.
dpkg-statoverride --update --add root "$GROUP" 2775 "$FILES_DIR"
reapply
expect_stat "$FILES_DIR" "root:$GROUP 2775"
dpkg-statoverride --remove "$FILES_DIR"
chmod 2770 "$FILES_DIR"

# An operator who is not yet in dialout: check names the mend, for root about every
# operator, for the operator about this user.
subsidy-setup check >"$WORK/check.out" 2>&1 && fail "check as root passed with an operator outside dialout"
grep -F "[FAIL] COM1 $device: operators not in dialout" "$WORK/check.out" | grep -qw "$OPERATOR" ||
    { cat "$WORK/check.out" >&2; fail "check as root does not name $OPERATOR outside dialout"; }
as_operator subsidy-setup check >"$WORK/check.out" 2>&1 && fail "check passed for an operator outside dialout"
grep -F "[FAIL] COM1 $device: this user may not open it" "$WORK/check.out" |
    grep -qF "as root: usermod -aG dialout $OPERATOR" ||
    { cat "$WORK/check.out" >&2; fail "check does not tell $OPERATOR to join dialout"; }
usermod -aG dialout "$OPERATOR"

say "subsidy-setup check as $OPERATOR"
if as_operator subsidy-setup check >"$WORK/check.out" 2>&1; then
    [ -n "$CAPS" ] || fail "check passed although the service cannot have cap_sys_time"
else
    # Without file capabilities the clock may be its one complaint.
    if [ -n "$CAPS" ] || [ "$(grep -c '^\[FAIL\]' "$WORK/check.out")" != 1 ] ||
        ! grep -q '^\[FAIL\] clock:' "$WORK/check.out"; then
        cat "$WORK/check.out" >&2
        fail "check finds the site not ready for the operator"
    fi
fi
cat "$WORK/check.out"
grep -qF "[ok]   COM1 reply check: strict, and every reply passes it" "$WORK/check.out" ||
    fail "check does not find the terminals passing the strict reply check"

# --- the installed service, run by the operator ----------------------------------------
# A display number of its own, far from those that other tests pick, answering the
# operator before the service is started on it (and not resetting when that first
# client leaves, which would refuse the service for a moment).
display=""
for n in $(seq 400 460); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    setpriv --reuid "$OPERATOR" --regid "$OPERATOR" --init-groups -- \
        Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp -noreset >/dev/null 2>&1 9>&- &
    xvfb=$!
    for _ in $(seq 50); do
        kill -0 "$xvfb" 2>/dev/null || break
        as_operator xwininfo -root -display ":$n" >/dev/null 2>&1 && display=":$n" && break
        sleep 0.1
    done
    if [ -n "$display" ]; then
        PIDS+=("$xvfb")
        break
    fi
    kill "$xvfb" 2>/dev/null
    wait "$xvfb" 2>/dev/null || true
done
[ -n "$display" ] || fail "no X server could be started"

say "starting $PROGRAM/subsidy-service as $OPERATOR on $display"
runtime="$WORK/runtime"
mkdir -m 700 "$runtime"
chown "$OPERATOR:" "$runtime"
(cd "$OP_HOME" && exec setpriv --reuid "$OPERATOR" --regid "$OPERATOR" --init-groups -- \
    env -i HOME="$OP_HOME" USER="$OPERATOR" PATH=/usr/bin:/bin DISPLAY="$display" \
    QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$runtime" CORVANE_SUBEVENT_NAME="$EVENT" \
    "$PROGRAM/subsidy-service") >"$WORK/service.out" 2>&1 9>&- &
SERVICE_PID=$!

# The process runs as the operator and holds the right to set the clock.
sleep 0.5
kill -0 "$SERVICE_PID" 2>/dev/null || fail "the service ended at once: $(cat "$WORK/service.out")"
[ "$(stat -c %U "/proc/$SERVICE_PID")" = "$OPERATOR" ] || fail "the service does not run as $OPERATOR"
if [ -n "$CAPS" ]; then
    cap_eff=$(awk '/^CapEff:/ {print $2}' "/proc/$SERVICE_PID/status")
    (((0x$cap_eff >> 25) & 1)) || fail "the operator's service may not set the clock (CapEff $cap_eff)"
fi

# A top-level window with the service's caption (the tree lists each window's name in
# quotes, followed by its class).
window=""
for _ in $(seq 100); do
    window=$(DISPLAY=$display xwininfo -root -tree 2>/dev/null | grep -F "\"$TITLE\": (" || true)
    [ -n "$window" ] && break
    sleep 0.1
done
[ -n "$window" ] || fail "no window titled $TITLE: $(cat "$WORK/service.out")"

say "waiting for card 1001 to be paid and its record saved"
served=""
for _ in $(seq 300); do
    if grep -q '"event":"ack".*"card":1001' "$WORK/ledger.jsonl" 2>/dev/null; then
        served=1
        break
    fi
    sleep 0.1
done
if [ -n "$SHOTS" ]; then
    DISPLAY=$display import -window root "$SHOTS/package_installed_service.png" 2>/dev/null || true
fi
[ -n "$served" ] || fail "card 1001 was not served: $(cat "$WORK/ledger.jsonl" 2>/dev/null)"
grep -q '"event":"payment".*"card":1001.*"amount":10000' "$WORK/ledger.jsonl" ||
    fail "no payment of 100.00 to card 1001: $(cat "$WORK/ledger.jsonl")"
records=$(sqlite3 "$DATA_DIR/corvane.db" \
    "SELECT count(*) FROM spSubsidyRecord WHERE scCardID = 1001 AND srCost = 100")
[ "$records" = 1 ] || fail "card 1001's record is in the database $records times, not once"

say "closing the service"
kill "$SERVICE_PID"
for _ in $(seq 100); do kill -0 "$SERVICE_PID" 2>/dev/null || break; sleep 0.1; done
kill -0 "$SERVICE_PID" 2>/dev/null && fail "the service did not close on TERM"
wait "$SERVICE_PID" || fail "the service ended with $?: $(cat "$WORK/service.out")"
SERVICE_PID=""

# In the files folder, the operator's and the group's, so that the next operator can go
# on with them; what the earlier layout's files held is kept; nothing in the program
# folder but the executable.
for file in subsidy-service.log subsidy-service.ini; do
    [ -f "$FILES_DIR/$file" ] || fail "no $FILES_DIR/$file"
    [ "$(stat -c '%U:%G' "$FILES_DIR/$file")" = "$OPERATOR:$GROUP" ] ||
        fail "$FILES_DIR/$file is $(stat -c '%U:%G' "$FILES_DIR/$file")"
    (($(stat -c '%a' "$FILES_DIR/$file") & 060)) || fail "the operators' group may not use $file"
done
[ "$(ls -A "$PROGRAM" | tr '\n' ' ')" = "subsidy-service subsidy-service-session " ] ||
    fail "$PROGRAM holds $(ls -A "$PROGRAM")"
iconv -f GBK -t UTF-8 "$FILES_DIR/subsidy-service.ini" | grep -q '^Delay WaitFor=120' ||
    fail "the settings file lost its [Delay Time]: $(cat "$FILES_DIR/subsidy-service.ini")"
iconv -f GBK -t UTF-8 "$FILES_DIR/subsidy-service.ini" | grep -q '^Delay Write=' ||
    fail "the service did not write its settings file: $(cat "$FILES_DIR/subsidy-service.ini")"
grep -qF "$old_entry" "$FILES_DIR/subsidy-service.log" || fail "the event log lost its entries"

# --- the user unit: a crashed service is started again ------------------------------
# The operator's own systemd user manager, as a login starts it. Where this machine was
# not booted with systemd, the manager runs in a mount namespace of its own that shows
# it a booted system, and in a cgroup delegated to the operator: it then manages its
# units as on any desktop, and nothing else on this machine sees it.
say "the user unit: the autostart entry's start, a SIGKILL, a new service"
uid=$(id -u "$OPERATOR")
if [ -d /run/systemd/system ]; then
    in_manager() { "$@"; }
    systemctl start "user@$uid.service" || fail "no user manager for $OPERATOR"
    MANAGER_UNIT="user@$uid.service"
    user_runtime=/run/user/$uid
else
    user_runtime=$runtime
    if [ -f /sys/fs/cgroup/cgroup.controllers ]; then
        CGROUPS=(/sys/fs/cgroup/"$EVENT")
    else
        CGROUPS=(/sys/fs/cgroup/unified/"$EVENT" /sys/fs/cgroup/systemd/"$EVENT")
    fi
    for cg in "${CGROUPS[@]}"; do
        mkdir "$cg" && chown -R "$OPERATOR:" "$cg" || fail "cannot delegate $cg"
    done
    cat >"$WORK/manager.sh" <<SCRIPT
set -e
mount -t tmpfs -o mode=755 tmpfs /run/systemd
mkdir /run/systemd/system
for cg in ${CGROUPS[*]}; do echo \$\$ >"\$cg/cgroup.procs"; done
exec setpriv --reuid "$OPERATOR" --regid "$OPERATOR" --init-groups -- env -i HOME="$OP_HOME" \
    USER="$OPERATOR" PATH=/usr/bin:/bin XDG_RUNTIME_DIR="$user_runtime" \
    /usr/lib/systemd/systemd --user
SCRIPT
    unshare --mount --propagation private sh "$WORK/manager.sh" >"$WORK/manager.out" 2>&1 9>&- &
    MANAGER_PID=$!
    in_manager() { nsenter --target "$MANAGER_PID" --mount -- "$@"; }
fi
user_ctl() {
    in_manager setpriv --reuid "$OPERATOR" --regid "$OPERATOR" --init-groups -- \
        env XDG_RUNTIME_DIR="$user_runtime" systemctl --user "$@"
}
state=""
for _ in $(seq 100); do
    state=$(user_ctl is-system-running 2>/dev/null || true)
    [ "$state" = running ] || [ "$state" = degraded ] && break
    sleep 0.1
done
[ "$state" = running ] || [ "$state" = degraded ] ||
    fail "the user manager did not come up ($state): $(cat "$WORK/manager.out" 2>/dev/null)"
# What this test's own service needs besides the session's display.
user_ctl set-environment QT_QPA_PLATFORM=xcb CORVANE_SUBEVENT_NAME="$EVENT"

# What the autostart entry runs at login, in the operator's session.
autostart=/usr/share/corvane/autostart/subsidy-service.desktop
session_start=$(sed -n 's/^Exec=//p' "$autostart")
[ -x "$session_start" ] || fail "the autostart entry runs no program: $session_start"
grep -qx "TryExec=$PROGRAM/subsidy-service" "$autostart" || fail "the autostart entry has no TryExec"
in_manager setpriv --reuid "$OPERATOR" --regid "$OPERATOR" --init-groups -- \
    env -i HOME="$OP_HOME" USER="$OPERATOR" PATH=/usr/bin:/bin DISPLAY="$display" \
    XDG_RUNTIME_DIR="$user_runtime" "$session_start" ||
    fail "the autostart entry's program failed"

main_pid() { user_ctl show --property MainPID --value subsidy-service.service 2>/dev/null; }
wait_for_service() { # PID not to take: the one killed
    local pid=""
    for _ in $(seq 200); do
        pid=$(main_pid)
        if [ -n "$pid" ] && [ "$pid" != 0 ] && [ "$pid" != "$1" ] &&
            DISPLAY=$display xwininfo -root -tree 2>/dev/null | grep -F "\"$TITLE\": (" >/dev/null; then
            echo "$pid"
            return 0
        fi
        sleep 0.1
    done
    return 1
}
ledger_count() { grep -c "\"event\":\"$1\".*\"card\":$2" "$WORK/ledger.jsonl" || true; }
records_of() {
    sqlite3 "$DATA_DIR/corvane.db" "SELECT count(*) FROM spSubsidyRecord WHERE scCardID = $1"
}
wait_acked() {
    for _ in $(seq 300); do
        [ "$(ledger_count ack "$1")" -ge 1 ] && return 0
        sleep 0.1
    done
    fail "card $1 was not served: $(tail -5 "$WORK/ledger.jsonl")"
}

first=$(wait_for_service 0) ||
    fail "the unit runs no service: $(user_ctl status subsidy-service.service 2>&1)"
[ "$(stat -c %U "/proc/$first")" = "$OPERATOR" ] || fail "the unit's service is not $OPERATOR's"
echo "card 2 1006 --balance 500 --count 3 --month $last_month" >&8
wait_acked 1006

kill -KILL "$first"
for _ in $(seq 100); do kill -0 "$first" 2>/dev/null || break; sleep 0.05; done
# The kernel drops a real adapter's exclusive mode with the last descriptor of the
# device, which here was the killed service's. termsim keeps its pseudo-terminal open,
# and with it the exclusive mode that the killed service set and could not clear: root
# clears it, as that last close would.
python3 -c 'import fcntl, os, sys, termios
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
fcntl.ioctl(fd, termios.TIOCNXCL)' "$device" || fail "cannot clear the exclusive mode of $device"
# Presented while no service runs: the next one serves it.
echo "card 3 1002 --balance 900 --count 5 --month $last_month" >&8
second=$(wait_for_service "$first") ||
    fail "no new service after the SIGKILL: $(user_ctl status subsidy-service.service 2>&1)"
say "service $first killed, service $second runs"
wait_acked 1002
[ "$(user_ctl show --property NRestarts --value subsidy-service.service)" = 1 ] ||
    fail "the unit did not count one restart"
# Each card paid and saved once, across the kill.
for card in 1006 1002; do
    [ "$(ledger_count payment "$card")" = 1 ] || fail "card $card was paid $(ledger_count payment "$card") times"
    [ "$(records_of "$card")" = 1 ] || fail "card $card's record is saved $(records_of "$card") times"
done
# A close (TERM) is a normal end: the unit stays ended.
user_ctl stop subsidy-service.service
[ "$(user_ctl show --property ActiveState --value subsidy-service.service)" = inactive ] ||
    fail "the unit did not end cleanly: $(user_ctl status subsidy-service.service 2>&1)"

# --- removed cleanly ---------------------------------------------------------------------
say "purging"
apt-get purge -y -qq -o DPkg::Lock::Timeout=300 subsidy-service subsidy-termsim >"$WORK/apt.log" 2>&1 ||
    { cat "$WORK/apt.log" >&2; fail "the packages did not purge"; }
installed subsidy-service && fail "subsidy-service is still installed"
for gone in "$PROGRAM" "$FILES_DIR" "$STORE_DIR" /usr/bin/subsidy-setup /usr/bin/termsim \
    /usr/share/corvane; do
    [ -e "$gone" ] && fail "$gone is left after the purge: $(ls -la "$gone")"
done
# The system's own folders stay.
for kept in /opt /var/opt; do [ -d "$kept" ] || fail "the purge removed $kept"; done
# The embedded database holds the payments: a purge keeps it.
[ -f "$DATA_DIR/corvane.db" ] || fail "the purge removed the database"
say "passed"
