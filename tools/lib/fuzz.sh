# Sourced by tools/test and tools/fuzz: runs every libFuzzer target of build/fuzz at once, each
# from a copy of its seed corpus (new inputs never land in the repository), inside its own network
# namespace, and reports each target's runs, exec/s and final coverage from its log.

# quon_fuzz_build: the clang build of the library and the fuzz targets, in build/fuzz.
quon_fuzz_build() {
    # Warnings stay warnings here: this build exists to find crashes, and clang-only warnings are
    # not worth failing it for.
    CC=clang CXX=clang++ cmake -S . -B build/fuzz -DQUON_FUZZ_ONLY=ON -DQUON_WERROR=OFF
    cmake --build build/fuzz -j"${QUON_JOBS:-$(nproc)}" --target quon_fuzzers
}

# quon_fuzz_summary LOG: "runs R, exec/s E, cov C0 -> C, ft F0 -> F, corpus N" from a libFuzzer
# log: coverage once the seed corpus was run (INITED) and at the end (the final statistics when the
# run ended normally, else its last status line).
quon_fuzz_summary() {
    local log="$1" line first runs execs cov ft corp cov0 ft0
    line="$(grep -aE '^#[0-9]+[[:space:]].*cov: ' "$log" | tail -n 1 || true)"
    runs="$(grep -aoE '^stat::number_of_executed_units: [0-9]+' "$log" | grep -oE '[0-9]+$' | tail -n 1 || true)"
    execs="$(grep -aoE '^stat::average_exec_per_sec: [0-9]+' "$log" | grep -oE '[0-9]+$' | tail -n 1 || true)"
    [[ -n "$runs" ]] || runs="$(grep -oE '^#[0-9]+' <<<"$line" | tr -d '#' || true)"
    [[ -n "$execs" ]] || execs="$(grep -oE 'exec/s: [0-9]+' <<<"$line" | grep -oE '[0-9]+' || true)"
    cov="$(grep -oE 'cov: [0-9]+' <<<"$line" | grep -oE '[0-9]+' || true)"
    ft="$(grep -oE 'ft: [0-9]+' <<<"$line" | grep -oE '[0-9]+' || true)"
    corp="$(grep -oE 'corp: [0-9]+' <<<"$line" | grep -oE '[0-9]+' || true)"
    first="$(grep -aE '^#[0-9]+[[:space:]]+INITED .*cov: ' "$log" | head -n 1 || true)"
    cov0="$(grep -oE 'cov: [0-9]+' <<<"$first" | grep -oE '[0-9]+' || true)"
    ft0="$(grep -oE 'ft: [0-9]+' <<<"$first" | grep -oE '[0-9]+' || true)"
    printf 'runs %s, exec/s %s, cov %s -> %s, ft %s -> %s, corpus %s' "${runs:-?}" "${execs:-?}" "${cov0:-?}" "${cov:-?}" \
        "${ft0:-?}" "${ft:-?}" "${corp:-?}"
}

# quon_run_fuzzers SECONDS RUN_DIR: every target for SECONDS at once; failed targets are appended
# to the array QUON_FUZZ_FAILED, and each target's log stays in RUN_DIR/<target>/log.
quon_run_fuzzers() {
    local seconds="$1" run_dir="$2" root="$PWD" exe name work i
    local -a fuzzers=() pids=() names=()
    QUON_FUZZ_FAILED=()
    mapfile -t fuzzers < <(find build/fuzz/fuzz -maxdepth 1 -type f -name '*_fuzzer' -perm -u+x 2>/dev/null | sort)
    if [[ ${#fuzzers[@]} -eq 0 ]]; then
        echo "no fuzz targets" >&2
        return 0
    fi
    for exe in "${fuzzers[@]}"; do
        name="$(basename "$exe" _fuzzer)"
        work="$run_dir/$name"
        rm -rf "$work"
        mkdir -p "$work/corpus" "$work/artifacts"
        if [[ -d "fuzz/corpus/$name" ]]; then
            cp -a "fuzz/corpus/$name/." "$work/corpus/"
        fi
        (
            cd "$work"
            # The library's own lines on standard output are of no use here (-close_fd_mask=1).
            timeout $((seconds + 300)) "$root/tools/netns-run" "$root/$exe" -max_total_time="$seconds" \
                -rss_limit_mb=2048 -timeout=30 -close_fd_mask=1 -print_final_stats=1 \
                -artifact_prefix="$work/artifacts/" "$work/corpus" >"$work/log" 2>&1
        ) &
        pids+=($!)
        names+=("$name")
    done
    for i in "${!pids[@]}"; do
        name="${names[$i]}"
        if wait "${pids[$i]}"; then
            echo "fuzz $name: ok, $((seconds / 60)) min $((seconds % 60)) s, $(quon_fuzz_summary "$run_dir/$name/log")" >&2
        else
            echo "fuzz $name: FAILED, $(quon_fuzz_summary "$run_dir/$name/log"); last lines of $run_dir/$name/log:" >&2
            tail -n 60 "$run_dir/$name/log" >&2
            ls "$run_dir/$name/artifacts" >&2 || true
            QUON_FUZZ_FAILED+=("fuzz:$name")
        fi
    done
}
