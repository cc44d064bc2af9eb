#!/bin/sh
# Adds the log-in account to a staged root file system:
#   tools/stage-account.sh ROOT
# The account is "admin" (uid 1000, shell /bin/sh).  Its password is taken
# from PLEXORA_PASSWORD, or made up at random and printed here; only its
# yescrypt hash (SHA-512 where mkpasswd has no yescrypt) is written, to
# ROOT/etc/shadow.  root keeps no password: it is the console's.
set -e
root=${1:?usage: stage-account.sh ROOT}
user=admin
password=${PLEXORA_PASSWORD:-}
if [ -z "$password" ]; then
	password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
	# Kept beside the root, readable by root only: not in any log.
	keep=${root%/}.password
	(umask 077; printf '%s\n' "$password" > "$keep")
	echo "stage-account: the password of '$user' is in $keep (set PLEXORA_PASSWORD to choose one)"
fi
command -v mkpasswd >/dev/null 2>&1 || { echo "stage-account: mkpasswd (package whois) is missing" >&2; exit 1; }
hash=$(printf '%s' "$password" | mkpasswd -m yescrypt -s 2>/dev/null) ||
	hash=$(printf '%s' "$password" | mkpasswd -m sha-512 -s)
case $hash in '$'*) ;; *) echo "stage-account: no hash made" >&2; exit 1 ;; esac

grep -q "^$user:" "$root/etc/passwd" || echo "$user:x:1000:1000:$user:/home/$user:/bin/sh" >> "$root/etc/passwd"
grep -q "^$user:" "$root/etc/group" || echo "$user:x:1000:" >> "$root/etc/group"
mkdir -p "$root/home/$user"
chmod 755 "$root/home" "$root/home/$user"
chown 1000:1000 "$root/home/$user" 2>/dev/null || true
umask 077
{
	echo "root:!:19000:0:99999:7:::"
	echo "nobody:!:19000:0:99999:7:::"
	echo "$user:$hash:19000:0:99999:7:::"
} > "$root/etc/shadow"
