# Shared by scripts/setup and scripts/fetch-models: npm tarballs kept in the cache and checked against the
# integrity recorded in the repository before anything is taken from them.

tarball_integrity() {
    node -e 'const c=require("crypto"),f=require("fs");
             process.stdout.write("sha512-"+c.createHash("sha512").update(f.readFileSync(process.argv[1])).digest("base64"))' "$1"
}

# fetch_npm_tarball PACKAGE@VERSION TARBALL INTEGRITY DIR: leaves DIR/TARBALL in place, checked.
fetch_npm_tarball() {
    local spec=$1 tarball=$2 integrity=$3 dir=$4
    local tgz="$dir/$tarball"
    if [ ! -f "$tgz" ] || [ "$(tarball_integrity "$tgz")" != "$integrity" ]; then
        echo "setup: fetching $spec"
        rm -f "$tgz"
        (cd "$dir" && npm pack --silent "$spec" >/dev/null)
    fi
    if [ "$(tarball_integrity "$tgz")" != "$integrity" ]; then
        echo "setup: $tarball does not match its recorded integrity; refusing to use it" >&2
        rm -f "$tgz"
        return 1
    fi
}
