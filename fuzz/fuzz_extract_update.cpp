// The macOS and Linux package readers: the input is the downloaded package's bytes, and the
// manifest's digest is theirs. Whatever they hold, extraction ends with a result or an error,
// nothing appears beside the staging directory, and every link of an accepted tree resolves
// inside it.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "agent/updater/fetch/sha256.h"
#include "agent/updater/unpack/extract.h"
#include "fuzz_support.h"

using namespace velanto;
namespace fs = std::filesystem;

namespace {

std::string scratch_dir;

// One scratch directory for the run, emptied after each input and removed at a normal exit.
fs::path scratch() {
    if (scratch_dir.empty()) {
        scratch_dir = (fs::temp_directory_path() / "velanto-fuzz-extract-XXXXXX").string();
        if (!mkdtemp(scratch_dir.data())) std::abort();
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(scratch_dir, ec);
        });
    }
    return scratch_dir;
}

bool inside(const fs::path& root, const fs::path& path) {
    const auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return r == root.end();
}

// Every link below `staging`, resolved by the system, ends inside it.
bool links_stay_inside(const fs::path& staging) {
    const fs::path root = fs::canonical(staging);
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (!it->is_symlink()) continue;
        std::error_code ec;
        const fs::path target = fs::weakly_canonical(it->path(), ec);
        if (!ec && !inside(root, target)) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path top = scratch();
    const fs::path package = top / "pkg.tar.gz";
    const fs::path staging = top / "stage";
    std::ofstream(package, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    Sha256 hash;
    hash.add(fuzz::as_text(data, size));
    const std::string digest = hash.hex();
    for (const bool macos : {true, false}) {
        try {
            if (macos) {
                const fs::path app = extract_update(package, staging, digest);
                fuzz::require(app.parent_path() == staging, "the bundle lies at the top of the staging directory");
                fuzz::require(links_stay_inside(staging), "every link resolves inside the staging directory");
            } else {
                const fs::path program = extract_program(package, staging, digest);
                fuzz::require(program.parent_path() == staging && fs::is_regular_file(fs::symlink_status(program)),
                              "the program is a file at the top of the staging directory");
            }
        } catch (const std::runtime_error&) {
            // Refused members, a bad archive and file-system failures all end here.
        }
        std::size_t entries = 0;
        for (const auto& item : fs::directory_iterator(top)) {
            (void)item;
            ++entries;
        }
        fuzz::require(entries <= 2, "nothing beside the package and the staging directory");
        std::error_code ec;
        fs::remove_all(staging, ec);
    }
    std::error_code ec;
    fs::remove(package, ec);
    return 0;
}
