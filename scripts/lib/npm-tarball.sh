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

# require_package_licence TARBALL LICENCE: fails unless the package's package.json declares exactly LICENCE
# (an SPDX identifier), so no weights are taken from a package under other terms.
require_package_licence() {
    local tgz=$1 licence=$2 declared
    declared=$(tar -xzOf "$tgz" package/package.json 2>/dev/null | node -e '
        let text = ""; process.stdin.on("data", d => text += d).on("end", () => {
            try { const l = JSON.parse(text).license; process.stdout.write(typeof l === "string" ? l : ""); }
            catch { process.stdout.write(""); }
        });') || declared=""
    if [ "$declared" != "$licence" ]; then
        echo "setup: $(basename "$tgz") declares the licence '${declared:-none}', not $licence; refusing its files" >&2
        return 1
    fi
}
