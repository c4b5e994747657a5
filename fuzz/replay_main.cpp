// Runs saved inputs through a fuzz target, so the corpus is replayed as an
// ordinary test in every build, with or without libFuzzer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Weak, so the address is null when the target defines no LLVMFuzzerInitialize; main checks it
// before calling.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace fs = std::filesystem;

namespace {

// Returns false only when the file cannot be opened; the target's own return value is ignored, so
// a failing input must stop the process itself.
bool replay_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An exact-size heap copy lets ASan catch reads one past the end.
    std::unique_ptr<uint8_t[]> data(new uint8_t[bytes.size()]);
    // An empty file still passes a zero-length array, and memcpy is skipped for it.
    if (!bytes.empty()) std::memcpy(data.get(), bytes.data(), bytes.size());
    std::fprintf(stderr, "running %s (%zu bytes)\n", path.c_str(), bytes.size());
    LLVMFuzzerTestOneInput(data.get(), bytes.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);

    size_t replayed = 0;
    bool ok = true;
    for (int i = 1; i < argc; ++i) {
        const fs::path arg(argv[i]);
        std::error_code ec;
        if (fs::is_directory(arg, ec)) {
            std::vector<fs::path> files;
            // On a listing error the iterator comes back empty and ec stays set, which is checked
            // below.
            for (const auto& entry : fs::directory_iterator(arg, ec)) {
                if (entry.is_regular_file()) files.push_back(entry.path());
            }
            if (ec) {
                std::fprintf(stderr, "cannot list %s: %s\n", argv[i], ec.message().c_str());
                ok = false;
                continue;
            }
            // Sorted so that a directory replays in the same order on every run.
            std::sort(files.begin(), files.end());
            for (const auto& file : files) {
                if (replay_file(file)) ++replayed; else ok = false;
            }
        } else if (fs::is_regular_file(arg, ec)) {
            // Any other argument that is neither a directory nor a regular file is reported and
            // fails the run.
            if (replay_file(arg)) ++replayed; else ok = false;
        } else {
            std::fprintf(stderr, "no such input: %s\n", argv[i]);
            ok = false;
        }
    }
    std::fprintf(stderr, "replayed %zu inputs\n", replayed);
    // Exits 1 when any argument or file could not be read; no arguments at all exits 0.
    return ok ? 0 : 1;
}
