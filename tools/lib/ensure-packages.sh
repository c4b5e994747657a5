# Sourced by tools/test and tools/demo: installs the Debian packages the build needs.
# A fresh machine has none of what was installed by hand, so the scripts do it.

QUON_PACKAGES=(cmake g++ clang libclang-rt-dev libboost-dev libgtest-dev libgmock-dev
               libbenchmark-dev iproute2 util-linux make pkg-config python3)

quon_banner() {
    printf '\n==== %s ====\n' "$*" >&2
}

# quon_ensure_packages [PKG...]: installs those of PKG (default QUON_PACKAGES) not yet installed.
quon_ensure_packages() {
    local pkgs=("$@") missing=() p
    [[ ${#pkgs[@]} -gt 0 ]] || pkgs=("${QUON_PACKAGES[@]}")
    for p in "${pkgs[@]}"; do
        # dpkg -s also succeeds for removed packages whose config files remain.
        if [[ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" != "install ok installed" ]]; then
            missing+=("$p")
        fi
    done
    [[ ${#missing[@]} -gt 0 ]] || return 0

    quon_banner "installing ${missing[*]}"
    local sudo=()
    if [[ "$(id -u)" -ne 0 ]]; then
        if command -v sudo >/dev/null 2>&1; then
            sudo=(sudo)
        else
            echo "missing packages (${missing[*]}) and neither root nor sudo" >&2
            return 1
        fi
    fi
    "${sudo[@]}" apt-get update
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y --no-install-recommends "${missing[@]}"
}
