#!/usr/bin/env bats
# contrib/collect.yml ($PLAYBOOK) run against two hosts of the test's own:
# each a network namespace with its own interfaces and an sshd on a veth
# link to a controller namespace, reached as Ansible reaches any host.
# Only documentation addresses inside these namespaces are used.

load netns

setup_file() {
	local tool missing=
	for tool in ansible-playbook ssh ssh-keygen /usr/sbin/sshd; do
		command -v "$tool" >/dev/null || missing="$missing $tool"
	done
	local why="${missing:+needs$missing}"
	[ -n "$why" ] || why="$(netns_unavailable)"
	if [ -n "$why" ]; then
		skip_file "$why"
		return
	fi
}

setup() {
	skip_if_file_skipped
	T="$BATS_TEST_TMPDIR"
	CTL="mymac-ctl-$$"
	H1="mymac-alpha-$$"
	H2="mymac-beta-$$"
	ip netns add "$CTL"
	ip netns add "$H1"
	ip netns add "$H2"
	ip -n "$CTL" link set lo up
	ssh-keygen -q -t ed25519 -N '' -f "$T/client" -C mymac-test
	mkdir -p /run/sshd
	make_ssh_host "$H1" c1 e1 192.0.2 02:00:00:00:a1:01 02:00:00:00:a1:02
	make_ssh_host "$H2" c2 e2 198.51.100 02:00:00:00:b2:01 02:00:00:00:b2:02
}

teardown() {
	local pid
	for pid in "$T"/*.pid; do
		[ -f "$pid" ] && kill "$(cat "$pid")" 2>/dev/null
	done
	ip netns del "$H1" 2>/dev/null || true
	ip netns del "$H2" 2>/dev/null || true
	ip netns del "$CTL" 2>/dev/null || true
}

# make_ssh_host NS CTL-IF HOST-IF NET LINK-MAC BRIDGE-MAC: a veth link
# from the controller to NS, NET.1 on the controller's side and NET.2 on
# the host's, a bridge, and an sshd on NET.2 that takes the test's key.
make_ssh_host() {
	local ns="$1" net="$4"
	ip link add "$2" netns "$CTL" type veth peer name "$3" netns "$ns"
	ip -n "$ns" link set "$3" address "$5"
	ip -n "$ns" link add br0 type bridge
	ip -n "$ns" link set br0 address "$6"
	ip -n "$ns" link set lo up
	ip -n "$ns" link set "$3" up
	ip -n "$CTL" link set "$2" up
	ip -n "$CTL" addr add "$net.1/24" dev "$2"
	ip -n "$ns" addr add "$net.2/24" dev "$3"

	ssh-keygen -q -t ed25519 -N '' -f "$T/$ns.key" -C "$ns"
	echo "$net.2 $(cut -d' ' -f1,2 "$T/$ns.key.pub")" >>"$T/known_hosts"
	cp "$T/client.pub" "$T/authorized_keys"
	cat >"$T/$ns.sshd" <<-CONFIG
		ListenAddress $net.2
		HostKey $T/$ns.key
		PidFile $T/$ns.pid
		AuthorizedKeysFile $T/authorized_keys
		PermitRootLogin prohibit-password
		PasswordAuthentication no
		KbdInteractiveAuthentication no
		UsePAM no
		StrictModes no
		Subsystem sftp internal-sftp
	CONFIG
	ip netns exec "$ns" /usr/sbin/sshd -f "$T/$ns.sshd" -E "$T/$ns.log"
}

@test "the playbook collects each host's own line" {
	cat >"$T/inventory" <<-INVENTORY
		alpha ansible_host=192.0.2.2
		beta ansible_host=198.51.100.2

		[all:vars]
		ansible_user=root
		ansible_python_interpreter=/usr/bin/python3
		ansible_ssh_private_key_file=$T/client
		ansible_ssh_common_args='-o UserKnownHostsFile=$T/known_hosts -o StrictHostKeyChecking=yes'
	INVENTORY
	mkdir "$T/remote-tmp"

	ip netns exec "$CTL" env HOME="$T" ANSIBLE_LOCAL_TEMP="$T/local-tmp" \
	    ANSIBLE_REMOTE_TEMP="$T/ansible-remote" ANSIBLE_NOCOLOR=1 \
	    ansible-playbook -i "$T/inventory" "$PLAYBOOK" \
	    -e mymac_binary="$MYMAC" -e mymac_collect_dir="$T/collected" \
	    -e mymac_remote_tmp="$T/remote-tmp" >"$T/play.log" 2>&1 ||
	    { cat "$T/play.log" >&2; return 1; }

	NS="$H1" WORK="$T/collected/alpha" assert_file "$(NS="$H1" kernel_line)"
	NS="$H2" WORK="$T/collected/beta" assert_file "$(NS="$H2" kernel_line)"
	NS="$H1" WORK="$T/collected/alpha" assert_file 02000000a10102000000a102
	NS="$H2" WORK="$T/collected/beta" assert_file 02000000b20102000000b202
	# Nothing is left behind on the hosts.
	[ -z "$(ls -A "$T/remote-tmp")" ]
}
