#!/bin/sh
# Runs a command inside a private session bus with an unlocked gnome-keyring holding the secrets; with
# SONVERA_KEYRING_LOCKED=1 its login collection is locked again, so a store asks to unlock it.
exec dbus-run-session -- sh -c '
    home=$(mktemp -d)
    export HOME="$home" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run"
    mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
    eval "$(printf test | gnome-keyring-daemon --unlock --components=secrets)"
    export GNOME_KEYRING_CONTROL
    # The daemon answers before it owns its bus name; a busy machine shows the gap.
    for _ in $(seq 100); do
        dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
            grep -q "boolean true" && break
        sleep 0.05
    done
    if [ "${SONVERA_KEYRING_LOCKED:-}" = 1 ]; then
        dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
            org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login >/dev/null
    fi
    "$@"; status=$?
    kill "$GNOME_KEYRING_PID" 2>/dev/null
    rm -rf "$home"
    exit $status' sh "$@"
